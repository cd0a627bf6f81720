// The membership view's rules, free of React: what the plan and its expiry
// mean now, the texts of the status card, the new expiry of a renewal in
// calendar terms, and which orders may still be refunded.

import { addCalendarStep, dayCount, type CalendarStep } from "../../lib/time";
import type { Order, Usage } from "../../platform_api/membership";

export const PRICES: Record<CalendarStep, number> = { day: 6, month: 29, year: 288 };

/** Days after the expiry during which a member may still renew. */
export const GRACE_DAYS = 3;
/** How long after the payment an order may be refunded. */
export const REFUND_WINDOW_MS = 259_200_000;

export interface PlanInput {
  plan: string;
  planExpires: number | null;
  /** The stored tier, used when the usage answer has none. */
  planTier: string | null;
  usage: Usage | null;
  now: number;
}

export interface PlanState {
  member: boolean;
  tier: string | null;
  expired: boolean;
  apple: boolean;
  /** Started days left (a past expiry gives 0 or less). */
  daysLeft: number;
  graceDaysLeft: number;
}

export function planState({ plan, planExpires, planTier, usage, now }: PlanInput): PlanState {
  const member = plan !== "free";
  const tier = usage?.planTier ?? planTier;
  const expired = member && planExpires !== null && planExpires < now;
  const daysLeft = planExpires !== null ? dayCount(planExpires - now, "ceil") : 0;
  return {
    member,
    tier,
    expired,
    apple: member && usage?.purchaseChannel === "apple_iap",
    daysLeft,
    graceDaysLeft: expired ? GRACE_DAYS + daysLeft : 0,
  };
}

/** The expiry after buying `step`: counted from the current expiry while it lies ahead, else from now. */
export function newExpiry(planExpires: number | null, now: number, step: CalendarStep): number {
  const start = planExpires !== null && planExpires > now ? planExpires : now;
  return addCalendarStep(start, step);
}

export function zhDate(ms: number): string {
  return new Date(ms).toLocaleDateString("zh-CN");
}

const two = (n: number) => String(n).padStart(2, "0");

export function statusTitle(state: PlanState): string {
  if (!state.member) return "免费版";
  if (state.tier === "day") return "★ 日会员";
  if (state.tier === "year") return "★ 年度会员";
  if (state.tier === "month") return "★ 月度会员";
  return "★ 泽朵会员";
}

/** The status card's expiry line, or null when there is none to show. */
export function expiryLine(state: PlanState, planExpires: number | null, now: number): string | null {
  if (!state.member || planExpires === null) return null;
  if (state.tier === "day") {
    if (planExpires <= now) return "日会员已到期";
    const d = new Date(planExpires);
    const minutes = Math.floor((planExpires - now) / 60_000);
    const remaining = `剩 ${Math.floor(minutes / 60)}小时${minutes % 60}分`;
    return `到期：${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}（${remaining}）`;
  }
  if (state.daysLeft > 0) return `到期：${zhDate(planExpires)}（还有 ${state.daysLeft} 天）`;
  if (state.daysLeft > -GRACE_DAYS) return `⚠ 会员已过期，宽限期剩 ${GRACE_DAYS + state.daysLeft} 天`;
  return "会员已过期";
}

/** "对话 …" and "搜索 …" of the status card; null before the usage is known. */
export function usageParts(usage: Usage | null, state: PlanState): [string, string] | null {
  if (!usage) return null;
  const { quota, daily } = usage;
  const chats =
    quota && (quota.msg < 0 || (state.member && state.tier !== "day"))
      ? "不限"
      : quota && daily
        ? `${daily.msg}次/${quota.msg}次`
        : "—";
  const searches = quota && quota.search < 0 ? "不限" : quota && daily ? `${daily.search}次/${quota.search}次` : "—";
  return [`对话 ${chats}`, `搜索 ${searches}`];
}

export function resetNote(state: PlanState): string {
  return state.tier === "day" ? "对话/搜索额度每日0点刷新（与上方到期时间独立）" : "每日额度零点重置";
}

/** The orders the list shows. */
export function shownOrders(orders: Order[]): Order[] {
  return orders.filter((o) => o.status === "paid" || o.status === "refunded");
}

export function canRefund(order: Order, now: number): boolean {
  return (
    order.status === "paid" &&
    order.channel !== "apple_iap" &&
    order.paidAt !== null &&
    now - order.paidAt < REFUND_WINDOW_MS
  );
}

/** When the first refund still offered ends (ms since 1970), or null when none is. */
export function nextRefundEnd(orders: Order[], now: number): number | null {
  let next: number | null = null;
  for (const order of orders) {
    if (!canRefund(order, now)) continue;
    const end = order.paidAt! + REFUND_WINDOW_MS;
    if (next === null || end < next) next = end;
  }
  return next;
}

export function orderTitle(order: Order): string {
  const kinds: Record<string, string> = { day: "日卡", month: "月度", year: "年度" };
  const kind = kinds[order.duration] ?? order.duration;
  return `泽朵会员 · ${kind}`;
}

export function yuan(fen: number): string {
  const value = fen / 100;
  return Number.isInteger(value) ? String(value) : value.toFixed(2);
}
