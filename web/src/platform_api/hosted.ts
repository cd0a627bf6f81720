// The hosted agent of the logged-in user ("/hosted/status"): whether one is
// activated, and its quota and state.

import { isRecord } from "../lib/values";
import { platformCall, type FetchText } from "./client";
import { flag, number, optional, readAnswer, record, text } from "./shape";

export type HostedStatus =
  | { activated: false }
  | { activated: true; quotaUsed: number; quotaTotal: number; instanceStatus?: string };

/** The status; an activated one needs its account. Throws `WrongShape`. */
export function readHostedStatus(answer: unknown): HostedStatus {
  // Some servers wrap it as {"data": {...}}.
  const a = record(isRecord(answer) && isRecord(answer.data) ? answer.data : answer, "the answer");
  if (optional(a.activated, "activated", flag) !== true) return { activated: false };
  // Activated without an account: nothing to show of it.
  if (a.account === undefined || a.account === null) return { activated: false };
  const account = record(a.account, "account");
  const status: HostedStatus = {
    activated: true,
    quotaUsed: optional(account.quotaUsed, "account.quotaUsed", number) ?? 0,
    quotaTotal: optional(account.quotaTotal, "account.quotaTotal", number) ?? 0,
  };
  const instanceStatus = optional(account.instanceStatus, "account.instanceStatus", text);
  if (instanceStatus !== undefined) status.instanceStatus = instanceStatus;
  return status;
}

/** The status, or null on any failure (a wrong shape is logged). */
export async function fetchHostedStatus(serverUrl: string, token: string, fetchText?: FetchText): Promise<HostedStatus | null> {
  const result = await platformCall({ serverUrl, method: "GET", path: "/hosted/status", token, fetchText });
  if (!result.ok) return null;
  return readAnswer("[App] hosted status:", result.data, readHostedStatus);
}
