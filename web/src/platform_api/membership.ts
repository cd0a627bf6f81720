// Membership: today's usage and plan, the user's orders, buying a membership
// (paid in the system browser) and refunds.

import { isRecord } from "../lib/values";
import { toMillis } from "../lib/time";
import { platformAction, platformCall, type FailureKind, type FetchText } from "./client";
import { logNoData } from "./shape";

export interface Counts {
  msg: number;
  search: number;
}

/** The usage answer's fields that the page reads. */
export interface Usage {
  plan: string;
  planExpires: number | null;
  isByok: boolean;
  planTier: string | null;
  purchaseChannel: string | null;
  /** Today's limits (negative: unlimited); null when the answer has none. */
  quota: Counts | null;
  /** Today's use. */
  daily: Counts | null;
}

function counts(value: unknown): Counts | null {
  if (!isRecord(value)) return null;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const msg = n(value.msg);
  const search = n(value.search);
  return msg === null || search === null ? null : { msg, search };
}

/**
 * A usage answer, or null when it is none: an error body (which has no plan)
 * must never be read as a free plan.
 */
export function readUsage(answer: unknown): Usage | null {
  if (!isRecord(answer) || typeof answer.plan !== "string" || answer.plan === "") return null;
  return {
    plan: answer.plan,
    planExpires: toMillis(answer.planExpires),
    isByok: answer.isByok === true,
    planTier: typeof answer.planTier === "string" && answer.planTier !== "" ? answer.planTier : null,
    purchaseChannel: typeof answer.purchaseChannel === "string" ? answer.purchaseChannel : null,
    quota: counts(answer.quota),
    daily: counts(answer.daily),
  };
}

export interface MembershipContext {
  serverUrl: string;
  token: string;
  fetchText?: FetchText;
}

/** Today's usage and plan, or null on any failure. */
export async function fetchUsage(ctx: MembershipContext): Promise<Usage | null> {
  const result = await platformCall({
    serverUrl: ctx.serverUrl,
    method: "GET",
    path: "/api/usage",
    token: ctx.token,
    fetchText: ctx.fetchText,
  });
  if (!result.ok) return null;
  const usage = readUsage(result.data);
  if (usage === null) logNoData("[Membership]", "usage");
  return usage;
}

export type Duration = "day" | "month" | "year";
export type PayChannel = "WECHAT" | "DCEP";

export interface Order {
  /** As the platform sent it, so that a refund names the order the same way. */
  id: string | number;
  duration: string;
  createdAt: number | null;
  paidAt: number | null;
  /** In fen. */
  amount: number;
  status: string;
  channel: string;
}

export function readOrder(value: unknown): Order | null {
  if (!isRecord(value)) return null;
  const id = value.id;
  if (!((typeof id === "string" && id !== "") || (typeof id === "number" && Number.isFinite(id)))) return null;
  return {
    id,
    duration: typeof value.duration === "string" ? value.duration : "",
    createdAt: toMillis(value.created_at),
    paidAt: toMillis(value.paid_at),
    amount: typeof value.amount === "number" && Number.isFinite(value.amount) ? value.amount : 0,
    status: typeof value.status === "string" ? value.status : "",
    channel: typeof value.channel === "string" ? value.channel : "",
  };
}

/** The orders, or null on any failure (an `orders` that is not a list too). */
export async function fetchOrders(ctx: MembershipContext): Promise<Order[] | null> {
  const result = await platformCall({
    serverUrl: ctx.serverUrl,
    method: "GET",
    path: "/api/subscription/orders",
    token: ctx.token,
    fetchText: ctx.fetchText,
  });
  if (!result.ok) return null;
  const orders = isRecord(result.data) ? result.data.orders : undefined;
  if (isRecord(result.data) && (orders === undefined || orders === null)) return [];
  if (!Array.isArray(orders)) {
    logNoData("[Membership]", "order list");
    return null;
  }
  return orders.map(readOrder).filter((o): o is Order => o !== null);
}

export type OrderResult =
  | { ok: true; payUrl: string }
  | { ok: false; kind: FailureKind | "payUrl"; error: string };

/** Only a secure address is handed to the browser as the payment page. */
export function isPayUrl(value: string): boolean {
  try {
    const url = new URL(value);
    return url.protocol === "https:" && url.hostname !== "";
  } catch {
    return false;
  }
}

/** Creating an order asks the payment provider too: it gets longer than the usual bound. */
export const ORDER_TIMEOUT_MS = 60_000;

/** Creates an order; answers the payment page's address. */
export async function createOrder(ctx: MembershipContext, duration: Duration, channel: PayChannel): Promise<OrderResult> {
  const result = await platformCall({
    serverUrl: ctx.serverUrl,
    method: "POST",
    path: "/api/subscription/create",
    body: { duration, channel },
    token: ctx.token,
    timeoutMs: ORDER_TIMEOUT_MS,
    fetchText: ctx.fetchText,
  });
  if (!result.ok) return result;
  const answer = result.data;
  const payUrl = isRecord(answer) ? answer.payUrl : undefined;
  if (typeof payUrl !== "string" || payUrl === "") return { ok: false, kind: "server", error: "" };
  if (!isPayUrl(payUrl)) return { ok: false, kind: "payUrl", error: payUrl };
  return { ok: true, payUrl };
}

export type RefundResult = { ok: true } | { ok: false; kind: FailureKind; error: string };

export async function requestRefund(ctx: MembershipContext, orderId: string | number): Promise<RefundResult> {
  const result = await platformAction({
    serverUrl: ctx.serverUrl,
    method: "POST",
    path: "/api/subscription/refund",
    body: { orderId },
    token: ctx.token,
    fetchText: ctx.fetchText,
  });
  return result.ok ? { ok: true } : result;
}
