// The shell's machinery started for real, with the native side and the server
// pick replaced: what it calls, and when.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The greeting is once a local day; here the day begins eight hours before UTC's.
process.env.TZ = "Asia/Shanghai";

const native = vi.hoisted(() => ({
  calls: [] as Array<{ name: string; args: unknown }>,
  pick: null as null | ((url: string) => void),
  /** The next connects' failures (an error text each); empty: they succeed. */
  connectFailures: [] as string[],
  /** While set, connects wait for the test to answer them. */
  holdConnects: false,
  held: [] as Array<{ resolve: (answer: unknown) => void; reject: (error: unknown) => void }>,
}));

vi.mock("../src/native/commands", async (original) => ({
  ...(await original<typeof import("../src/native/commands")>()),
  call: (name: string, args?: unknown) => {
    native.calls.push({ name, args });
    if (name === "connect_server") {
      if (native.holdConnects) return new Promise((resolve, reject) => native.held.push({ resolve, reject }));
      const failure = native.connectFailures.shift();
      if (failure !== undefined) return Promise.reject(failure);
      return Promise.resolve({ session_id: "s-1", device_id: "desktop-1", skills: [] });
    }
    if (name.startsWith("check_local_")) return Promise.resolve(false);
    return Promise.resolve(null);
  },
}));

vi.mock("../src/platform_api/server_select", () => ({
  selectServer: () => new Promise<string>((resolve) => (native.pick = resolve)),
}));

const { chatSession, greetingDate, newChat, serverRoute, shellState, startChatRuntime } = await import("../src/shell/chat_runtime");
const { closeView, openFromSidebar, openView } = (await import("../src/shell/views")).openViews.getState();
const { conversations } = await import("../src/stores/startup");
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

describe("reconnecting", () => {
  let stop: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    native.calls = [];
    native.connectFailures = [];
    native.holdConnects = false;
    native.held = [];
    useSettings.setState({ serverUrl: "wss://platform.zalto.chat/ws", mode: "builtin" });
    // The route outlives a runtime: an earlier test's connection is not this one's.
    serverRoute.setState({ connected: false, connecting: false, sessionId: null, error: null });
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  /** The event channel of the newest connect, as the native side pushes into it. */
  const channel = () => (connects().at(-1)!.args as { onEvent: { onmessage(m: unknown): void } }).onEvent;
  const reconnecting = () => shellState.getState().reconnecting;

  it("tells after a lost connection and each failed attempt when it tries next, until it is back", async () => {
    stop = startChatRuntime();
    native.pick!("wss://platform.zalto.chat/ws");
    await vi.advanceTimersByTimeAsync(600);
    expect(connects()).toHaveLength(1);
    expect(reconnecting()).toBeNull();

    native.connectFailures = ["IO error: Connection refused (os error 111)", "IO error: Connection refused (os error 111)"];
    channel().onmessage({ type: "disconnected", payload: { reason: "stream_ended" } });
    await vi.advanceTimersByTimeAsync(0);
    // The time shown is the timer's: the attempt comes then, not before.
    const waits: number[] = [];
    for (let attempt = 2; attempt <= 4; attempt++) {
      const at = reconnecting()?.at;
      expect(at, `the time of attempt ${attempt}`).toBeGreaterThan(Date.now());
      waits.push(at! - Date.now());
      await vi.advanceTimersByTimeAsync(at! - Date.now() - 1);
      expect(connects()).toHaveLength(attempt - 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(connects()).toHaveLength(attempt);
    }
    // Each failure waits longer than the one before.
    expect(waits[1]).toBeGreaterThan(waits[0]);
    expect(waits[2]).toBeGreaterThan(waits[1]);
    // The server is back.
    expect(reconnecting()).toBeNull();
  });

  it("says nothing of reconnecting when the server refused the login", async () => {
    native.connectFailures = ["Unauthorized: token expired"];
    stop = startChatRuntime();
    native.pick!("wss://platform.zalto.chat/ws");
    await vi.advanceTimersByTimeAsync(600);
    expect(connects()).toHaveLength(1);
    expect(reconnecting()).toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(connects()).toHaveLength(1);
  });

  it("tries again when the server ends the session before the connect has been answered", async () => {
    stop = startChatRuntime();
    native.holdConnects = true;
    native.pick!("wss://platform.zalto.chat/ws");
    await vi.advanceTimersByTimeAsync(600);
    expect(native.held).toHaveLength(1);
    native.holdConnects = false;
    // The native side passes the session's end on while the connect still registers.
    channel().onmessage({ type: "disconnected", payload: { reason: "server_close" } });
    native.held[0].resolve({ session_id: "s-dead", device_id: "desktop-1", skills: [] });
    await vi.advanceTimersByTimeAsync(0);
    expect(serverRoute.getState().connected).toBe(false);
    expect(reconnecting()?.at).toBeGreaterThan(Date.now());
    await vi.advanceTimersByTimeAsync(30_000);
    expect(connects()).toHaveLength(2);
    expect(serverRoute.getState()).toMatchObject({ connected: true, sessionId: "s-1" });
    expect(reconnecting()).toBeNull();
  });

  it("leaves no word of reconnecting behind when the shell ends during an attempt", async () => {
    const end = startChatRuntime();
    stop = () => {};
    native.holdConnects = true;
    native.pick!("wss://platform.zalto.chat/ws");
    await vi.advanceTimersByTimeAsync(600);
    end();
    native.held[0].reject("IO error: Connection refused (os error 111)");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reconnecting()).toBeNull();
    expect(connects()).toHaveLength(1);
  });

  it("says it is reconnecting when the first connect fails", async () => {
    native.connectFailures = ["Connection timeout: server did not respond within 15 seconds"];
    stop = startChatRuntime();
    native.pick!("wss://platform.zalto.chat/ws");
    await vi.advanceTimersByTimeAsync(600);
    expect(reconnecting()?.at).toBeGreaterThan(Date.now());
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

describe("the local OpenClaw's key of a login kept from the last run", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["with a local OpenClaw on the platform's model: emptied where the last run wrote it", { localOpenclawInstalled: true, deployModelMode: "default" }, 1],
    ["with no local OpenClaw: left alone", { localOpenclawInstalled: false, localAgentInstalled: false, deployModelMode: "default" }, 0],
    ["with a model of the user's own: left alone", { localOpenclawInstalled: true, deployModelMode: "custom" }, 0],
  ] as const)("at a logout before the server pick, %s", async (_name, fields, writes) => {
    vi.useFakeTimers();
    useAuth.getState().login({ userId: "u7", token: "tok-7" });
    useSettings.setState({ serverUrl: "wss://platform.zalto.chat/ws", mode: "builtin", ...fields });
    native.calls = [];
    const stop = startChatRuntime();
    await vi.advanceTimersByTimeAsync(1_000);
    useAuth.getState().logout();
    await vi.advanceTimersByTimeAsync(0);
    native.pick!("wss://platform.zalto.chat/ws");
    await vi.advanceTimersByTimeAsync(1_000);
    stop();
    const proxy = { provider: "deepseek", model: "", baseUrl: "https://platform.zalto.chat/api/llm-proxy/v1", userId: "u7" };
    expect(native.calls.filter((c) => c.name === "update_local_openclaw_config").map((c) => c.args)).toEqual(
      writes ? [{ ...proxy, apiKey: "" }] : [],
    );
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

describe("the way back from a clear", () => {
  let stop: () => void;
  beforeEach(() => {
    stop = startChatRuntime();
    const id = chatSession.getState().conversationId;
    conversations.replaceMessages(id, [
      { id: "m1", conversationId: id, role: "user", content: "keep me", timestamp: 1 },
      { id: "m2", conversationId: id, role: "assistant", content: "kept", timestamp: 2 },
    ]);
    chatSession.getState().selectConversation();
  });
  afterEach(() => {
    closeView("memory");
    closeView("skills");
    closeView("membership");
    closeView("mySkills");
    stop();
  });

  it("stays open through Ctrl+N in a view, which closes that view", () => {
    openFromSidebar("memory");
    newChat();
    expect(chatSession.getState().clearUndoable).toBe(true);
    expect(chatSession.getState().undoClear()).toBe(true);
    expect(chatSession.getState().messages.map((m) => m.content)).toEqual(["keep me", "kept"]);
  });

  it.each([
    ["a sidebar view", () => openFromSidebar("skills")],
    ["membership", () => openFromSidebar("membership")],
    ["my skills", () => openView("mySkills")],
  ])("closes when %s opens over the emptied chat", (_name, open) => {
    newChat();
    open();
    expect(chatSession.getState().clearUndoable).toBe(false);
    expect(chatSession.getState().undoClear()).toBe(false);
  });
});
