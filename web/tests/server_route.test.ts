import { describe, expect, it, vi } from "vitest";
import { createServerRoute, type ReplyCallbacks } from "../src/stores/server_route";
import { isServerRefusal } from "../src/stores/reconnect";
import { FakeNative, settle } from "./fake_native";

function setup() {
  const native = new FakeNative();
  const route = createServerRoute(native.deps());
  return { native, route, state: () => route.getState() };
}

function recorder() {
  const log: string[] = [];
  const callbacks: ReplyCallbacks = {
    onChunk: (text) => log.push(`chunk:${text}`),
    onDone: (full, skills, attachments) =>
      log.push(`done:${full}|${JSON.stringify(skills ?? null)}|${JSON.stringify(attachments ?? null)}`),
    onError: (text) => log.push(`error:${text}`),
  };
  return { log, callbacks };
}

async function connected() {
  const s = setup();
  await s.state().connect("ws://127.0.0.1:1/ws", "builtin", { authToken: "tok" });
  return s;
}

async function streaming() {
  const s = await connected();
  const r = recorder();
  await s.state().sendMessage("c1", "hi", [], r.callbacks);
  return { ...s, ...r };
}

describe("connect", () => {
  it("passes every optional argument, empty ones as null, with the event channel", async () => {
    const { native, state } = setup();
    const outcome = await state().connect("ws://h/ws", "builtin", { authToken: "tok", apiKey: "", model: "m" });
    expect(outcome).toEqual({ ok: true, sessionId: "session-12345678" });
    const [args] = native.callsOf("connect_server");
    expect(args).toEqual({
      url: "ws://h/ws",
      mode: "builtin",
      authToken: "tok",
      apiKey: null,
      model: "m",
      pelmoUrl: null,
      pelmoToken: null,
      agentUrl: null,
      agentToken: null,
      agentProtocol: null,
      onEvent: native.channels[0],
    });
    expect(JSON.parse(JSON.stringify(args)).onEvent).toBe(`__CHANNEL__:${native.channels[0].id}`);
    expect(state()).toMatchObject({ connected: true, connecting: false, sessionId: "session-12345678", error: null });
    expect(native.traces).toEqual([
      "connect() called, mode=builtin, url=ws://h/ws",
      "connect_server resolved: sessionId=session-12345678",
    ]);
  });

  it("is connecting while the native side works, and keeps the failure's text", async () => {
    const { native, state } = setup();
    native.fail("connect_server", "Connection timeout: server did not respond within 15 seconds");
    const pending = state().connect("ws://h/ws", "builtin");
    expect(state()).toMatchObject({ connecting: true, error: null });
    expect(await pending).toEqual({ ok: false, error: "Connection timeout: server did not respond within 15 seconds" });
    expect(state()).toMatchObject({
      connecting: false,
      connected: false,
      error: "Connection timeout: server did not respond within 15 seconds",
    });
    expect(native.channels[0].closed).toBe(true);
  });

  it("traces a run of identical failures sparsely: never two lines per attempt", async () => {
    const { native, state } = setup();
    native.fail("connect_server", "IO error: Connection refused (os error 111)");
    for (let i = 0; i < 9; i++) await state().connect("ws://h/ws", "builtin");
    expect(native.traces).toEqual([
      "connect() called, mode=builtin, url=ws://h/ws",
      "connect_server FAILED: IO error: Connection refused (os error 111)",
      "connect_server FAILED: IO error: Connection refused (os error 111) (2 attempts in a row)",
      "connect_server FAILED: IO error: Connection refused (os error 111) (4 attempts in a row)",
      "connect_server FAILED: IO error: Connection refused (os error 111) (8 attempts in a row)",
    ]);
    native.traces = [];
    native.fail("connect_server", "Unauthorized");
    await state().connect("ws://h/ws", "builtin");
    native.answer("connect_server", () => ({ session_id: "s2", device_id: "d", skills: [] }));
    await state().connect("ws://h/ws", "builtin");
    await state().connect("ws://h/ws", "builtin");
    expect(native.traces).toEqual([
      "connect_server FAILED: Unauthorized",
      "connect_server resolved: sessionId=s2",
      "connect() called, mode=builtin, url=ws://h/ws",
      "connect_server resolved: sessionId=s2",
    ]);
  });

  it("closes the older channel and listens to the current one only", async () => {
    const { native, state } = await connected();
    const first = native.handlers[0];
    await state().connect("ws://h/ws", "builtin");
    expect(native.channels[0].closed).toBe(true);
    // Even if the native side still used the old channel, its "disconnected" ends nothing.
    first({ type: "disconnected", payload: { reason: "stream_ended" } });
    expect(state().connected).toBe(true);
    native.emit("disconnected", { reason: "server_close" });
    expect(state().connected).toBe(false);
  });

  it("does not use the answer of a connect that a disconnect overtook", async () => {
    const { native, state } = setup();
    let answer!: (v: unknown) => void;
    native.answer("connect_server", () => new Promise((resolve) => (answer = resolve)));
    const pending = state().connect("ws://h/ws", "builtin");
    await state().disconnect();
    answer({ session_id: "late", device_id: "d", skills: [] });
    expect(await pending).toEqual({ ok: false, stale: true });
    expect(state()).toMatchObject({ connected: false, connecting: false, sessionId: null });
  });

  it("fails when the session ends before the native side has answered the connect", async () => {
    const { native, state } = setup();
    let answer!: (v: unknown) => void;
    native.answer("connect_server", () => new Promise((resolve) => (answer = resolve)));
    const pending = state().connect("ws://h/ws", "builtin");
    // The server closed the session at once: its end overtakes the connect's answer.
    native.emit("disconnected", { reason: "stream_ended" });
    answer({ session_id: "dead", device_id: "d", skills: [] });
    const outcome = await pending;
    expect(outcome.ok).toBe(false);
    // A failure that may pass: the retries go on.
    expect(isServerRefusal((outcome as { error: string }).error)).toBe(false);
    expect(state()).toMatchObject({ connected: false, connecting: false, sessionId: null });
    native.answer("connect_server", () => ({ session_id: "live", device_id: "d", skills: [] }));
    await state().connect("ws://h/ws", "builtin");
    expect(state()).toMatchObject({ connected: true, sessionId: "live", error: null });
  });
});

describe("a reply", () => {
  it("hands over each piece and ends once with the full content", async () => {
    const { native, state, log } = await streaming();
    expect(state().streaming).toBe(true);
    native.emit("chat.chunk", { delta: "Hel" });
    native.emit("chat.chunk", { delta: "lo" });
    native.emit("chat.chunk", {}); // no delta: nothing to hand over
    native.emit("chat.done", { fullContent: "Hello!", skillsInvoked: [{ name: "web", output: 1 }, "junk"], attachments: [{ id: "a" }, 3] });
    native.emit("chat.done", { fullContent: "again" });
    native.emit("chat.chunk", { delta: "late" });
    expect(log).toEqual([
      "chunk:Hel",
      "chunk:lo",
      'done:Hello!|[{"name":"web","output":1}]|[{"id":"a"}]',
    ]);
    expect(state().streaming).toBe(false);
  });

  it.each([
    ["missing", {}],
    ["empty", { fullContent: "" }],
    ["not text", { fullContent: 42 }],
  ])("with a %s fullContent ends with no full text: the pieces are the reply", async (_name, done) => {
    const { native, log } = await streaming();
    native.emit("chat.chunk", { delta: "ab" });
    native.emit("chat.chunk", { delta: 7 });
    native.emit("chat.chunk", { delta: "c" });
    native.emit("chat.done", done);
    expect(log).toEqual(["chunk:ab", "chunk:c", "done:|null|null"]);
  });

  it.each([
    ["an error event", "error", { message: "boom", code: "X" }, "error:boom", { error: "boom" }],
    ["an error without a message", "error", null, "error:Unknown error", { error: "Unknown error" }],
    ["a used-up quota", "error", { message: "额度已用完", code: "RATE_LIMITED" }, "error:额度已用完",
      { error: null, quotaError: { message: "额度已用完", code: "RATE_LIMITED" } }],
    ["a lost connection", "disconnected", { reason: "stream_ended" }, "error:Disconnected from the server (stream_ended)",
      { connected: false, connecting: false, sessionId: null, error: null }],
  ])("ends once on %s", async (_name, type, payload, last, after) => {
    const { native, state, log } = await streaming();
    native.emit("chat.chunk", { delta: "partial" });
    native.emit(type, payload);
    native.emit("chat.done", { fullContent: "late" });
    native.emit("chat.chunk", { delta: "late" });
    expect(log).toEqual(["chunk:partial", last]);
    expect(state()).toMatchObject({ streaming: false, ...after });
  });

  it("leaves the reply and the status alone on a vault error, which goes to its listener", async () => {
    const { native, state, log } = await streaming();
    const vault = vi.fn();
    state().setOnVaultError(vault);
    native.emit("error", { message: "密码错误", code: "VAULT_WRONG_PASSWORD" });
    expect(vault).toHaveBeenCalledWith("密码错误");
    expect(state()).toMatchObject({ streaming: true, error: null });
    native.emit("chat.done", { fullContent: "ok" });
    expect(log).toEqual(["done:ok|null|null"]);
  });

  it("is detached by a stop: a late chunk or done adds nothing", async () => {
    const { native, state, log } = await streaming();
    native.emit("chat.chunk", { delta: "part" });
    await state().stopGeneration();
    expect(native.callsOf("stop_generation")).toHaveLength(1);
    native.emit("chat.chunk", { delta: " more" });
    native.emit("chat.done", { fullContent: "part more" });
    expect(log).toEqual(["chunk:part"]);
    expect(state().streaming).toBe(false);
  });

  it("stays busy after a stop until the native side answers it, so no new reply can take the stopped one's queued pieces", async () => {
    const { native, state, log } = await streaming();
    let answerStop: (value: unknown) => void = () => {};
    native.answer("stop_generation", () => new Promise((resolve) => (answerStop = resolve)));
    const stopping = state().stopGeneration();
    // Pieces the native side passed on before its answer come first; the input waits for them.
    native.emit("chat.chunk", { delta: " queued" });
    expect(state().streaming).toBe(true);
    answerStop(null);
    await stopping;
    expect(state().streaming).toBe(false);
    expect(log).toEqual([]);
  });

  it("ends with the command's error when it cannot be sent", async () => {
    const { native, state } = await connected();
    native.fail("send_message", "Not connected");
    const { log, callbacks } = recorder();
    await state().sendMessage("c1", "hi", [{ role: "user", content: "x" }], callbacks, {
      attachments: [{ id: "f1", type: "file", url: "/u/f1", name: "a.txt", size: 3, mimeType: "text/plain", extra: 1 }],
    });
    expect(log).toEqual(["error:Not connected"]);
    expect(state()).toMatchObject({ streaming: false, error: "Not connected" });
    expect(native.callsOf("send_message")[0]).toEqual({
      conversationId: "c1",
      content: "hi",
      history: [{ role: "user", content: "x" }],
      model: null,
      compareMode: false,
      attachments: [{ id: "f1", url: "/u/f1", name: "a.txt", size: 3, mimeType: "text/plain", type: "file" }],
    });
  });

  it("is ended by disconnect(), which is not told by any event", async () => {
    const { native, state, log } = await streaming();
    await state().disconnect();
    expect(log).toEqual(["error:Disconnected from the server"]);
    expect(state()).toMatchObject({ streaming: false, connected: false, sessionId: null });
    expect(native.callsOf("disconnect_server")).toHaveLength(1);
    expect(native.traces).toContain("disconnect() called");
  });
});

describe("events", () => {
  it("survives malformed and unknown events", async () => {
    const { native, state } = await connected();
    const before = state();
    for (const raw of [null, "text", 5, [], {}, { type: 7 }, { type: "subscription.nope" }, { type: "skill.result" }]) {
      native.emitRaw(raw);
    }
    // Nothing changed, so the record kept its identity.
    expect(state()).toBe(before);
  });

  it("reads each payload field only when it has its type", async () => {
    const { native, state } = await connected();
    const push = vi.fn();
    const request = vi.fn();
    const unlocked = vi.fn();
    const locked = vi.fn();
    const config = vi.fn();
    state().setOnPush(push);
    state().setOnVaultPasswordRequest(request);
    state().setOnVaultUnlocked(unlocked);
    state().setOnVaultLocked(locked);
    state().setOnSkillConfig(config);
    native.emit("skill.start", { description: 5 });
    expect(state().activeSkill).toEqual({ name: "unknown", description: "" });
    native.emit("skill.start", { skillName: "search", description: "Searching" });
    expect(state().activeSkill).toEqual({ name: "search", description: "Searching" });
    native.emit("skill.result", {});
    expect(state().activeSkill).toBeNull();
    native.emit("push.message", { content: "" });
    native.emit("push.message", { content: "hi", source: "calendar" });
    native.emit("push.message", "not an object");
    expect(push.mock.calls).toEqual([["", "system"], ["hi", "calendar"], ["", "system"]]);
    native.emit("vault.password.request", { isFirstTime: 1 });
    native.emit("vault.password.request", null);
    expect(request.mock.calls).toEqual([[true], [false]]);
    native.emit("vault.unlocked", { message: ["x"] });
    expect(unlocked).toHaveBeenCalledWith("");
    native.emit("vault.locked");
    expect(locked).toHaveBeenCalledTimes(1);
    native.emit("skill.config.response", { skillName: "s", fields: [] });
    expect(config).toHaveBeenCalledWith({ skillName: "s", fields: [] });
    native.emit("skill.list.response", { skills: "many" });
    expect(native.traces).toEqual(expect.arrayContaining([
      "push.message: source=system, len=0",
      "push.message: source=calendar, len=2",
      "vault.password.request: isFirstTime=true",
      "vault.unlocked",
      "vault.locked",
      "skill.list.response: count=0",
    ]));
    // An emptied slot is a no-op; the trace is written all the same.
    state().setOnPush(null);
    native.emit("push.message", { content: "again" });
    expect(push).toHaveBeenCalledTimes(3);
  });

  it("takes a megabyte in one chunk", async () => {
    const { native, log } = await streaming();
    const big = "x".repeat(1 << 20);
    native.emit("chat.chunk", { delta: big });
    native.emit("chat.done", {});
    expect(log).toEqual([`chunk:${big}`, "done:|null|null"]);
  });

  it("traces an error without a message with the word Unknown, and a disconnect without a reason empty", async () => {
    const { native } = await connected();
    native.emit("error", {});
    native.emit("disconnected", {});
    expect(native.traces.slice(-2)).toEqual(["channel error: Unknown", "channel disconnected: "]);
  });
});

describe("requests", () => {
  it("sends the vault password with an empty confirmation as null", async () => {
    const { native, state } = await connected();
    await state().sendVaultPassword("1234", "", false);
    await state().sendVaultPassword("1234", "1234", true);
    expect(native.callsOf("send_vault_password")).toEqual([
      { password: "1234", confirmPassword: null, isSetup: false },
      { password: "1234", confirmPassword: "1234", isSetup: true },
    ]);
  });

  it("uninstalls for builtin unless told, and hands failures to the caller", async () => {
    const { native, state } = await connected();
    await state().uninstallSkill("a");
    await state().uninstallSkill("b", "openclaw");
    expect(native.callsOf("uninstall_skill")).toEqual([
      { name: "a", agentType: "builtin" },
      { name: "b", agentType: "openclaw" },
    ]);
    native.fail("uninstall_skill", "Not connected");
    await expect(state().uninstallSkill("c")).rejects.toBe("Not connected");
  });

  it("ends the quota error on request", async () => {
    const { native, state } = await streaming();
    native.emit("error", { message: "used up", code: "RATE_LIMITED" });
    state().clearQuotaError();
    expect(state().quotaError).toBeNull();
    await settle();
  });
});
