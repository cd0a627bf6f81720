// Logging in and out through the shell, its machinery started for real with
// the native side and the server pick replaced: when the login goes out, and
// what of the last user stays.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryStorage } from "../src/lib/storage";

const native = vi.hoisted(() => ({
  /** Every native call in order, and "<pick answered>" where a server pick answered. */
  calls: [] as Array<{ name: string; args: unknown }>,
  picks: [] as Array<(url: string) => void>,
  /** The event channel of the last connect. */
  channel: null as null | { onmessage: (message: unknown) => void },
  sessions: 0,
}));

vi.mock("../src/native/commands", async (original) => ({
  ...(await original<typeof import("../src/native/commands")>()),
  call: (name: string, args?: unknown) => {
    native.calls.push({ name, args });
    if (name === "connect_server") {
      native.channel = (args as { onEvent: { onmessage: (message: unknown) => void } }).onEvent;
      native.sessions += 1;
      return Promise.resolve({ session_id: `s-${native.sessions}`, device_id: "desktop-1", skills: [] });
    }
    if (name.startsWith("check_local_")) return Promise.resolve(true);
    if (name === "http_fetch") return Promise.resolve("{}");
    return Promise.resolve(null);
  },
}));

vi.mock("../src/platform_api/server_select", () => ({
  selectServer: () =>
    new Promise<string>((resolve) =>
      native.picks.push((url) => {
        native.calls.push({ name: "<pick answered>", args: url });
        resolve(url);
      }),
    ),
}));

const { chatSession, serverRoute, startChatRuntime } = await import("../src/shell/chat_runtime");
const { enter, logOut } = await import("../src/shell/account");
const { serverPick } = await import("../src/shell/server_pick");
const { trialBanner } = await import("../src/shell/TrialBanner");
const { openViews, shownView } = await import("../src/shell/views");
const { openView } = openViews.getState();
const { useAuth } = await import("../src/stores/auth");
const { useChangelog } = await import("../src/stores/changelog");
const { currentSettingsKey, useSettings } = await import("../src/stores/settings");
const { pageStorage } = await import("../src/lib/storage");
const { conversations } = await import("../src/stores/startup");
const { messagesKey } = await import("../src/stores/conversation_storage");

const PICKED = "wss://platform.zalto.chat/ws";
const PROXY = "https://platform.zalto.chat/api/llm-proxy/v1";

/** Answers the server pick asked for last. */
function answerPick(url = PICKED) {
  const pick = native.picks.pop();
  if (!pick) throw new Error("no server pick is waiting");
  pick(url);
}

const callsOf = (name: string) => native.calls.filter((c) => c.name === name);
/** The native calls that carry `token` anywhere in their arguments, by their place in the order. */
const carrying = (token: string) =>
  native.calls.flatMap((c, at) => (JSON.stringify(c.args ?? null).includes(token) ? [at] : []));
const lastPickAt = () => native.calls.map((c) => c.name).lastIndexOf("<pick answered>");
const emit = (type: string, payload: unknown) => native.channel!.onmessage({ type, payload });

function account(userId: string, token: string) {
  return { userId, token, phone: "13800000000" };
}

let stop: (() => void) | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  native.calls = [];
  native.picks = [];
  native.channel = null;
  if (useAuth.getState().isLoggedIn) useAuth.getState().logout();
  const items = pageStorage();
  while (items.length > 0) items.removeItem(items.key(0)!);
  useSettings.setState({ serverUrl: "ws://platform.zalto.chat:3100/ws", mode: "builtin" });
});

afterEach(() => {
  stop?.();
  stop = null;
  vi.useRealTimers();
});

/** The shell started logged out, its start-up pick answered, connected. */
async function started() {
  stop = startChatRuntime();
  answerPick();
  await vi.advanceTimersByTimeAsync(1_000);
  expect(serverRoute.getState().connected).toBe(true);
}

describe("a login", () => {
  it("picks the server before its token goes anywhere, on the user's own copy migrated", async () => {
    await started();
    // An older release's copy of this user: a plain address and a retired mode.
    pageStorage().setItem(
      "quorvik-settings-u1",
      JSON.stringify({
        state: { mode: "desktop", serverUrl: "ws://platform.zalto.chat:3100/ws", localOpenclawInstalled: true, deployModelMode: "default" },
        version: 10,
      }),
    );
    const entered = enter(account("u1", "tok-1"));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(useAuth.getState().isLoggedIn).toBe(false);
    expect(carrying("tok-1")).toEqual([]);

    answerPick();
    await entered;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(useAuth.getState()).toMatchObject({ isLoggedIn: true, userId: "u1" });
    expect(currentSettingsKey()).toBe("quorvik-settings-u1");
    expect(JSON.parse(pageStorage().getItem("quorvik-settings-u1")!)).toMatchObject({
      version: 11,
      state: { mode: "builtin", builtinSubMode: "byok", serverUrl: PICKED },
    });
    const tokenCalls = carrying("tok-1");
    expect(tokenCalls.length).toBeGreaterThan(0);
    expect(Math.min(...tokenCalls)).toBeGreaterThan(lastPickAt());
    expect(callsOf("connect_server").at(-1)!.args).toMatchObject({ url: PICKED, mode: "builtin", authToken: "tok-1" });
    expect(callsOf("update_local_openclaw_config").at(-1)!.args).toMatchObject({ apiKey: "tok-1", baseUrl: PROXY, userId: "u1" });
  });

  it("from the settings stops the last local OpenClaw first and looks for this user's", async () => {
    await started();
    const entered = enter(account("u7", "tok-7"), { localOpenclaw: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf("stop_local_openclaw")).toHaveLength(1);
    answerPick();
    await entered;
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf("check_local_openclaw_installed").at(-1)!.args).toEqual({ userId: "u7" });
    expect(useSettings.getState()).toMatchObject({ localOpenclawInstalled: true, localAgentInstalled: true });
  });
});

describe("the settings handed over at a login or logout", () => {
  const copyWith = (apiKey: string) => JSON.stringify({ state: { apiKey, serverUrl: "ws://platform.zalto.chat:3100/ws" }, version: 11 });

  async function logIn(userId: string, token: string) {
    const entered = enter(account(userId, token));
    await vi.advanceTimersByTimeAsync(0);
    answerPick();
    await entered;
  }

  const settingsNow = () => ({ key: currentSettingsKey(), serverUrl: useSettings.getState().serverUrl, apiKey: useSettings.getState().apiKey });
  const u1 = { key: "quorvik-settings-u1", serverUrl: PICKED, apiKey: "key-u1" };

  it.each([
    ["a first login", async () => {}, () => logIn("u1", "tok-1"), "u1", u1],
    ["a login as the same user", () => logIn("u1", "tok-1"), () => logIn("u1", "tok-1b"), "u1", u1],
    ["another user's login", () => logIn("u1", "tok-1"), () => logIn("u2", "tok-2"), "u2", { key: "quorvik-settings-u2", serverUrl: PICKED, apiKey: "key-u2" }],
    ["a logout", () => logIn("u1", "tok-1"), async () => logOut(), "", { key: "quorvik-settings", serverUrl: PICKED, apiKey: "" }],
  ] as const)("%s moves the settings once, and a login shows only with its user's own on the picked server", async (_name, before, act, userId, after) => {
    await started();
    pageStorage().setItem("quorvik-settings-u1", copyWith("key-u1"));
    pageStorage().setItem("quorvik-settings-u2", copyWith("key-u2"));
    await before();
    const switches: string[] = [];
    const original = useSettings.getState().switchUser;
    useSettings.setState({
      switchUser: (id: string) => {
        switches.push(id);
        original(id);
      },
    });
    // What everything that follows the login finds beside it, the moment it arrives.
    const seen: unknown[] = [];
    const off = useAuth.subscribe((state, previous) => {
      if (state.isLoggedIn && state.authToken !== previous.authToken) seen.push({ userId: state.userId, ...settingsNow() });
    });
    try {
      await act();
    } finally {
      off();
      useSettings.setState({ switchUser: original });
    }
    expect(switches).toEqual([userId]);
    expect(seen).toEqual(userId ? [{ userId, ...after }] : []);
    expect(settingsNow()).toEqual(after);
  });
});

describe("a start with a stored login", () => {
  it("sends nothing that carries the token before the pick, and writes the local OpenClaw's key after it", async () => {
    useAuth.getState().login(account("u2", "tok-2"));
    useSettings.setState({ serverUrl: "ws://platform.zalto.chat:3100/ws", localOpenclawInstalled: true, deployModelMode: "default" });
    native.calls = [];
    stop = startChatRuntime();
    expect(serverPick.getState().picked).toBe(false);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(carrying("tok-2")).toEqual([]);

    answerPick();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(serverPick.getState().picked).toBe(true);
    expect(Math.min(...carrying("tok-2"))).toBeGreaterThan(lastPickAt());
    expect(callsOf("update_local_openclaw_config").map((c) => c.args)).toEqual([
      { provider: "deepseek", apiKey: "tok-2", model: "", baseUrl: PROXY, userId: "u2" },
    ]);
    expect(callsOf("connect_server").at(-1)!.args).toMatchObject({ url: PICKED, authToken: "tok-2" });
    const hosted = callsOf("http_fetch").find((c) => String((c.args as { url: string }).url).endsWith("/hosted/status"));
    expect(hosted?.args).toMatchObject({ url: "https://platform.zalto.chat/hosted/status", authToken: "tok-2" });
  });
});

describe("what the last user leaves", () => {
  // Each is set while the first user is logged in.
  const state = [
    ["the trial banner", () => trialBanner.setState({ kind: "granted" }), () => trialBanner.getState().kind, null],
    [
      "the changelog's red dot and notice",
      () => useChangelog.setState({ hasUnseen: true, pendingPost: { version: "9.9.9" } as never }),
      () => [useChangelog.getState().hasUnseen, useChangelog.getState().pendingPost],
      [false, null],
    ],
    ["the quota state", () => emit("error", { message: "今日额度已用完", code: "RATE_LIMITED" }), () => serverRoute.getState().quotaError, null],
    ["vault mode", () => emit("vault.unlocked", { message: "秘洞已开启" }), () => chatSession.getState().vaultMode, false],
    ["an open password request", () => emit("vault.password.request", { isFirstTime: true }), () => chatSession.getState().vaultDialogOpen, false],
    ["the quoted text", () => chatSession.getState().quote("a line of the last user"), () => chatSession.getState().quotedText, null],
    [
      "the personalization switch",
      () => useSettings.getState().setPersonalizationEnabled(false),
      () => useSettings.getState().personalizationEnabled,
      true,
    ],
  ] as const;

  const leaving = [
    ["a logout", async () => logOut()],
    [
      "another user's login",
      async () => {
        // Only the settings panel offers a login next to a logged-in user's state.
        const entered = enter(account("u4", "tok-4"));
        await vi.advanceTimersByTimeAsync(0);
        answerPick();
        await entered;
      },
    ],
  ] as const;

  it("closes every view at a logout, the settings where it happened too", async () => {
    await started();
    const entered = enter(account("u5", "tok-5"));
    await vi.advanceTimersByTimeAsync(0);
    answerPick();
    await entered;
    openView("membership");
    openView("settings");
    logOut();
    expect(shownView(openViews.getState().open)).toBe(null);
  });

  it.each(leaving.flatMap(([how, leave]) => state.map(([what, set, read, cleared]) => [what, how, set, read, cleared, leave] as const)))(
    "drops %s at %s",
    async (_what, _how, set, read, cleared, leave) => {
      await started();
      const entered = enter(account("u3", "tok-3"));
      await vi.advanceTimersByTimeAsync(0);
      answerPick();
      await entered;
      await vi.advanceTimersByTimeAsync(1_000);
      set();
      expect(read()).not.toEqual(cleared);
      await leave();
      expect(read()).toEqual(cleared);
    },
  );
});

describe("vault mode", () => {
  it("ends with a new session, which reports its own", async () => {
    await started();
    const sessions = native.sessions;
    emit("vault.unlocked", { message: "秘洞已开启" });
    expect(chatSession.getState().vaultMode).toBe(true);
    emit("disconnected", { reason: "lost" });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(native.sessions).toBe(sessions + 1);
    expect(chatSession.getState().vaultMode).toBe(false);
    // The new session may report it open.
    emit("vault.unlocked", { message: "" });
    expect(chatSession.getState().vaultMode).toBe(true);
  });
});

describe("the platform's memory of a reply cut off by a login change", () => {
  afterEach(() => {
    (pageStorage() as MemoryStorage).quota = null;
    vi.unstubAllGlobals();
  });

  // A's reply is streaming into a long conversation when the page's storage
  // fills: storing its cut-off text cuts the conversation's oldest messages,
  // which go to the platform's memory of the login they belong to or nowhere.
  it.each([
    ["another user's login", "nowhere"],
    ["a logout", "nowhere"],
    ["a lost connection, the login unchanged", "tok-A"],
  ] as const)("at %s go %s", async (how, where) => {
    const posts: string[] = [];
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      if (String(url).endsWith("/memory/extract")) posts.push((init.headers as Record<string, string>).Authorization);
      return new Response("{}");
    });
    await started();
    const entered = enter(account("uA", "tok-A"));
    await vi.advanceTimersByTimeAsync(0);
    answerPick();
    await entered;
    await vi.advanceTimersByTimeAsync(1_000);
    const id = chatSession.getState().conversationId;
    const items = pageStorage() as MemoryStorage;
    items.setItem(
      messagesKey(id),
      JSON.stringify(Array.from({ length: 300 }, (_, i) => ({ id: `m${i}`, conversationId: id, role: "user", content: `old ${i} `.repeat(10), timestamp: i }))),
    );
    chatSession.getState().send("A question");
    await vi.advanceTimersByTimeAsync(0);
    emit("chat.chunk", { delta: "A partial ".repeat(300) });
    let used = 0;
    for (let i = 0; i < items.length; i++) used += items.key(i)!.length + items.getItem(items.key(i)!)!.length;
    // Room for the next login's settings, not for the cut-off text.
    items.quota = used + 2_000;

    if (how === "a logout") logOut();
    else if (how === "another user's login") {
      const next = enter(account("uB", "tok-B"));
      await vi.advanceTimersByTimeAsync(0);
      answerPick();
      await next;
    } else await serverRoute.getState().disconnect();
    await vi.advanceTimersByTimeAsync(1_000);

    const stored = conversations.messagesOf(id);
    expect(stored).toHaveLength(200);
    expect(stored.filter((m) => m.cutOff)).toHaveLength(1);
    expect(posts).toEqual(where === "nowhere" ? [] : [`Bearer ${where}`]);
  });
});
