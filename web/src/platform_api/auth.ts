// The platform's account calls (no token): login, codes, password reset and
// registration.

import { isRecord } from "../lib/values";
import { toMillis } from "../lib/time";
import { platformCall, type FailureKind, type FetchText } from "./client";

/** `data` of a successful login or registration. */
export interface AccountAnswer {
  userId: string;
  phone: string;
  token: string;
  createdAt?: number;
  plan?: string;
  planExpires?: unknown;
  planTier?: string;
  isByok?: boolean;
  trialGranted?: boolean;
  planJustExpired?: boolean;
}

export type AccountResult<T> =
  | { ok: true; data: T }
  | { ok: false; kind: FailureKind; error: string };

export interface AccountContext {
  serverUrl: string;
  fetchText?: FetchText;
}

function nonEmptyString(v: unknown): v is string {
  return typeof v === "string" && v !== "";
}

/**
 * The account answer of `data`, or null when it lacks what a login needs: a
 * user id and a token. Fields of the wrong type are dropped.
 */
export function readAccountAnswer(data: unknown): AccountAnswer | null {
  if (!isRecord(data)) return null;
  const userId = typeof data.userId === "number" ? String(data.userId) : data.userId;
  if (!nonEmptyString(userId) || !nonEmptyString(data.token)) return null;
  const answer: AccountAnswer = {
    userId,
    phone: typeof data.phone === "string" ? data.phone : "",
    token: data.token,
  };
  const createdAt = toMillis(data.createdAt);
  if (createdAt !== null) answer.createdAt = createdAt;
  if (typeof data.plan === "string") answer.plan = data.plan;
  const planExpires = toMillis(data.planExpires);
  if (planExpires !== null) answer.planExpires = planExpires;
  if (typeof data.planTier === "string") answer.planTier = data.planTier;
  if (typeof data.isByok === "boolean") answer.isByok = data.isByok;
  if (data.trialGranted === true) answer.trialGranted = true;
  if (data.planJustExpired === true) answer.planJustExpired = true;
  return answer;
}

async function post(
  ctx: AccountContext,
  path: string,
  body: Record<string, string>,
  changes = true,
): Promise<AccountResult<unknown>> {
  const result = await platformCall<Record<string, unknown>>({
    serverUrl: ctx.serverUrl,
    method: "POST",
    path,
    body,
    changes,
    fetchText: ctx.fetchText,
  });
  if (!result.ok) return result;
  if (!isRecord(result.data) || result.data.ok !== true) {
    return { ok: false, kind: "server", error: "" };
  }
  return { ok: true, data: result.data.data };
}

async function account(
  ctx: AccountContext,
  path: string,
  body: Record<string, string>,
  fallback: string,
  changes = true,
): Promise<AccountResult<AccountAnswer>> {
  const result = await post(ctx, path, body, changes);
  if (!result.ok) {
    return result.kind === "server" && result.error === "" ? { ...result, error: fallback } : result;
  }
  const answer = readAccountAnswer(result.data);
  if (!answer) return { ok: false, kind: "server", error: fallback };
  return { ok: true, data: answer };
}

export function login(ctx: AccountContext, phone: string, password: string) {
  // Logging in again is harmless: a login without an answer is only a time-out.
  return account(ctx, "/auth/login", { phone, password }, "Login failed", false);
}

export function register(
  ctx: AccountContext,
  phone: string,
  password: string,
  code: string,
  inviteCode: string,
) {
  const body: Record<string, string> = { phone, password, code };
  if (inviteCode.trim() !== "") body.inviteCode = inviteCode.trim();
  return account(ctx, "/auth/register", body, "Registration failed");
}

export function sendCode(ctx: AccountContext, phone: string) {
  return post(ctx, "/auth/send-code", { phone });
}

export function sendResetCode(ctx: AccountContext, phone: string) {
  return post(ctx, "/auth/send-reset-code", { phone });
}

export function resetPassword(ctx: AccountContext, phone: string, code: string, newPassword: string) {
  return post(ctx, "/auth/reset-password", { phone, code, newPassword });
}
