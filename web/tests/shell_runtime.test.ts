// The shell's machinery started for real, with the native side and the server
// pick replaced: what it calls, and when.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The greeting is once a local day; here the day begins eight hours before UTC's.
process.env.TZ = "Asia/Shanghai";

const native = vi.hoisted(() => ({
  calls: [] as Array<{ name: string; args: unknown }>,
  pick: null as null | ((url: string) => void),
}));

vi.mock("../src/native/commands", async (original) => ({
  ...(await original<typeof import("../src/native/commands")>()),
  call: (name: string, args?: unknown) => {
    native.calls.push({ name, args });
    if (name === "connect_server") return Promise.resolve({ session_id: "s-1", device_id: "desktop-1", skills: [] });
    if (name.startsWith("check_local_")) return Promise.resolve(false);
    return Promise.resolve(null);
  },
}));

vi.mock("../src/platform/server_select", () => ({
  selectServer: () => new Promise<string>((resolve) => (native.pick = resolve)),
}));

const { greetingDate, startChatRuntime } = await import("../src/shell/chat_runtime");
const { useSettings } = await import("../src/stores/settings");
const { useAuth } = await import("../src/stores/auth");

const connects = () => native.calls.filter((c) => c.name === "connect_server");

describe("the shell at start", () => {
  let stop: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    native.calls = [];
    useSettings.setState({ serverUrl: "ws://platform.zalto.chat:3100/ws", mode: "builtin" });
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it("connects only once the server pick has answered, to the picked server", async () => {
    stop = startChatRuntime();
    await vi.advanceTimersByTimeAsync(5_000);
    // The stored plain address is never used: nothing goes out before the pick.
    expect(connects()).toEqual([]);
    native.pick!("wss://platform.zalto.chat/ws");
    await vi.advanceTimersByTimeAsync(600);
    expect(connects()).toHaveLength(1);
    expect(connects()[0].args).toMatchObject({ url: "wss://platform.zalto.chat/ws", mode: "builtin" });
  });

  it("asks for the installed agents at start", async () => {
    stop = startChatRuntime();
    await vi.advanceTimersByTimeAsync(0);
    expect(native.calls.map((c) => c.name)).toContain("check_local_pelmo_installed");
  });
});

describe("the local OpenClaw's key across logins", () => {
  afterEach(() => vi.useRealTimers());

  it("is the login while one is in, and emptied in that user's configuration at logout", async () => {
    vi.useFakeTimers();
    native.calls = [];
    useSettings.setState({ serverUrl: "wss://platform.zalto.chat/ws", mode: "builtin", localOpenclawInstalled: true, deployModelMode: "default" });
    const stop = startChatRuntime();
    native.pick!("wss://platform.zalto.chat/ws");
    // The first login takes the logged-out settings over; the second finds
    // them in the user's own copy only after the account has changed.
    useAuth.getState().login({ userId: "u1", token: "tok-1" });
    await vi.advanceTimersByTimeAsync(0);
    useAuth.getState().logout();
    await vi.advanceTimersByTimeAsync(0);
    useAuth.getState().login({ userId: "u1", token: "tok-2" });
    await vi.advanceTimersByTimeAsync(0);
    stop();
    useAuth.getState().logout();
    const proxy = { provider: "deepseek", model: "", baseUrl: "https://platform.zalto.chat/api/llm-proxy/v1", userId: "u1" };
    expect(native.calls.filter((c) => c.name === "update_local_openclaw_config").map((c) => c.args)).toEqual([
      { ...proxy, apiKey: "tok-1" },
      { ...proxy, apiKey: "" },
      { ...proxy, apiKey: "tok-2" },
    ]);
  });
});

describe("the greeting date", () => {
  it.each([
    // 00:30 on 1 January in Shanghai is still 31 December in UTC.
    [new Date(2026, 0, 1, 0, 30), "2026-01-01"],
    [new Date(2026, 0, 1, 23, 59), "2026-01-01"],
    [new Date(2025, 11, 31, 23, 59), "2025-12-31"],
  ])("of %s is %s", (date, expected) => {
    expect(greetingDate(date.getTime())).toBe(expected);
  });
});
