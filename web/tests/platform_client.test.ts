import { afterEach, describe, expect, it, vi } from "vitest";
import { login, register, resetPassword, sendCode } from "../src/platform_api/auth";
import { answerError, describeBody, platformCall, type FetchText } from "../src/platform_api/client";
import { createOrder } from "../src/platform_api/membership";
import { generateSkillMd } from "../src/platform_api/skill_library";

type Request = Parameters<FetchText>[0];

function fake(answer: string | ((r: Request) => Promise<string>)) {
  const requests: Request[] = [];
  const fetchText: FetchText = async (request) => {
    requests.push(request);
    return typeof answer === "string" ? answer : answer(request);
  };
  return { requests, fetchText };
}

const serverUrl = "wss://platform.test/ws";

afterEach(() => vi.useRealTimers());

describe("platformCall", () => {
  it("calls http_fetch with the base address, method, JSON body, token and encoded query", async () => {
    const { requests, fetchText } = fake('{"ok":true}');
    const result = await platformCall({
      serverUrl,
      method: "GET",
      path: "/api/usage",
      query: { a: "x y", b: 2, c: undefined },
      token: "tk",
      fetchText,
    });
    expect(result).toEqual({ ok: true, data: { ok: true } });
    expect(requests).toEqual([{ url: "https://platform.test/api/usage?a=x%20y&b=2", method: "GET", authToken: "tk" }]);
  });

  it.each([
    ["an HTML error page", "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>", { kind: "format", error: "502 Bad Gateway" }],
    ["an empty body", "", { kind: "format", error: "empty answer" }],
    ["an error object", '{"error":"Phone already registered"}', { kind: "server", error: "Phone already registered" }],
    ["ok false without text", '{"ok":false}', { kind: "server", error: "" }],
    ["a 500 shape", '{"statusCode":500,"message":"Internal Server Error"}', { kind: "server", error: "Internal Server Error" }],
    ["a status without message", '{"status":503}', { kind: "server", error: "HTTP 503" }],
  ])("reads %s as a failure", async (_name, body, expected) => {
    const { fetchText } = fake(body);
    expect(await platformCall({ serverUrl, method: "POST", path: "/x", fetchText })).toEqual({ ok: false, ...expected });
  });

  it("reads a rejected http_fetch as a network failure with its text", async () => {
    const { fetchText } = fake(() => Promise.reject("Couldn't connect to server"));
    expect(await platformCall({ serverUrl, method: "POST", path: "/x", fetchText })).toEqual({
      ok: false,
      kind: "network",
      error: "Couldn't connect to server",
    });
  });

  it("gives up after 30 seconds", async () => {
    vi.useFakeTimers();
    const { fetchText } = fake(() => new Promise<string>(() => {}));
    const pending = platformCall({ serverUrl, method: "GET", path: "/slow", fetchText });
    await vi.advanceTimersByTimeAsync(29_999);
    let settled = false;
    void pending.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toMatchObject({ ok: false, kind: "timeout" });
  });

  it.each([
    ["a read (GET)", "timeout", { method: "GET" as const }],
    ["a change (POST)", "unknown", { method: "POST" as const }],
    ["a change (PUT)", "unknown", { method: "PUT" as const }],
    ["a change (DELETE)", "unknown", { method: "DELETE" as const }],
    ["a POST that changes nothing", "timeout", { method: "POST" as const, changes: false }],
  ])("a time-out of %s is a %s", async (_name, kind, request) => {
    vi.useFakeTimers();
    const { fetchText } = fake(() => new Promise<string>(() => {}));
    const pending = platformCall({ serverUrl, path: "/slow", fetchText, ...request });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await pending).toMatchObject({ ok: false, kind });
  });

  it.each([
    [
      "a skill the AI writes in four minutes",
      (fetchText: FetchText) => generateSkillMd({ serverUrl, token: "tk", fetchText }, "a checklist"),
      '{"parsed":{"name":"checklist"},"content":"# checklist"}',
      240_000,
      { ok: true },
    ],
    [
      "an order the payment provider confirms after 45 s",
      (fetchText: FetchText) => createOrder({ serverUrl, token: "tk", fetchText }, "month", "WECHAT"),
      '{"payUrl":"https://pay.example/o/1"}',
      45_000,
      { ok: true, payUrl: "https://pay.example/o/1" },
    ],
  ])("waits for %s", async (_name, run, body, answerAfterMs, expected) => {
    vi.useFakeTimers();
    const { fetchText } = fake(() => new Promise<string>((resolve) => setTimeout(() => resolve(body), answerAfterMs)));
    const pending = run(fetchText);
    await vi.advanceTimersByTimeAsync(answerAfterMs);
    expect(await pending).toMatchObject(expected);
  });

  it("a generation with no answer in five minutes is a time-out; an order creation's outcome is unknown", async () => {
    vi.useFakeTimers();
    const { fetchText } = fake(() => new Promise<string>(() => {}));
    const generation = generateSkillMd({ serverUrl, token: "tk", fetchText }, "a checklist");
    const order = createOrder({ serverUrl, token: "tk", fetchText }, "month", "WECHAT");
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(await generation).toMatchObject({ ok: false, kind: "timeout" });
    expect(await order).toMatchObject({ ok: false, kind: "unknown" });
  });

  it("refuses a server address that is not ws or wss, without a request", async () => {
    const { requests, fetchText } = fake("{}");
    expect(await platformCall({ serverUrl: "http://x/ws", method: "GET", path: "/a", fetchText })).toMatchObject({ ok: false, kind: "address" });
    expect(requests).toHaveLength(0);
  });

  it("reads success shapes as answers", () => {
    expect(answerError({ ok: true, data: { error: "not mine" } })).toBeNull();
    expect(answerError({ statusCode: 200 })).toBeNull();
    expect(answerError([1])).toBeNull();
  });

  it("shortens a long non-JSON body to one line", () => {
    expect(describeBody("x".repeat(200))).toHaveLength(80);
    expect(describeBody("a\n\n  b")).toBe("a b");
  });
});

describe("account calls", () => {
  const account = {
    ok: true,
    data: { userId: "u1", phone: "138", token: "tk", createdAt: 1767225600000, plan: "member_byok", trialGranted: true },
  };

  it("logs in with phone and password, in this order", async () => {
    const { requests, fetchText } = fake(JSON.stringify(account));
    const result = await login({ serverUrl, fetchText }, "138", "pw");
    expect(requests[0]).toEqual({ url: "https://platform.test/auth/login", method: "POST", body: '{"phone":"138","password":"pw"}' });
    expect(result).toEqual({ ok: true, data: { userId: "u1", phone: "138", token: "tk", createdAt: 1767225600000, plan: "member_byok", trialGranted: true } });
  });

  it.each([
    ["no token", { ok: true, data: { userId: "u1" } }],
    ["no user id", { ok: true, data: { token: "tk" } }],
    ["no data", { ok: true }],
    ["ok missing", { data: { userId: "u1", token: "tk" } }],
  ])("refuses a login answer with %s", async (_name, body) => {
    const { fetchText } = fake(JSON.stringify(body));
    expect(await login({ serverUrl, fetchText }, "138", "pw")).toEqual({ ok: false, kind: "server", error: "Login failed" });
  });

  it("shows the server's own refusal unchanged", async () => {
    const { fetchText } = fake('{"ok":false,"error":"密码错误"}');
    expect(await login({ serverUrl, fetchText }, "138", "pw")).toEqual({ ok: false, kind: "server", error: "密码错误" });
  });

  it.each([
    ["  ", '{"phone":"1","password":"p","code":"c"}'],
    [" 123456 ", '{"phone":"1","password":"p","code":"c","inviteCode":"123456"}'],
  ])("registers with invite code %j", async (invite, body) => {
    const { requests, fetchText } = fake(JSON.stringify(account));
    await register({ serverUrl, fetchText }, "1", "p", "c", invite);
    expect(requests[0].body).toBe(body);
    expect(requests[0].url).toBe("https://platform.test/auth/register");
  });

  it("falls back to Registration failed", async () => {
    const { fetchText } = fake('{"ok":true,"data":{}}');
    expect(await register({ serverUrl, fetchText }, "1", "p", "c", "")).toMatchObject({ error: "Registration failed" });
  });

  it("sends codes and resets with the bodies the platform reads", async () => {
    const { requests, fetchText } = fake('{"ok":true}');
    expect(await sendCode({ serverUrl, fetchText }, "138")).toEqual({ ok: true, data: undefined });
    await resetPassword({ serverUrl, fetchText }, "138", "654321", "newpass");
    expect(requests.map((r) => [r.url, r.body])).toEqual([
      ["https://platform.test/auth/send-code", '{"phone":"138"}'],
      ["https://platform.test/auth/reset-password", '{"phone":"138","code":"654321","newPassword":"newpass"}'],
    ]);
  });
});
