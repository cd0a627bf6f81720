// The account views' platform calls against a fake http_fetch: what each
// answer is taken to mean; the page's own requests and their fallback; the
// skill settings form against a fake server connection.
import { describe, expect, it, vi } from "vitest";
import { shownValue, SkillConfigForm, type SkillConfigConnection } from "../src/features/skills/config_form";
import type { FetchText } from "../src/platform_api/client";
import { fetchMemory, saveMemory } from "../src/platform_api/memory";
import { createOrder, fetchOrders, requestRefund } from "../src/platform_api/membership";
import { pageFetchText } from "../src/platform_api/page_fetch";
import { sendComplaint } from "../src/platform_api/complaint";
import { writePersonalization, readPersonalization } from "../src/platform_api/personalization";
import { fetchLibrary, generateSkillMd, registerHttpSkill, uploadSkillMd } from "../src/platform_api/skill_library";
import { fetchHostedStatus } from "../src/platform_api/hosted";
import { fetchInviteStatus } from "../src/platform_api/invite";
import { fetchUsage as fetchMembershipUsage } from "../src/platform_api/membership";
import { fetchUsage, fetchWeather } from "../src/platform_api/usage";

const SERVER = "ws://127.0.0.1:3100/ws";

/** An http_fetch that answers `body` (a text as it is, anything else as JSON) and records the call. */
function answering(body: unknown) {
  const calls: Array<Parameters<FetchText>[0]> = [];
  const fetchText: FetchText = async (request) => {
    calls.push(request);
    if (body instanceof Error) throw body;
    return typeof body === "string" ? body : JSON.stringify(body);
  };
  return { calls, fetchText };
}

describe("memory", () => {
  it.each([
    ["a memory", { ok: true, data: { content: "likes tea", updatedAt: "2026-01-01T00:00:00Z" } }, { ok: true, memory: { content: "likes tea", updatedAt: "2026-01-01T00:00:00Z" } }],
    ["no memory yet", { ok: true, data: null }, { ok: true, memory: null }],
    ["no data member", { ok: true }, { ok: true, memory: null }],
    ["a refusal", { ok: false, error: "Unauthorized" }, { ok: false, kind: "server", error: "Unauthorized" }],
    ["content of another type", { ok: true, data: { content: 5 } }, { ok: false, kind: "format" }],
    ["no ok", { data: { content: "x" } }, { ok: false, kind: "format" }],
    ["an HTML page", "<html><title>502 Bad Gateway</title></html>", { ok: false, kind: "format", error: "502 Bad Gateway" }],
    ["a 500 body", { statusCode: 500, message: "Internal Server Error" }, { ok: false, kind: "server", error: "Internal Server Error" }],
  ])("a read answered with %s", async (_name, body, expected) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { fetchText } = answering(body);
    expect(await fetchMemory({ serverUrl: SERVER, token: "t", fetchText })).toMatchObject(expected);
    warn.mockRestore();
  });

  it("a failed request is a failure, never an empty memory", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { fetchText } = answering(new Error("connection refused"));
    expect(await fetchMemory({ serverUrl: SERVER, token: "t", fetchText })).toEqual({
      ok: false,
      kind: "network",
      error: "connection refused",
    });
    expect(warn).toHaveBeenCalledWith("[memoryApi] fetchMemory error:", "connection refused");
    warn.mockRestore();
  });

  it.each([
    ["with a time", { ok: true, data: { updatedAt: "2026-02-02T00:00:00Z" } }, { ok: true, updatedAt: "2026-02-02T00:00:00Z" }],
    ["without a time: now", { ok: true }, { ok: true, updatedAt: "2030-01-01T00:00:00.000Z" }],
    ["refused with a text", { ok: false, error: "too long" }, { ok: false, error: "too long" }],
    ["refused without a text", { ok: false }, { ok: false, error: "Save failed" }],
    ["no ok at all", {}, { ok: false, error: "Save failed" }],
  ])("a write answered %s", async (_name, body, expected) => {
    const { calls, fetchText } = answering(body);
    const result = await saveMemory({ serverUrl: SERVER, token: "t", fetchText }, "hi", () => new Date("2030-01-01T00:00:00Z"));
    expect(result).toMatchObject(expected);
    expect(calls[0]).toEqual({ url: "http://127.0.0.1:3100/memory", method: "PUT", body: '{"content":"hi"}', authToken: "t" });
  });
});

describe("membership", () => {
  it.each([
    ["https", { payUrl: "https://pay.example.com/x" }, { ok: true, payUrl: "https://pay.example.com/x" }],
    ["http", { payUrl: "http://pay.example.com/x" }, { ok: false, kind: "payUrl" }],
    ["javascript", { payUrl: "javascript:alert(1)" }, { ok: false, kind: "payUrl" }],
    ["a refusal", { error: "Too many orders" }, { ok: false, kind: "server", error: "Too many orders" }],
    ["neither", { id: 1 }, { ok: false, kind: "server", error: "" }],
  ])("an order answered with a pay URL of %s", async (_name, body, expected) => {
    const { fetchText } = answering(body);
    expect(await createOrder({ serverUrl: SERVER, token: "t", fetchText }, "month", "WECHAT")).toMatchObject(expected);
  });

  it.each([
    ["orders", { orders: [{ id: 7, status: "paid", amount: 2900, paid_at: 1 }, { status: "paid" }, "x"] }, 1],
    ["no orders member", {}, 0],
    ["orders that are not a list", { orders: { id: 1 } }, null],
    ["a refusal", { ok: false, error: "no" }, null],
  ])("%s", async (_name, body, count) => {
    const { fetchText } = answering(body);
    const orders = await fetchOrders({ serverUrl: SERVER, token: "t", fetchText });
    expect(orders === null ? null : orders.length).toBe(count);
  });

  it("names the order in a refund as the platform sent it", async () => {
    const { calls, fetchText } = answering({ ok: true });
    expect(await requestRefund({ serverUrl: SERVER, token: "t", fetchText }, 7)).toEqual({ ok: true });
    expect(calls[0].body).toBe('{"orderId":7}');
  });
});

describe("skills", () => {
  it.each([
    ["skills of another type", { skills: "all" }, false],
    ["no skills member", {}, true],
    ["an HTML page", "<html>oops</html>", false],
  ])("a library answered with %s", async (_name, body, ok) => {
    const { fetchText } = answering(body);
    expect((await fetchLibrary({ serverUrl: SERVER, token: "", fetchText })).ok).toBe(ok);
  });

  it("sends no token when nobody is logged in", async () => {
    const { calls, fetchText } = answering({ skills: [] });
    await fetchLibrary({ serverUrl: SERVER, token: "", fetchText });
    expect(calls[0]).not.toHaveProperty("authToken");
  });

  // The platform names no success shape for these, only the refusal (`error`).
  it.each([
    [{ ok: true }, true],
    [{ skill: { name: "x" } }, true],
    [{ success: true }, true],
    [{ received: true }, true],
    [{}, true],
    [{ error: "Duplicate name" }, false],
    [{ ok: true, error: "Duplicate name" }, false],
    [{ error: "Duplicate name", data: {} }, false],
    [{ ok: false }, false],
    [{ statusCode: 500, message: "Internal Server Error" }, false],
    ["<html>502</html>", false],
  ])("an added skill answered %j counts as added: %s", async (body, added) => {
    const { fetchText } = answering(body);
    expect((await uploadSkillMd({ serverUrl: SERVER, token: "t", fetchText }, "# x")).ok).toBe(added);
    const form = { name: "my-skill", description: "", endpointUrl: "https://x.test/api/skill", functionName: "run", functionDescription: "" };
    expect((await registerHttpSkill({ serverUrl: SERVER, token: "t", fetchText }, form)).ok).toBe(added);
  });

  it.each([
    [{ parsed: { name: "a", emoji: 1 }, content: "# a" }, { ok: true, skill: { parsed: { name: "a", emoji: undefined }, content: "# a" } }],
    [{ content: "# a" }, { ok: true, skill: { parsed: {}, content: "# a" } }],
    [{ parsed: { name: "a" } }, { ok: false, kind: "format" }],
    [{ error: "quota" }, { ok: false, kind: "server", error: "quota" }],
  ])("a generation answered %j", async (body, expected) => {
    const { fetchText } = answering(body);
    expect(await generateSkillMd({ serverUrl: SERVER, token: "t", fetchText }, "d")).toMatchObject(expected);
  });
});

describe("answers of the wrong shape", () => {
  const ctx = (fetchText: FetchText) => ({ serverUrl: SERVER, token: "t", fetchText });
  it.each<[string, unknown, string, (fetchText: FetchText) => Promise<unknown>]>([
    ["usage without a plan", { message: "ok" }, "[Usage]", (f) => fetchUsage("t", SERVER, f)],
    ["usage whose counts are texts", { plan: "free", quota: { msg: "20" }, daily: { msg: 1 } }, "[Usage]", (f) => fetchUsage("t", SERVER, f)],
    ["the membership's usage as a list", [{ plan: "free" }], "[Membership]", (f) => fetchMembershipUsage(ctx(f))],
    ["orders that are a text", { orders: "none" }, "[Membership]", (f) => fetchOrders(ctx(f))],
    ["an invite status that is a list", [1, 2], "[invite]", (f) => fetchInviteStatus(ctx(f))],
    ["a personalization switch given as a text", { ok: true, enabled: "yes" }, "[Settings]", (f) => readPersonalization(ctx(f))],
    ["weather that is a list", [{ available: true }], "[Weather]", (f) => fetchWeather("t", SERVER, f)],
    ["a hosted status with a text for activated", { activated: "yes", account: {} }, "[App] hosted status:", (f) => fetchHostedStatus(SERVER, "t", f)],
  ])("%s is no data, with a log line", async (_name, body, tag, read) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      expect(await read(answering(body).fetchText)).toBeNull();
      expect(logged).toHaveBeenCalledWith(tag, expect.stringMatching(/^unexpected answer: /));
    } finally {
      logged.mockRestore();
    }
  });
});

describe("the page's own requests", () => {
  it("falls back to http_fetch only when the browser refused the request", async () => {
    const fallback = answering({ ok: true, enabled: false });
    const refused = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    });
    const fetchText = pageFetchText({ fetchImpl: refused as unknown as typeof fetch, fallback: fallback.fetchText });
    expect(await readPersonalization({ serverUrl: SERVER, token: "t", fetchText })).toBe(false);
    expect(refused).toHaveBeenCalledWith("http://127.0.0.1:3100/api/user/settings/personalization", {
      method: "GET",
      headers: { Authorization: "Bearer t" },
      body: undefined,
    });
    expect(fallback.calls).toEqual([{ url: "http://127.0.0.1:3100/api/user/settings/personalization", method: "GET", authToken: "t" }]);
  });

  it("does not send again when the page's request got an answer", async () => {
    const fallback = answering({ ok: true });
    const answered = vi.fn(async () => new Response('{"ok":false,"error":"busy"}', { status: 503 }));
    const fetchText = pageFetchText({ fetchImpl: answered as unknown as typeof fetch, fallback: fallback.fetchText });
    expect(await writePersonalization({ serverUrl: SERVER, token: "t", fetchText }, true)).toEqual({
      ok: false,
      kind: "server",
      error: "busy",
    });
    expect(fallback.calls).toEqual([]);
    expect(answered.mock.calls[0]).toEqual([
      "http://127.0.0.1:3100/api/user/settings/personalization",
      { method: "PUT", headers: { "Content-Type": "application/json", Authorization: "Bearer t" }, body: '{"enabled":true}' },
    ]);
  });

  // What the browser does with each request: "refused" (a TypeError before
  // anything was sent), "lost" (a TypeError after the POST went out), or an answer.
  it.each<[string, { probe: "refused" | "ok"; post?: "lost" | "ok" }, { result: unknown; fallback: number; pagePosts: number }]>([
    ["the origin refused", { probe: "refused" }, { result: { ok: true, message: "收到" }, fallback: 1, pagePosts: 0 }],
    ["the answer lost after sending", { probe: "ok", post: "lost" }, { result: { ok: false, kind: "network" }, fallback: 0, pagePosts: 1 }],
    ["an answer", { probe: "ok", post: "ok" }, { result: { ok: true, message: "page" }, fallback: 0, pagePosts: 1 }],
  ])("a complaint with %s is sent once", async (_name, browser, expected) => {
    const fallback = answering({ ok: true, message: "收到" });
    const calls: Array<[string, RequestInit]> = [];
    const fetchImpl = vi.fn(async (url: string, init: RequestInit) => {
      calls.push([url, init]);
      const step = init.method === "GET" ? browser.probe : browser.post;
      if (step === "refused" || step === "lost") throw new TypeError("Failed to fetch");
      return new Response(init.method === "GET" ? "not here" : '{"ok":true,"message":"page"}', { status: init.method === "GET" ? 404 : 200 });
    });
    const fetchText = pageFetchText({ fetchImpl: fetchImpl as unknown as typeof fetch, fallback: fallback.fetchText });
    expect(await sendComplaint({ serverUrl: SERVER, token: "t", fetchText }, "内容", "")).toMatchObject(expected.result as object);
    expect(fallback.calls).toHaveLength(expected.fallback);
    expect(calls.filter(([, init]) => init.method === "POST")).toHaveLength(expected.pagePosts);
    // The question asks with the POST's own headers, and carries no body.
    const headers = { "Content-Type": "application/json", Authorization: "Bearer t" };
    expect(calls[0]).toEqual(["http://127.0.0.1:3100/api/safety/complaint", { method: "GET", headers }]);
  });

  it.each([
    [{ ok: true }, { ok: true }],
    [{ ok: false }, { ok: false, error: "failed" }],
    [{}, { ok: false, error: "failed" }],
    ["<html>", { ok: false, kind: "format" }],
  ])("a personalization write answered %j", async (body, expected) => {
    const { fetchText } = answering(body);
    expect(await writePersonalization({ serverUrl: SERVER, token: "t", fetchText }, false)).toMatchObject(expected);
  });
});

/** A server connection that records what the form does and lets the test answer. */
function fakeConnection(options: { save?: () => Promise<unknown>; request?: () => Promise<unknown> } = {}) {
  const listeners: Array<((payload: unknown) => void) | null> = [];
  const saved: Array<[string, Record<string, unknown>]> = [];
  const connection: SkillConfigConnection = {
    setOnSkillConfig: (listener) => listeners.push(listener),
    requestSkillConfig: options.request ?? (async () => null),
    saveSkillConfig: async (name, config) => {
      saved.push([name, config]);
      return options.save ? options.save() : null;
    },
  };
  const answer = (payload: unknown) => listeners.at(-1)?.(payload);
  return { connection, listeners, saved, answer };
}

const FIELDS = [{ key: "apiKey", label: "API Key", description: "", required: true, secret: true }];

describe("skill settings form", () => {
  it.each([
    ["text", "fr", "fr"],
    ["a number", 3, "3"],
    ["a switch", false, "false"],
    ["nothing", null, ""],
    ["an object whose toString is no function", { toString: 1 }, '{"toString":1}'],
    ["a list", ["a", 1], '["a",1]'],
  ])("shows a stored value that is %s without breaking the view", (_what, value, shown) => {
    expect(shownValue(value)).toBe(shown);
  });

  it("takes only its own skill's answer and counts a restored value as unchanged", async () => {
    const fake = fakeConnection();
    const form = new SkillConfigForm(fake.connection, "translator");
    form.start();
    expect(form.snapshot().loading).toBe(true);
    fake.answer({ skillName: "other", fields: FIELDS, config: { apiKey: "x" } });
    expect(form.snapshot().fields).toEqual([]);
    fake.answer({ skillName: "translator", fields: [...FIELDS, { label: "no key" }], config: { apiKey: "k1" } });
    expect(form.snapshot()).toMatchObject({ loading: false, fields: FIELDS, saved: { apiKey: "k1" } });

    form.edit("apiKey", "k2");
    await form.save();
    expect(fake.saved).toEqual([["translator", { apiKey: "k2" }]]);
    expect(form.snapshot()).toMatchObject({ saved: { apiKey: "k2" }, savedRecently: true });
    form.edit("apiKey", "k3");
    expect(form.snapshot().savedRecently).toBe(false);
    form.edit("apiKey", "k2");
    await form.save(); // unchanged: nothing is sent
    expect(fake.saved).toHaveLength(1);
    form.stop();
    expect(fake.listeners.at(-1)).toBeNull();
  });

  it("keeps the edits and says why when the save is refused", async () => {
    const fake = fakeConnection({ save: () => Promise.reject("Not connected") });
    const form = new SkillConfigForm(fake.connection, "translator");
    form.start();
    fake.answer({ skillName: "translator", fields: FIELDS, config: { apiKey: "k1" } });
    form.edit("apiKey", "k2");
    await form.save();
    expect(form.snapshot()).toMatchObject({ saved: { apiKey: "k1" }, edited: { apiKey: "k2" }, error: "Not connected", savedRecently: false });
  });

  it("shows a failed request and ends loading", async () => {
    const fake = fakeConnection({ request: () => Promise.reject("Not connected") });
    const form = new SkillConfigForm(fake.connection, "translator");
    form.start();
    await Promise.resolve();
    await Promise.resolve();
    expect(form.snapshot()).toMatchObject({ loading: false, error: "Not connected" });
  });

  it("drops an answer that arrives after the detail was left", () => {
    const fake = fakeConnection();
    const form = new SkillConfigForm(fake.connection, "translator");
    form.start();
    const listener = fake.listeners.at(-1)!;
    form.stop();
    listener({ skillName: "translator", fields: FIELDS, config: {} });
    expect(form.snapshot().fields).toEqual([]);
  });
});
