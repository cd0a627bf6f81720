// The platform's referral programme: the user's invite code and rewards, a
// new code, and claiming someone else's code.

import { isRecord } from "../lib/values";
import { platformAction, platformCall, platformUrl, type FailureKind, type FetchText } from "./client";
import { WEBSITE_URL } from "./deployment";
import { logNoData } from "./shape";

export interface InviteReward {
  reward_type: string;
  status: string;
  days: number;
}

export interface InviteStatus {
  /** "" when the platform gave none. */
  inviteCode: string;
  monthly: { used: number; limit: number };
  rewards: InviteReward[];
  canUseInviteCode: boolean;
}

const DEFAULT_MONTHLY_LIMIT = 10;

function count(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/** The status from an answer, fields of the wrong type taken as absent; null when it is no object. */
export function readInviteStatus(answer: unknown): InviteStatus | null {
  if (!isRecord(answer)) return null;
  const code = answer.inviteCode;
  const monthly = isRecord(answer.monthly) ? answer.monthly : {};
  const rewards = Array.isArray(answer.rewards) ? answer.rewards : [];
  return {
    inviteCode: typeof code === "string" ? code : typeof code === "number" ? String(code) : "",
    monthly: { used: count(monthly.used, 0), limit: count(monthly.limit, DEFAULT_MONTHLY_LIMIT) },
    rewards: rewards.filter(isRecord).map((r) => ({
      reward_type: typeof r.reward_type === "string" ? r.reward_type : "",
      status: typeof r.status === "string" ? r.status : "",
      days: count(r.days, 0),
    })),
    canUseInviteCode: answer.canUseInviteCode === true,
  };
}

/** Days earned by friends who registered with the code (confirmed rewards only). */
export function earnedDays(rewards: InviteReward[]): number {
  return rewards
    .filter((r) => r.reward_type === "register_inviter" && r.status === "confirmed")
    .reduce((sum, r) => sum + r.days, 0);
}

/** Friends' first purchases whose reward is still locked. */
export function pendingFirstPurchases(rewards: InviteReward[]): number {
  return rewards.filter((r) => r.reward_type === "first_purchase" && r.status === "locked").length;
}

/** The platform's poster for a code, or null for an unusable server address. */
export function posterUrl(serverUrl: string, code: string): string | null {
  return platformUrl(serverUrl, "/api/invite/poster", { code });
}

/** The invite link of the maker's website (the code as it is). */
export function inviteLink(code: string): string {
  return `${WEBSITE_URL}/invite/${code}`;
}

/** The share text: the dictionary's text with "{code}" and "{url}" filled in. */
export function shareText(template: string, code: string): string {
  return template.split("{code}").join(code).split("{url}").join(inviteLink(code));
}

export function posterFileName(code: string): string {
  return `mohuan-invite-${code}.png`;
}

export interface InviteContext {
  serverUrl: string;
  token: string;
  fetchText?: FetchText;
}

/** The status, or null on any failure. */
export async function fetchInviteStatus(ctx: InviteContext): Promise<InviteStatus | null> {
  const result = await platformCall({
    serverUrl: ctx.serverUrl,
    method: "GET",
    path: "/auth/invite-status",
    token: ctx.token,
    fetchText: ctx.fetchText,
  });
  if (!result.ok) return null;
  const status = readInviteStatus(result.data);
  if (status === null) logNoData("[invite]", "invite status");
  return status;
}

export type InviteResult = { ok: true } | { ok: false; kind: FailureKind; error: string };

async function action(ctx: InviteContext, path: string, body: unknown): Promise<InviteResult> {
  const result = await platformAction({
    serverUrl: ctx.serverUrl,
    method: "POST",
    path,
    body,
    token: ctx.token,
    fetchText: ctx.fetchText,
  });
  return result.ok ? { ok: true } : result;
}

export function regenerateInviteCode(ctx: InviteContext): Promise<InviteResult> {
  return action(ctx, "/auth/regenerate-invite-code", {});
}

export function applyInviteCode(ctx: InviteContext, code: string): Promise<InviteResult> {
  return action(ctx, "/auth/apply-invite-code", { inviteCode: code });
}
