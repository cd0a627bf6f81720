// The account views' rules as tables: calendar and day counts, the refund
// window, the status card's texts, the invite code, the complaint's limits,
// the skill search, and what the platform's answers are taken to mean.
import { describe, expect, it } from "vitest";

// Calendar steps follow the local calendar: fix the zone before any date is made.
process.env.TZ = "Europe/Berlin";

import {
  canRefund,
  expiryLine,
  newExpiry,
  nextRefundEnd,
  planState,
  usageParts,
  zhDate,
} from "../src/features/membership/status";
import { pendingFrom, savePending, selfhostedTypeOf } from "../src/features/settings/pending";
import { groupSkills, isBundled, matchesSearch, withUninstalled } from "../src/features/skills/library";
import { Latest } from "../src/lib/latest";
import { MemoryStorage } from "../src/lib/storage";
import { addCalendarStep, companionDay, dayCount, toMillis } from "../src/lib/time";
import { checkComplaint, complaintBody, complaintLength, limitComplaint } from "../src/platform_api/complaint";
import { earnedDays, pendingFirstPurchases, readInviteStatus, shareText } from "../src/platform_api/invite";
import { readOrder, readUsage, type Order, type Usage } from "../src/platform_api/membership";
import { readAccountAnswer } from "../src/platform_api/auth";
import { typedAuthFields } from "../src/stores/auth";
import { readSkill, type LibrarySkill } from "../src/platform_api/skill_library";
import { createSettingsStore } from "../src/stores/settings";
import { cleanInviteCode } from "../src/ui/account_flows";

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const local = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();

describe("calendar steps and day counts", () => {
  it("runs in the fixed zone", () => {
    expect(new Date(Date.UTC(2026, 0, 1)).getTimezoneOffset()).toBe(-60);
  });

  it.each([
    ["31 January plus a month is the end of February", local(2026, 1, 31), "month", local(2026, 2, 28)],
    ["in a leap year, 29 February", local(2028, 1, 31), "month", local(2028, 2, 29)],
    ["31 March plus a month is 30 April", local(2026, 3, 31), "month", local(2026, 4, 30)],
    ["29 February plus a year is 28 February", local(2028, 2, 29), "year", local(2029, 2, 28)],
    ["a day over the change to summer time keeps the clock time", local(2026, 3, 28, 12), "day", local(2026, 3, 29, 12)],
    ["a month from the last evening of the year", local(2026, 12, 31, 23, 30), "month", local(2027, 1, 31, 23, 30)],
  ] as const)("%s", (_name, start, step, end) => {
    expect(addCalendarStep(start, step)).toBe(end);
  });

  it.each([
    [0, "floor", 0],
    [36 * HOUR, "floor", 1],
    [48 * HOUR, "floor", 2],
    [36 * HOUR, "ceil", 2],
    [1, "ceil", 1],
    [-36 * HOUR, "ceil", -1],
    [-2 * DAY, "ceil", -2],
    [-HOUR, "ceil", 0],
  ] as const)("%d ms counted with %s is %d days", (ms, rounding, days) => {
    expect(dayCount(ms, rounding)).toBe(days);
  });

  // One count for the sidebar, the today screen and the memory view: the
  // first 24 hours are day 1.
  it.each([
    [0, 1],
    [HOUR, 1],
    [DAY - 1, 1],
    [DAY, 2],
    [36 * HOUR, 2],
    [48 * HOUR, 3],
    [349 * DAY + 12 * HOUR, 350],
    [-DAY, 1], // a clock behind the account's creation still says day 1
  ])("%d ms after the account was made is day %d together", (age, day) => {
    const now = local(2026, 5, 1);
    expect(companionDay(now - age, now)).toBe(day);
  });
});

const usage = (fields: Partial<Usage>): Usage => ({
  plan: "member",
  planExpires: null,
  isByok: false,
  planTier: null,
  purchaseChannel: null,
  quota: { msg: 300, search: 30 },
  daily: { msg: 3, search: 1 },
  ...fields,
});

describe("membership status", () => {
  const now = local(2026, 6, 15, 10, 0);

  it.each([
    ["a month member, a week left", "month", now + 7 * DAY, "到期：2026/6/22（还有 7 天）", 0],
    ["expired exactly 2 days ago", "month", now - 2 * DAY, "⚠ 会员已过期，宽限期剩 1 天", 1],
    ["expired 2.5 days ago", "month", now - 2.5 * DAY, "⚠ 会员已过期，宽限期剩 1 天", 1],
    ["expired 3 days ago", "month", now - 3 * DAY, "会员已过期", 0],
    ["a day member with 90 minutes left", "day", now + 90 * 60_000, "到期：6/15 11:30（剩 1小时30分）", 0],
    ["a day member past the end (its grace notice is never shown)", "day", now - 60_000, "日会员已到期", 3],
  ])("%s", (_name, tier, expires, line, grace) => {
    const state = planState({ plan: "member", planExpires: expires, planTier: tier, usage: null, now });
    expect(expiryLine(state, expires, now)).toBe(line);
    expect(state.graceDaysLeft).toBe(grace);
  });

  it("takes the tier of the usage answer over the stored one", () => {
    const state = planState({ plan: "member", planExpires: null, planTier: "day", usage: usage({ planTier: "year" }), now });
    expect(state.tier).toBe("year");
  });

  it.each([
    ["a month member sees unlimited chats even with a finite quota", "member", "month", { msg: 300, search: 30 }, ["对话 不限", "搜索 1次/30次"]],
    ["a day member sees the counts", "member", "day", { msg: 300, search: 30 }, ["对话 3次/300次", "搜索 1次/30次"]],
    ["a negative quota is unlimited", "free", null, { msg: -1, search: -1 }, ["对话 不限", "搜索 不限"]],
    ["a free user sees the counts", "free", null, { msg: 10, search: 2 }, ["对话 3次/10次", "搜索 1次/2次"]],
  ] as const)("%s", (_name, plan, tier, quota, parts) => {
    const answer = usage({ plan, planTier: tier, quota: { ...quota } });
    const state = planState({ plan, planExpires: null, planTier: tier, usage: answer, now });
    expect(usageParts(answer, state)).toEqual(parts);
  });

  it("renews from the current expiry while it lies ahead, else from now, by calendar month", () => {
    const ends = local(2026, 1, 31, 9);
    expect(zhDate(newExpiry(ends, local(2026, 1, 24), "month"))).toBe("2026/2/28");
    expect(newExpiry(local(2026, 1, 1), local(2026, 1, 31, 9), "month")).toBe(local(2026, 2, 28, 9));
    expect(newExpiry(null, local(2026, 1, 31, 9), "year")).toBe(local(2027, 1, 31, 9));
  });

  const order = (fields: Partial<Order>): Order => ({
    id: "o-1",
    duration: "month",
    createdAt: now - 71 * HOUR,
    paidAt: now - 71 * HOUR,
    amount: 2900,
    status: "paid",
    channel: "WECHAT",
    ...fields,
  });

  it.each([
    ["paid 71 hours ago", {}, true],
    ["paid 73 hours ago", { paidAt: now - 73 * HOUR }, false],
    ["an Apple in-app order", { channel: "apple_iap" }, false],
    ["a refunded order", { status: "refunded" }, false],
    ["an order without a payment time", { paidAt: null }, false],
    ["a pending order", { status: "pending" }, false],
  ])("refund offered for %s: %s", (_name, fields, offered) => {
    expect(canRefund(order(fields), now)).toBe(offered);
  });

  it("knows when the first refund still offered ends", () => {
    const orders = [
      order({ id: "a", paidAt: now - 71 * HOUR }),
      order({ id: "b", paidAt: now - 70 * HOUR }),
      order({ id: "c", paidAt: now - 73 * HOUR }),
      order({ id: "d", paidAt: now - 80 * HOUR, channel: "apple_iap" }),
    ];
    expect(nextRefundEnd(orders, now)).toBe(now + HOUR);
    expect(nextRefundEnd(orders, now + HOUR)).toBe(now + 2 * HOUR);
    expect(nextRefundEnd(orders, now + 2 * HOUR)).toBeNull();
  });
});

describe("platform answers", () => {
  it.each([
    ["an error body", { ok: false, error: "Unauthorized" }],
    ["a body without a plan", { message: "Unauthorized" }],
    ["a plan of another type", { plan: 5 }],
    ["a list", [{ plan: "member" }]],
    ["nothing", null],
  ])("a usage answer that is %s is none (never a free plan)", (_name, answer) => {
    expect(readUsage(answer)).toBeNull();
  });

  it("reads a usage answer with its times and counts", () => {
    expect(readUsage({ plan: "member", planExpires: "2026-02-01T00:00:00Z", planTier: "month", quota: { msg: "x" } })).toMatchObject({
      plan: "member",
      planExpires: Date.UTC(2026, 1, 1),
      planTier: "month",
      quota: null,
    });
  });

  it.each([
    ["a time in ms", Date.UTC(2026, 1, 1), Date.UTC(2026, 1, 1)],
    ["an ISO text", "2026-02-01T00:00:00Z", Date.UTC(2026, 1, 1)],
    ["a huge finite number", 1e300, null],
    ["a number beyond JSON's range", Infinity, null],
    ["a negative number", -1, null],
    ["seconds instead of ms", 1_767_225_600, null],
    ["the last day a Date can hold", "+275760-09-13T00:00:00Z", null],
    ["the year 1", "0001-01-01T00:00:00Z", null],
    ["a text that is no date", "soon", null],
  ])("a date given as %s is %s", (_name, value, expected) => {
    expect(toMillis(value)).toBe(expected);
    // Wherever an answer or a stored record carries it.
    expect(readUsage({ plan: "member", planTier: "month", planExpires: value })?.planExpires).toBe(expected);
    expect(readOrder({ id: 1, paid_at: value, created_at: value })).toMatchObject({ paidAt: expected, createdAt: expected });
    const account = readAccountAnswer({ userId: "u", token: "t", createdAt: value, planExpires: value });
    expect([account?.createdAt, account?.planExpires]).toEqual([expected ?? undefined, expected ?? undefined]);
    if (typeof value === "number") expect(typedAuthFields({ createdAt: value }).createdAt).toBe(expected ?? undefined);
  });

  it("shows no expiry line for a plan whose expiry is out of range", () => {
    const now = Date.UTC(2026, 0, 1);
    const usage = readUsage({ plan: "member", planTier: "month", planExpires: 1e300 });
    const state = planState({ plan: "member", planExpires: usage!.planExpires, planTier: "month", usage, now });
    expect(expiryLine(state, usage!.planExpires, now)).toBeNull();
  });

  it("sums the invite rewards, whatever shape they come in", () => {
    const status = readInviteStatus({
      inviteCode: 482101,
      rewards: [
        { reward_type: "register_inviter", status: "confirmed", days: 3 },
        { reward_type: "register_inviter", status: "confirmed", days: 3 },
        { reward_type: "register_inviter", status: "confirmed", days: 3 },
        { reward_type: "register_inviter", status: "pending", days: 3 },
        { reward_type: "first_purchase", status: "locked", days: 30 },
        { reward_type: "register_inviter", status: "confirmed", days: "3" },
        "junk",
      ],
    })!;
    expect(status.inviteCode).toBe("482101");
    expect(earnedDays(status.rewards)).toBe(9);
    expect(pendingFirstPurchases(status.rewards)).toBe(1);
    expect(status.monthly).toEqual({ used: 0, limit: 10 });
    expect(readInviteStatus({ inviteCode: "1", rewards: "many" })!.rewards).toEqual([]);
    expect(readInviteStatus({ inviteCode: "1", rewards: { a: 1 } })!.rewards).toEqual([]);
  });

  it("fills the share text with the code and the link (the code as it is)", () => {
    expect(shareText("code {code} at {url} ({code})", "12 34")).toBe(
      "code 12 34 at https://www.zalto.chat/invite/12 34 (12 34)",
    );
  });
});

describe("typed codes and complaints", () => {
  it.each([
    ["12ab34 5", "12345"],
    ["1234567", "123456"],
    ["１２３", ""], // full-width digits are not the platform's digits
    ["  ", ""],
  ])("invite code %j is kept as %j", (typed, kept) => {
    expect(cleanInviteCode(typed)).toBe(kept);
  });

  it("keeps the first 2,000 characters and never half an emoji", () => {
    expect(complaintLength(limitComplaint("x".repeat(2500)))).toBe(2000);
    const text = "😀".repeat(2001);
    expect(limitComplaint(text)).toBe("😀".repeat(2000));
    expect(complaintLength("😀a")).toBe(2);
  });

  it.each([
    ["blanks only", "   ", "", "t", "description"],
    ["an e-mail without a dot after the @", "x", "me@example", "t", "email"],
    ["an e-mail with a blank", "x", "me @example.com", "t", "email"],
    ["two @", "x", "a@b@c.d", "t", "email"],
    ["no token", "x", "", "", "login"],
    ["a good report", "x", " me@example.com ", "t", null],
    ["no e-mail at all", "x", "", "t", null],
  ])("%s: %s", (_name, description, email, token, problem) => {
    expect(checkComplaint(description, email, token)).toBe(problem);
  });

  it("sends no e-mail key for an empty e-mail", () => {
    expect(complaintBody("  help  ", "  ")).toEqual({ description: "help" });
    expect(complaintBody("help", " a@b.cn ")).toEqual({ description: "help", reporter_email: "a@b.cn" });
  });
});

function skill(fields: Record<string, unknown>): LibrarySkill {
  return readSkill({ name: "s", ...fields })!;
}

describe("skill library", () => {
  const library = [
    skill({ name: "weather", category: "tools", locales: { zh: { displayName: "天气查询", description: "实时天气" } } }),
    skill({ name: "stocks", category: "finance", description: "Share prices" }),
    skill({ name: "notes" }),
    skill({ name: "Search-Tool", category: "tools", description: "Finds THINGS" }),
  ];

  it.each([
    ["a word only in the Chinese name, page in English", "天气", ["weather"]],
    ["the Chinese description", "实时", ["weather"]],
    ["the name, any case", "SEARCH", ["Search-Tool"]],
    ["the description, any case", "things", ["Search-Tool"]],
    ["blanks are no search", "   ", ["weather", "stocks", "notes", "Search-Tool"]],
    ["the search is not trimmed", " prices", ["stocks"]],
    ["nothing", "xyz", []],
  ])("search: %s", (_name, search, names) => {
    const found = library.filter((s) => matchesSearch(s, search)).map((s) => s.name);
    expect(found).toEqual(names);
  });

  it("groups by category in the order of first appearance, a missing one as general", () => {
    const groups = groupSkills(library, "all", "");
    expect(groups.map((g) => [g.category, g.skills.map((s) => s.name)])).toEqual([
      ["tools", ["weather", "Search-Tool"]],
      ["finance", ["stocks"]],
      ["general", ["notes"]],
    ]);
    expect(groupSkills(library, "finance", "")).toEqual([{ category: null, skills: [library[1]] }]);
    expect(groupSkills(library, "creative", "")).toEqual([]);
  });

  it("keeps a skill installed for another agent after the built-in uninstall", () => {
    const both = skill({ name: "x", installed: true, installedAgents: { builtin: true, openclaw: true } });
    const [after] = withUninstalled([both], "x");
    expect(after.installed).toBe(true);
    expect(after.installedAgents).toEqual({ openclaw: true });
    const [none] = withUninstalled([skill({ name: "y", installed: true, installedAgents: { builtin: true } })], "y");
    expect(none.installed).toBe(false);
  });

  it.each([
    [{ isDefault: true, visibility: "public" }, true],
    [{ isDefault: true }, true],
    [{ isDefault: true, visibility: "private" }, false],
    [{ isDefault: false }, false],
  ])("bundled %j: %s", (fields, bundled) => {
    expect(isBundled(skill(fields))).toBe(bundled);
  });

  it("reads items of the wrong shape without failing", () => {
    expect(readSkill({ description: "no name" })).toBeNull();
    expect(readSkill("weather")).toBeNull();
    const odd = skill({ functions: "x", environments: [1, "cloud"], installCount: "9", compatibleAgents: "all", locales: [] });
    expect(odd).toMatchObject({ functions: [], environments: ["cloud"], installCount: 0, compatibleAgents: ["builtin"], locales: {} });
    expect(skill({}).compatibleAgents).toEqual(["builtin"]);
  });
});

describe("settings panel's pending values", () => {
  it.each(["openclaw", "pelmo", "agent"])("a stored mode %s opens as the built-in mode", (mode) => {
    const store = createSettingsStore(() => new MemoryStorage());
    store.getState().setMode(mode);
    expect(pendingFrom(store.getState()).mode).toBe("builtin");
  });

  it.each([
    ["ws://LOCALHOST:18789", "local"],
    ["http://127.0.0.1:8088", "local"],
    ["ws://0.0.0.0:1", "local"],
    ["wss://gateway.example.com", "remote"],
    ["", "remote"],
  ])("agent address %j is %s", (url, type) => {
    expect(selfhostedTypeOf(url)).toBe(type);
  });

  it("Save rewrites every field, the agent ones unchanged", () => {
    const storage = new MemoryStorage();
    const store = createSettingsStore(() => storage);
    const s = store.getState();
    s.setMode("openclaw");
    s.setAgentId("openclaw");
    s.setAgentUrl("ws://LocalHost:18789");
    s.setAgentToken("gw-token");
    s.setAgentBridgeEnabled(true);
    s.setAgentSubMode("direct");
    s.setDeployModelMode("custom");
    const pending = { ...pendingFrom(store.getState()), apiKey: "sk-1", builtinSubMode: "byok" };
    savePending(pending, store.getState());
    expect(store.getState()).toMatchObject({
      mode: "builtin",
      apiKey: "sk-1",
      builtinSubMode: "byok",
      agentSubMode: "deploy",
      deployModelMode: "default",
      openclawUrl: "ws://LocalHost:18789",
      openclawToken: "gw-token",
      openclawSubMode: "deploy",
      selfhostedType: "local",
      deployType: "local",
      bridgeEnabled: true,
    });
  });

  it("Save leaves the server address as the start's pick set it after the panel opened", () => {
    const store = createSettingsStore(() => new MemoryStorage());
    // An older release's stored address, the panel opened before the pick answered.
    store.getState().setServerUrl("ws://platform.zalto.chat:3100/ws");
    const pending = pendingFrom(store.getState());
    store.getState().setServerUrl("wss://platform.zalto.chat/ws");
    savePending({ ...pending, locale: "en" }, store.getState());
    expect(store.getState()).toMatchObject({ serverUrl: "wss://platform.zalto.chat/ws", locale: "en" });
  });
});

describe("late answers", () => {
  it("only the newest ticket is current; invalidate drops them all", () => {
    const latest = new Latest();
    const first = latest.next();
    const second = latest.next();
    expect(latest.isCurrent(first)).toBe(false);
    expect(latest.isCurrent(second)).toBe(true);
    latest.invalidate();
    expect(latest.isCurrent(second)).toBe(false);
  });
});

describe("the library cache", () => {
  it("keeps one list per user and drops it when that user logs out", async () => {
    const { useAuth } = await import("../src/stores/auth");
    const library = (await import("../src/stores/skill_library")).useSkillLibrary.getState();
    const list = [skill({ name: "weather" })];
    expect(useAuth.getState().login({ userId: "u-1", token: "t-1" })).toBe(true);
    library.cache("u-1", list);
    library.cache("u-2", [skill({ name: "other" })]);
    expect(library.cached("u-1")).toBe(list);
    useAuth.getState().logout();
    expect(library.cached("u-1")).toBeNull();
    expect(library.cached("u-2")).not.toBeNull();
  });

  it("leaves a dropped list dropped when an install's answer comes after the logout", async () => {
    const { useAuth } = await import("../src/stores/auth");
    const library = (await import("../src/stores/skill_library")).useSkillLibrary.getState();
    expect(useAuth.getState().login({ userId: "u-3", token: "t-3" })).toBe(true);
    library.cache("u-3", [skill({ name: "weather" })]);
    library.update("u-3", (skills) => [...skills, skill({ name: "translator" })]);
    expect(library.cached("u-3")!.map((s) => s.name)).toEqual(["weather", "translator"]);
    useAuth.getState().logout();
    // The failed install's rollback: the next visit loads the list afresh.
    library.update("u-3", (skills) => skills.filter((s) => s.name !== "translator"));
    expect(library.cached("u-3")).toBeNull();
  });
});
