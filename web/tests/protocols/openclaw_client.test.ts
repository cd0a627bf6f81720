import { createPublicKey, verify } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../../src/lib/storage";
import { base64UrlDecode } from "../../src/protocols/device_identity";
import { toWebSocketUrl } from "../../src/protocols/gateway_protocol";
import { MAX_PUSH_RUNS, OpenClawDirectClient, PAIRING_TEXT } from "../../src/protocols/openclaw_client";
import { settle, socketFactory, TIMERS, until, type FakeSocket, type Frame } from "./fake_socket";

function verifies(publicKeyB64: string, text: string, signatureB64: string): boolean {
  const x = Buffer.from(base64UrlDecode(publicKeyB64)).toString("base64url");
  const key = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x }, format: "jwk" });
  return verify(null, Buffer.from(text, "utf8"), key, Buffer.from(base64UrlDecode(signatureB64)));
}

function setUp(token = "tok", options: { replyIdleTimeoutMs?: number } = {}) {
  const factory = socketFactory();
  const storage = new MemoryStorage();
  const client = new OpenClawDirectClient("http://gw.test:18789/", token, {
    createSocket: factory.create,
    storage: () => storage,
    ...options,
  });
  const changes: boolean[] = [];
  const pairing: string[] = [];
  client.onConnectionChange = (c) => changes.push(c);
  client.onPairingError = (t) => pairing.push(t);
  return { client, factory, storage, changes, pairing };
}

/** Plays the gateway's side of a handshake on the newest socket; answers `answer` to "connect". */
async function handshake(
  factory: ReturnType<typeof socketFactory>,
  answer: Record<string, unknown> = { ok: true, payload: { type: "hello-ok" } },
  nonce: string | null = "n-1",
): Promise<{ socket: FakeSocket; connect: Frame }> {
  await until(() => factory.sockets.length > 0, "a socket");
  const socket = factory.last();
  socket.open();
  socket.receive({ type: "event", event: "connect.challenge", payload: nonce === null ? {} : { nonce, ts: 1 } });
  await until(() => socket.requests("connect").length === 1, "the connect request");
  const connect = socket.lastRequest("connect");
  socket.receive({ type: "res", id: connect.id, ...answer });
  return { socket, connect };
}

async function connected(token = "tok", options: { replyIdleTimeoutMs?: number } = {}) {
  const t = setUp(token, options);
  const done = t.client.ensureConnected();
  const { socket } = await handshake(t.factory);
  await done;
  return { ...t, socket };
}

function chatEvent(socket: FakeSocket, sessionKey: string, state: string, extra: Record<string, unknown> = {}) {
  socket.receive({ type: "event", event: "chat", payload: { sessionKey, state, runId: "r1", ...extra } });
}
function delta(socket: FakeSocket, sessionKey: string, piece: string) {
  socket.receive({ type: "event", event: "agent", payload: { sessionKey, stream: "assistant", data: { delta: piece } } });
}
function recorder() {
  const calls: string[] = [];
  return {
    calls,
    callbacks: {
      onChunk: (p: string) => calls.push(`chunk:${p}`),
      onDone: (t: string) => calls.push(`done:${t}`),
      onError: (t: string) => calls.push(`error:${t}`),
      onReset: () => calls.push("reset"),
    },
  };
}

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("gateway address", () => {
  it.each([
    ["https://gw.example.com//", "wss://gw.example.com"],
    ["http://localhost:18789/", "ws://localhost:18789"],
    ["ws://localhost:18789", "ws://localhost:18789"],
    ["wss://gw.example.com/path", "wss://gw.example.com/path"],
  ])("%s -> %s", (given, expected) => {
    expect(toWebSocketUrl(given)).toBe(expected);
    expect(new OpenClawDirectClient(given, "").wsUrl).toBe(expected);
  });
});

describe("handshake", () => {
  it("answers the challenge with the token and a device proof that signs the token and nonce", async () => {
    const { client, factory, storage, changes } = setUp("secret-token");
    const done = client.ensureConnected();
    const { connect } = await handshake(factory);
    await done;
    expect(client.isConnected).toBe(true);
    expect(changes).toEqual([true]);
    const p = connect.params;
    expect(p).toMatchObject({
      minProtocol: 3,
      maxProtocol: 3,
      role: "operator",
      scopes: ["operator.admin", "operator.write"],
      auth: { token: "secret-token" },
      client: { id: "gateway-client", platform: "desktop", mode: "backend", version: "0.1.0" },
    });
    const stored = JSON.parse(storage.getItem("device-identity-v1")!);
    expect(p.device.publicKey).toBe(stored.publicKeyRaw);
    expect(p.device.id).toMatch(/^[0-9a-f]{64}$/);
    expect(p.device.nonce).toBe("n-1");
    expect(p.device.signature).toHaveLength(86);
    const text = `v2|${p.device.id}|gateway-client|backend|operator|operator.admin,operator.write|${p.device.signedAt}|secret-token|n-1`;
    expect(verifies(p.device.publicKey, text, p.device.signature)).toBe(true);
  });

  it("without a nonce signs the v1 text and leaves the nonce out", async () => {
    const { client, factory } = setUp("");
    const done = client.ensureConnected();
    const { connect } = await handshake(factory, undefined, null);
    await done;
    const d = connect.params.device;
    expect(connect.params.auth).toEqual({});
    expect(d).not.toHaveProperty("nonce");
    const text = `v1|${d.id}|gateway-client|backend|operator|operator.admin,operator.write|${d.signedAt}|`;
    expect(verifies(d.publicKey, text, d.signature)).toBe(true);
  });

  it("completes only on the connect request's own id", async () => {
    const { client, factory } = setUp();
    let finished = false;
    const done = client.ensureConnected().then(() => (finished = true));
    await until(() => factory.sockets.length === 1);
    const socket = factory.last();
    socket.open();
    socket.receive({ type: "event", event: "connect.challenge", payload: { nonce: "n" } });
    await until(() => socket.requests("connect").length === 1);
    socket.receive({ type: "res", id: "someone-else", ok: true, payload: {} });
    await until(() => true);
    expect(finished).toBe(false);
    expect(client.isConnected).toBe(false);
    socket.receive({ type: "res", id: socket.lastRequest("connect").id, ok: true, payload: {} });
    await done;
    expect(client.isConnected).toBe(true);
  });

  it("concurrent callers share one connect and one identity", async () => {
    const { client, factory } = setUp();
    const a = client.ensureConnected();
    const b = client.ensureConnected();
    await handshake(factory);
    await Promise.all([a, b]);
    expect(factory.sockets).toHaveLength(1);
  });

  it("NOT_PAIRED: the pairing text, and no new attempt for at least 30 s", async () => {
    vi.useFakeTimers(TIMERS);
    const { client, factory, pairing } = setUp();
    const done = client.ensureConnected().catch((e: Error) => e.message);
    const { socket } = await handshake(factory, {
      ok: false,
      error: { code: "NOT_PAIRED", message: "pairing required", details: { requestId: "r" } },
    });
    expect(await done).toBe(PAIRING_TEXT);
    expect(pairing).toEqual([PAIRING_TEXT]);
    socket.closed(1008);
    await vi.advanceTimersByTimeAsync(29_000);
    expect(factory.sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1_500);
    await until(() => factory.sockets.length === 2, "the reconnect");
  });

  it("a refusal fails with the gateway's message, or the default text", async () => {
    const first = setUp();
    const a = first.client.ensureConnected().catch((e: Error) => e.message);
    await handshake(first.factory, { ok: false, error: { message: "origin not allowed" } });
    expect(await a).toBe("origin not allowed");
    const second = setUp();
    const b = second.client.ensureConnected().catch((e: Error) => e.message);
    await handshake(second.factory, { ok: false });
    expect(await b).toBe("Gateway connect failed");
  });

  it("a gateway that never sends the challenge times out after 15 s, then reconnects with back-off", async () => {
    vi.useFakeTimers(TIMERS);
    const { client, factory } = setUp();
    const done = client.ensureConnected().catch((e: Error) => e.message);
    await until(() => factory.sockets.length === 1);
    factory.last().open();
    factory.last().receive("not json {");
    factory.last().receive({ type: "mystery" });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(await done).toBe("Gateway connection timeout");
    expect(factory.last().closedByClient).toBe(true);
    await vi.advanceTimersByTimeAsync(5_000);
    await until(() => factory.sockets.length === 2, "the first reconnect after 5 s");
    factory.last().closed();
    await vi.advanceTimersByTimeAsync(9_000);
    expect(factory.sockets).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1_000);
    await until(() => factory.sockets.length === 3, "the second reconnect after 10 s");
  });

  it("an old socket's close neither touches nor reconnects a newer connection", async () => {
    vi.useFakeTimers(TIMERS);
    const { client, factory, changes } = setUp();
    const first = client.ensureConnected().catch((e: Error) => e.message);
    await until(() => factory.sockets.length === 1);
    const old = factory.last();
    old.error();
    expect(await first).toBe("Gateway connection error");
    // The caller tries again at once, before the old socket's close arrives.
    const second = client.ensureConnected();
    const { socket } = await handshake(factory);
    await second;
    old.closed();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(client.isConnected).toBe(true);
    expect(changes).toEqual([true]);
    expect(factory.sockets).toHaveLength(2);
    expect(socket.closedByClient).toBe(false);
  });

  it("disconnect rejects pending requests and no reconnect follows", async () => {
    vi.useFakeTimers(TIMERS);
    const { client, factory, changes } = await connected();
    const skills = client.listSkills();
    await until(() => factory.last().requests("skills.status").length === 1);
    client.disconnect();
    expect(await skills).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith("[OpenClaw Direct] listSkills failed:", "Client disconnected");
    factory.last().closed();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(factory.sockets).toHaveLength(1);
    expect(changes).toEqual([true, false]);
  });
});

describe("sendChat", () => {
  it("streams pieces of agent:main:<key> and ends once on final", async () => {
    const { client, socket } = await connected();
    client.sessionKey = "quorvik-u1";
    const r = recorder();
    const reply = client.sendChat("hi", r.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    const send = socket.lastRequest("chat.send");
    expect(send.params).toMatchObject({ sessionKey: "quorvik-u1", message: "hi", timeoutMs: 120000 });
    expect(send.params.idempotencyKey).toMatch(/^[0-9a-f-]{36}$/);
    socket.receive({ type: "res", id: send.id, ok: true, payload: { runId: "r1" } });
    delta(socket, "agent:main:quorvik-u1", "Hel");
    delta(socket, "agent:main:someone-else", "x");
    socket.receive({ event: "agent", payload: { sessionKey: "agent:main:quorvik-u1", stream: "lifecycle", data: {} } });
    delta(socket, "agent:main:quorvik-u1", "lo");
    chatEvent(socket, "agent:main:quorvik-u1", "delta");
    chatEvent(socket, "agent:main:quorvik-u1", "final");
    chatEvent(socket, "agent:main:quorvik-u1", "final");
    await reply;
    expect(r.calls).toEqual(["chunk:Hel", "chunk:lo", "done:Hello"]);
  });

  it.each([
    ["capitals in the key", "quorvik-UserAB", "agent:main:quorvik-userab"],
    ["the bare key in lower case", "Quorvik-U2", "quorvik-u2"],
  ])("%s: the gateway names the session in lower case and the reply still streams", async (_, key, named) => {
    const { client, socket } = await connected();
    client.sessionKey = key;
    const r = recorder();
    const reply = client.sendChat("hi", r.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    delta(socket, named, "Hi there");
    chatEvent(socket, named, "final");
    await reply;
    expect(r.calls).toEqual(["chunk:Hi there", "done:Hi there"]);
  });

  it("an answer given only in the final message (a command's answer) is the reply", async () => {
    const { client, socket } = await connected();
    const r = recorder();
    const reply = client.sendChat("/status", r.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    const message = { role: "assistant", content: [{ type: "text", text: "Model: x" }, { type: "text", text: " · up 1m" }] };
    chatEvent(socket, "agent:main:quorvik-session", "final", { message });
    await reply;
    expect(r.calls).toEqual(["chunk:Model: x · up 1m", "done:Model: x · up 1m"]);

    // Streamed pieces stay the reply: the final message does not add to them.
    const s = recorder();
    const streamed = client.sendChat("again", s.callbacks);
    await until(() => socket.requests("chat.send").length === 2);
    delta(socket, "agent:main:quorvik-session", "Model: x");
    chatEvent(socket, "agent:main:quorvik-session", "final", { message });
    await streamed;
    expect(s.calls).toEqual(["chunk:Model: x", "done:Model: x"]);
  });

  it("puts one line block per attachment before the text", async () => {
    const { client, socket } = await connected();
    const reply = client.sendChat("look", recorder().callbacks, {
      attachments: [
        { name: "a.png", size: 2048, mimeType: "image/png", url: "https://f/a.png" },
        { name: "b.pdf", size: 1536, mimeType: "application/pdf", url: "https://f/b.pdf" },
      ],
    });
    await until(() => socket.requests("chat.send").length === 1);
    expect(socket.lastRequest("chat.send").params.message).toBe(
      "[用户发送了图片: a.png (2.0KB)]\nhttps://f/a.png\n[用户发送了文件: b.pdf (1.5KB, application/pdf)]\nhttps://f/b.pdf\n\nlook",
    );
    chatEvent(socket, "quorvik-session", "aborted");
    await reply;
  });

  it.each([
    ["error with a message", { state: "error", errorMessage: "model down" }, "error:model down"],
    ["error without one", { state: "error" }, "error:Chat error"],
  ])("%s ends with onError", async (_name, event, expected) => {
    const { client, socket } = await connected();
    const r = recorder();
    const reply = client.sendChat("q", r.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    const { state, ...rest } = event as { state: string };
    chatEvent(socket, "quorvik-session", state, rest);
    await reply;
    expect(r.calls).toEqual([expected]);
  });

  it("a refused chat.send ends the reply with its error", async () => {
    const { client, socket } = await connected();
    const r = recorder();
    const reply = client.sendChat("q", r.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    socket.receive({ type: "res", id: socket.lastRequest("chat.send").id, ok: false, error: { message: "missing scope: operator.write" } });
    await reply;
    expect(r.calls).toEqual(["error:missing scope: operator.write"]);
  });

  it("abort sends chat.abort and ends with the text so far", async () => {
    const { client, socket } = await connected();
    const r = recorder();
    const controller = new AbortController();
    const reply = client.sendChat("q", r.callbacks, { signal: controller.signal });
    await until(() => socket.requests("chat.send").length === 1);
    delta(socket, "quorvik-session", "part");
    await until(() => r.calls.length === 1);
    controller.abort();
    await reply;
    expect(r.calls).toEqual(["chunk:part", "done:part"]);
    expect(socket.lastRequest("chat.abort").params).toEqual({ sessionKey: "quorvik-session" });
    delta(socket, "quorvik-session", "late");
    expect(r.calls).toHaveLength(2);
  });

  it("gives the next reply nothing of a stopped run that the gateway still reports", async () => {
    const { client, socket } = await connected();
    const runDelta = (runId: string, piece: string) =>
      socket.receive({ type: "event", event: "agent", payload: { sessionKey: "quorvik-session", runId, stream: "assistant", data: { delta: piece } } });
    const first = recorder();
    const controller = new AbortController();
    const stopped = client.sendChat("q1", first.callbacks, { signal: controller.signal });
    await until(() => socket.requests("chat.send").length === 1);
    runDelta("run-1", "old ");
    await until(() => first.calls.length === 1);
    controller.abort();
    await stopped;

    // The next message goes out before the gateway has wound the first run down.
    const second = recorder();
    const next = client.sendChat("q2", second.callbacks);
    await until(() => socket.requests("chat.send").length === 2);
    runDelta("run-1", "tail of the old one");
    chatEvent(socket, "quorvik-session", "aborted", { runId: "run-1" });
    runDelta("run-2", "new answer");
    chatEvent(socket, "quorvik-session", "final", { runId: "run-2" });
    await next;
    expect(first.calls).toEqual(["chunk:old ", "done:old "]);
    expect(second.calls).toEqual(["chunk:new answer", "done:new answer"]);
  });

  it.each([
    ["before", true],
    ["after", false],
  ])("knows a stopped run from the send's answer, %s the stop, before any of its events", async (_when, answerFirst) => {
    const { client, socket } = await connected();
    const controller = new AbortController();
    const first = recorder();
    const stopped = client.sendChat("q1", first.callbacks, { signal: controller.signal });
    await until(() => socket.requests("chat.send").length === 1);
    const answerSend = () => socket.receive({ type: "res", id: socket.requests("chat.send")[0].id, ok: true, payload: { runId: "run-1" } });
    if (answerFirst) answerSend();
    await settle();
    controller.abort();
    await stopped;
    if (!answerFirst) answerSend();
    await settle();

    const second = recorder();
    const next = client.sendChat("q2", second.callbacks);
    await until(() => socket.requests("chat.send").length === 2);
    socket.receive({ type: "event", event: "agent", payload: { sessionKey: "quorvik-session", runId: "run-1", stream: "assistant", data: { delta: "old" } } });
    chatEvent(socket, "quorvik-session", "final", { runId: "run-1" });
    socket.receive({ type: "event", event: "agent", payload: { sessionKey: "quorvik-session", runId: "run-2", stream: "assistant", data: { delta: "new" } } });
    chatEvent(socket, "quorvik-session", "final", { runId: "run-2" });
    await next;
    expect(second.calls).toEqual(["chunk:new", "done:new"]);
  });

  it.each([
    ["the connection dropped", "error:Gateway connection closed", true],
    ["the gateway went quiet", "error:The gateway stopped answering", true],
    ["the run failed", "error:Chat error", false],
    ["the run finished", "done:word1 ", false],
  ])("a reply that ended because %s: the next message ends a run still going first", async (how, ending, aborts) => {
    vi.useFakeTimers(TIMERS);
    const { client, factory, socket } = await connected("tok", { replyIdleTimeoutMs: 10_000 });
    const runDelta = (on: FakeSocket, runId: string, piece: string) =>
      on.receive({ type: "event", event: "agent", payload: { sessionKey: "agent:main:quorvik-session", runId, stream: "assistant", data: { delta: piece } } });
    const first = recorder();
    const reply = client.sendChat("slow story", first.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    runDelta(socket, "run-1", "word1 ");
    let gateway = socket;
    if (how === "the connection dropped") {
      socket.closed();
      await reply;
      const again = client.ensureConnected();
      gateway = (await handshake(factory)).socket;
      await again;
    } else if (how === "the gateway went quiet") {
      await vi.advanceTimersByTimeAsync(10_000);
    } else {
      chatEvent(socket, "agent:main:quorvik-session", how === "the run failed" ? "error" : "final", { runId: "run-1" });
    }
    await reply;
    expect(first.calls).toEqual(["chunk:word1 ", ending]);

    const second = recorder();
    const next = client.sendChat("next question", second.callbacks);
    await until(() => gateway.requests("chat.send").length === 1 + (gateway === socket ? 1 : 0));
    const sent = gateway.frames().filter((f) => f.type === "req").map((f) => f.method);
    expect(sent.slice(-2)).toEqual(aborts ? ["chat.abort", "chat.send"] : [sent.at(-2), "chat.send"]);
    if (!aborts) expect(gateway.requests("chat.abort")).toHaveLength(0);
    // What the old run still sends is not the new reply.
    if (aborts) runDelta(gateway, "run-1", "word2 ");
    runDelta(gateway, "run-2", "The answer.");
    chatEvent(gateway, "agent:main:quorvik-session", "final", { runId: "run-2" });
    await next;
    expect(second.calls).toEqual(["chunk:The answer.", "done:The answer."]);
  });

  it("context overflow: compacts once, tells the caller to reset, retries; a second overflow ends it", async () => {
    const { client, socket } = await connected();
    const r = recorder();
    const reply = client.sendChat("long", r.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    delta(socket, "quorvik-session", "partial ");
    chatEvent(socket, "quorvik-session", "error", { errorMessage: "Context overflow: prompt too long" });
    await until(() => socket.requests("sessions.compact").length === 1);
    const compact = socket.lastRequest("sessions.compact");
    expect(compact.params).toEqual({ key: "quorvik-session", maxLines: 200 });
    socket.receive({ type: "res", id: compact.id, ok: true, payload: {} });
    await until(() => socket.requests("chat.send").length === 2);
    const [first, second] = socket.requests("chat.send");
    expect(second.params.message).toBe("long");
    expect(second.params.idempotencyKey).not.toBe(first.params.idempotencyKey);
    delta(socket, "quorvik-session", "fresh");
    chatEvent(socket, "quorvik-session", "error", { errorMessage: "413 Payload Too Large" });
    await reply;
    expect(r.calls).toEqual(["chunk:partial ", "reset", "chunk:fresh", "error:413 Payload Too Large"]);
    expect(socket.requests("sessions.compact")).toHaveLength(1);
  });

  it("a failed compaction ends with the overflow error", async () => {
    const { client, socket } = await connected();
    const r = recorder();
    const reply = client.sendChat("long", r.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    chatEvent(socket, "quorvik-session", "error", { errorMessage: "entity too large" });
    await until(() => socket.requests("sessions.compact").length === 1);
    socket.receive({ type: "res", id: socket.lastRequest("sessions.compact").id, ok: false, error: { message: "nope" } });
    await reply;
    expect(r.calls).toEqual(["error:entity too large"]);
  });

  it("a socket closing mid-reply ends the reply with an error", async () => {
    vi.useFakeTimers(TIMERS);
    const { client, socket } = await connected();
    const r = recorder();
    const reply = client.sendChat("q", r.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    delta(socket, "quorvik-session", "so far");
    socket.closed();
    await reply;
    expect(r.calls).toEqual(["chunk:so far", "error:Gateway connection closed"]);
  });

  it("a reply the gateway never finishes ends after the idle time-out", async () => {
    vi.useFakeTimers(TIMERS);
    const { client, socket } = await connected("tok", { replyIdleTimeoutMs: 10_000 });
    const r = recorder();
    const reply = client.sendChat("q", r.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    await vi.advanceTimersByTimeAsync(8_000);
    delta(socket, "quorvik-session", "a");
    await vi.advanceTimersByTimeAsync(8_000);
    expect(r.calls).toEqual(["chunk:a"]);
    await vi.advanceTimersByTimeAsync(2_500);
    await reply;
    expect(r.calls).toEqual(["chunk:a", "error:The gateway stopped answering"]);
  });

  it("a second chat of the same session ends the first", async () => {
    const { client, socket } = await connected();
    const a = recorder();
    const b = recorder();
    const first = client.sendChat("one", a.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    const second = client.sendChat("two", b.callbacks);
    await first;
    expect(a.calls).toEqual(["error:Another message was sent in this conversation"]);
    await until(() => socket.requests("chat.send").length === 2);
    chatEvent(socket, "quorvik-session", "final", { message: { content: [] } });
    await second;
    expect(b.calls).toEqual(["done:"]);
  });

  it("a final without a message before any text waits for the run that answers the message", async () => {
    vi.useFakeTimers(TIMERS);
    const { client, socket } = await connected();
    const r = recorder();
    const reply = client.sendChat("quick follow-up", r.callbacks);
    await until(() => socket.requests("chat.send").length === 1);
    chatEvent(socket, "agent:main:quorvik-session", "final", { runId: "queued" });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(r.calls).toEqual([]);
    delta(socket, "agent:main:quorvik-session", "the answer");
    chatEvent(socket, "agent:main:quorvik-session", "final", { runId: "next", message: { content: [{ type: "text", text: "the answer" }] } });
    await reply;
    expect(r.calls).toEqual(["chunk:the answer", "done:the answer"]);

    // No run follows: the reply ends empty once the wait is over.
    const s = recorder();
    const lone = client.sendChat("again", s.callbacks);
    await until(() => socket.requests("chat.send").length === 2);
    chatEvent(socket, "quorvik-session", "final");
    await vi.advanceTimersByTimeAsync(30_000);
    await lone;
    expect(s.calls).toEqual(["done:"]);
  });

  it("a run the gateway reports finished ends at once, even without text; a queued one says that it waits", async () => {
    vi.useFakeTimers(TIMERS);
    const { client, socket } = await connected();
    const lifecycle = (runId: string, phase: string) =>
      socket.receive({ type: "event", event: "agent", payload: { sessionKey: "agent:main:quorvik-session", runId, stream: "lifecycle", data: { phase } } });
    const waits: boolean[] = [];
    const r = recorder();
    // A silent answer: the run starts and ends, then "final" carries no message.
    const silent = client.sendChat("say nothing", { ...r.callbacks, onWaiting: (w) => waits.push(w) });
    await until(() => socket.requests("chat.send").length === 1);
    lifecycle("run-1", "start");
    lifecycle("run-1", "end");
    chatEvent(socket, "agent:main:quorvik-session", "final", { runId: "run-1" });
    await silent;
    expect(r.calls).toEqual(["done:"]);
    expect(waits).toEqual([]);

    // Queued behind an earlier run: the wait is told, and ends with the answer.
    const q = recorder();
    const queued = client.sendChat("one more", { ...q.callbacks, onWaiting: (w) => waits.push(w) });
    await until(() => socket.requests("chat.send").length === 2);
    chatEvent(socket, "agent:main:quorvik-session", "final", { runId: "run-2" });
    expect(waits).toEqual([true]);
    delta(socket, "agent:main:quorvik-session", "late answer");
    expect(waits).toEqual([true, false]);
    chatEvent(socket, "agent:main:quorvik-session", "final", { runId: "run-0", message: { content: [{ type: "text", text: "late answer" }] } });
    await queued;
    expect(q.calls).toEqual(["chunk:late answer", "done:late answer"]);

    // Held, then the gateway reports that very run ended: no more waiting.
    const h = recorder();
    const held = client.sendChat("and again", { ...h.callbacks, onWaiting: (w) => waits.push(w) });
    await until(() => socket.requests("chat.send").length === 3);
    chatEvent(socket, "agent:main:quorvik-session", "final", { runId: "run-3" });
    lifecycle("run-3", "end");
    await held;
    expect(h.calls).toEqual(["done:"]);
    expect(waits).toEqual([true, false, true, false]);
  });

  it("Stop while the connection is being made sends nothing and ends the reply empty", async () => {
    const { client, factory } = setUp();
    const r = recorder();
    const controller = new AbortController();
    const reply = client.sendChat("never mind", r.callbacks, { signal: controller.signal });
    await until(() => factory.sockets.length === 1, "the gateway socket");
    controller.abort();
    await reply;
    expect(r.calls).toEqual(["done:"]);
    // The connect goes on and succeeds; nothing of the stopped message follows it.
    const socket = factory.last();
    socket.open();
    socket.receive({ type: "event", event: "connect.challenge", payload: { nonce: "n-1" } });
    await until(() => socket.requests("connect").length === 1, "the connect request");
    socket.receive({ type: "res", id: socket.lastRequest("connect").id, ok: true, payload: {} });
    await until(() => client.isConnected, "the handshake");
    await settle();
    expect(socket.requests().map((f) => f.method)).toEqual(["connect"]);
  });

  it("fails without callbacks when the connection cannot be made", async () => {
    const { client, factory } = setUp();
    const r = recorder();
    const reply = client.sendChat("q", r.callbacks).catch((e: Error) => e.message);
    await until(() => factory.sockets.length === 1);
    factory.last().closed();
    expect(await reply).toBe("Gateway connection closed during handshake");
    expect(r.calls).toEqual([]);
  });
});

describe("foreign chats", () => {
  function content(text: string) {
    return { message: { content: [{ type: "text", text }, { type: "image" }] } };
  }

  it("a foreign final raises onPush once; quorvik- sessions never do", async () => {
    const { client, socket } = await connected();
    const pushes: string[] = [];
    client.onPush = (t) => pushes.push(t);
    chatEvent(socket, "agent:main:telegram-1", "delta", content("Hel"));
    chatEvent(socket, "agent:main:telegram-1", "delta", content("Hello"));
    chatEvent(socket, "agent:main:telegram-1", "final", {});
    chatEvent(socket, "agent:main:quorvik-other", "final", content("mine"));
    socket.receive({ event: "chat", payload: { state: "final", ...content("no key") } });
    expect(pushes).toEqual(["Hello", "no key"]);
  });

  it("drops a run's text on every final state and keeps at most a bounded number", async () => {
    const { client, socket } = await connected();
    const pushes: string[] = [];
    client.onPush = (t) => pushes.push(t);
    for (let i = 0; i < MAX_PUSH_RUNS + 10; i++) {
      socket.receive({ event: "chat", payload: { sessionKey: "tg", runId: `run-${i}`, state: "delta", ...content(`t${i}`) } });
    }
    const runs = (client as unknown as { pushRuns: Map<string, string> }).pushRuns;
    expect(runs.size).toBe(MAX_PUSH_RUNS);
    socket.receive({ event: "chat", payload: { sessionKey: "tg", runId: "run-0", state: "final" } });
    expect(pushes).toEqual([]);
    socket.receive({ event: "chat", payload: { sessionKey: "tg", runId: "run-20", state: "aborted" } });
    expect(runs.has("run-20")).toBe(false);
    socket.receive({ event: "chat", payload: { sessionKey: "tg", runId: "run-21", state: "final" } });
    expect(pushes).toEqual(["t21"]);
  });
});

describe("listSkills", () => {
  it("maps the gateway's skills", async () => {
    const { client, socket } = await connected();
    const skills = client.listSkills();
    await until(() => socket.requests("skills.status").length === 1);
    socket.receive({
      type: "res",
      id: socket.lastRequest("skills.status").id,
      ok: true,
      payload: { skills: [{ name: "weather", emoji: "☀", eligible: true, disabled: false, source: "bundled", extra: 1 }, 7] },
    });
    expect(await skills).toEqual([
      { name: "weather", description: "", emoji: "☀", eligible: true, disabled: false, source: "bundled" },
    ]);
  });
});

describe("a socket that closes slowly", () => {
  it("a new connect over it fails its pending requests and reports the drop", async () => {
    const { client, factory, socket, changes } = await connected();
    const skills = client.listSkills();
    await until(() => socket.requests("skills.status").length === 1);
    // Closing, but the close event has not come yet.
    (socket as unknown as { readyState: number }).readyState = 2;
    const again = client.ensureConnected();
    expect(await skills).toEqual([]);
    expect(changes).toEqual([true, false]);
    const { socket: fresh } = await handshake(factory);
    await again;
    socket.closed();
    expect(client.isConnected).toBe(true);
    expect(fresh).not.toBe(socket);
    expect(changes).toEqual([true, false, true]);
  });
});
