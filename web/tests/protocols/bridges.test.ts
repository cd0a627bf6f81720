import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../../src/lib/storage";
import { INSECURE_TOKEN_TEXT, tokenMayTravel } from "../../src/protocols/bridge_server";
import {
  GATEWAY_DOWN_TEXT,
  OpenClawBridge,
  type OpenClawBridgeOptions,
  type OpenClawBridgeStatus,
} from "../../src/protocols/openclaw_bridge";
import { PELMO_DOWN_TEXT, PELMO_IDLE_TEXT, PelmoBridge } from "../../src/protocols/pelmo_bridge";
import { socketFactory, TIMERS, until, type FakeSocket } from "./fake_socket";

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** What the bridge sent to the server, as {type, payload}. */
function sentTo(server: FakeSocket, type?: string) {
  return server
    .frames()
    .filter((m) => type === undefined || m.type === type)
    .map((m) => ({ type: m.type as string, payload: m.payload }));
}

function fromServer(server: FakeSocket, type: string, payload: unknown) {
  server.receive({ type, payload, id: "x", timestamp: 1 });
}

/** A fake gateway socket's handshake, answered as accepted. */
async function gatewayHandshake(gateways: ReturnType<typeof socketFactory>, count: number): Promise<FakeSocket> {
  await until(() => gateways.sockets.length === count, "the gateway socket");
  const gateway = gateways.last();
  gateway.open();
  gateway.receive({ type: "event", event: "connect.challenge", payload: { nonce: "n" } });
  await until(() => gateway.requests("connect").length === 1, "the connect request");
  gateway.receive({ type: "res", id: gateway.lastRequest("connect").id, ok: true, payload: {} });
  return gateway;
}

async function openclawBridge(
  serverUrl = "ws://127.0.0.1:9/ws",
  options: { connectGateway?: boolean; bridge?: Partial<OpenClawBridgeOptions> } = {},
) {
  const servers = socketFactory();
  const gateways = socketFactory();
  const statuses: OpenClawBridgeStatus[] = [];
  const bridge = new OpenClawBridge(serverUrl, "user-token", "http://localhost:18789/", "gw-token", {
    createServerSocket: servers.create,
    createGatewaySocket: gateways.create,
    storage: () => new MemoryStorage(),
    finalGraceMs: 200,
    ...options.bridge,
  });
  bridge.onStatusChange = (s) => statuses.push(s);
  bridge.start();
  const result = { bridge, servers, gateways, statuses, server: null as unknown as FakeSocket, gateway: null as unknown as FakeSocket };
  if (servers.sockets.length > 0) {
    result.server = servers.last();
    result.server.open();
    fromServer(result.server, "bridge.registered", { bridgeId: "b-1" });
  }
  if (options.connectGateway !== false) {
    const gateway = await gatewayHandshake(gateways, 1);
    await until(() => bridge.status.gatewayConnected, "the gateway handshake");
    result.gateway = gateway;
  }
  return result;
}

function gatewayEvent(gateway: FakeSocket, event: string, payload: Record<string, unknown>) {
  gateway.receive({ type: "event", event, payload });
}

describe("bridge server link", () => {
  it.each([
    ["ws://127.0.0.1:8080/ws", true],
    ["ws://localhost/ws", true],
    ["ws://[::1]:9/ws", true],
    ["wss://platform.example/ws", true],
    ["ws://platform.example/ws", false],
    ["ws://10.0.0.2/ws", false],
    ["not a url", false],
  ])("the token may travel to %s: %s", (url, expected) => {
    expect(tokenMayTravel(url)).toBe(expected);
  });

  it("registers with the envelope and reports the gateway's state", async () => {
    const { bridge, server, gateway, statuses } = await openclawBridge();
    const [register] = server.frames();
    expect(Object.keys(register)).toEqual(["id", "type", "timestamp", "payload"]);
    expect(register.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(register).toMatchObject({
      type: "bridge.register",
      payload: { authToken: "user-token", gatewayUrl: "ws://localhost:18789", agentType: "openclaw" },
    });
    expect(sentTo(server, "bridge.status").map((m) => m.payload)).toEqual([
      { gatewayConnected: false, gatewayUrl: "ws://localhost:18789" },
      { gatewayConnected: true, gatewayUrl: "ws://localhost:18789" },
    ]);
    expect(statuses.at(-1)).toEqual({ serverConnected: true, gatewayConnected: true, bridgeId: "b-1", error: null, waiting: 0 });
    // The gateway connection carries the token and a device proof.
    expect(gateway.lastRequest("connect").params.auth).toEqual({ token: "gw-token" });
    expect(gateway.lastRequest("connect").params.device.signature).toHaveLength(86);
    expect(bridge.status.bridgeId).toBe("b-1");
  });

  it("never sends the login token over ws:// to another machine", async () => {
    const { servers, statuses } = await openclawBridge("ws://platform.example/ws", { connectGateway: false });
    expect(servers.sockets).toHaveLength(0);
    expect(statuses.at(-1)?.error).toBe(INSECURE_TOKEN_TEXT);
  });

  it("a refused registration shows its error and is tried again later; a restart registers anew", async () => {
    vi.useFakeTimers(TIMERS);
    const servers = socketFactory();
    const statuses: OpenClawBridgeStatus[] = [];
    const bridge = new OpenClawBridge("http://127.0.0.1:9/ws", "t", "ws://localhost:1", "", {
      createServerSocket: servers.create,
      createGatewaySocket: socketFactory().create,
      storage: () => new MemoryStorage(),
    });
    bridge.onStatusChange = (s) => statuses.push(s);
    bridge.start();
    expect(servers.last().url).toBe("ws://127.0.0.1:9/ws");
    servers.last().open();
    fromServer(servers.last(), "error", { message: "Invalid token" });
    expect(statuses.at(-1)).toMatchObject({ serverConnected: false, error: "Invalid token" });
    expect(servers.last().closedByClient).toBe(true);
    servers.last().closed();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(servers.sockets).toHaveLength(2);
    servers.last().open();
    fromServer(servers.last(), "bridge.registered", { bridgeId: "b-2" });
    expect(statuses.at(-1)).toMatchObject({ serverConnected: true, bridgeId: "b-2", error: null });
    // The platform restarts: the next registration comes 5 s later, not later.
    servers.last().closed();
    expect(statuses.at(-1)).toMatchObject({ serverConnected: false, bridgeId: null });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(servers.sockets).toHaveLength(3);
    bridge.stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(servers.sockets).toHaveLength(3);
  });
});

describe("OpenClawBridge chat", () => {
  it("relays pieces, waits out pieces in flight after final, then done", async () => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.chat.request", { conversationId: "c1", content: "hi", sessionKey: "phone-1" });
    await until(() => gateway.requests("chat.send").length === 1);
    expect(gateway.lastRequest("chat.send").params).toMatchObject({ sessionKey: "phone-1", message: "hi", timeoutMs: 120000 });
    gatewayEvent(gateway, "agent", { sessionKey: "agent:main:phone-1", stream: "assistant", data: { delta: "Hel" } });
    gatewayEvent(gateway, "chat", { sessionKey: "agent:main:phone-1", state: "final" });
    gatewayEvent(gateway, "agent", { sessionKey: "agent:main:phone-1", stream: "assistant", data: { delta: "lo" } });
    await until(() => sentTo(server, "bridge.chat.done").length === 1, "done");
    expect(sentTo(server).filter((m) => m.type.startsWith("bridge.chat"))).toEqual([
      { type: "bridge.chat.chunk", payload: { conversationId: "c1", delta: "Hel" } },
      { type: "bridge.chat.chunk", payload: { conversationId: "c1", delta: "lo" } },
      { type: "bridge.chat.done", payload: { conversationId: "c1", fullContent: "Hello" } },
    ]);
  });

  it("a phone session key with capitals: the gateway's lower-case events still reach its chat", async () => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.chat.request", { conversationId: "c1", content: "hi", sessionKey: "Phone-AB" });
    await until(() => gateway.requests("chat.send").length === 1);
    gatewayEvent(gateway, "agent", { sessionKey: "agent:main:phone-ab", stream: "assistant", data: { delta: "Hello" } });
    gatewayEvent(gateway, "chat", { sessionKey: "agent:main:phone-ab", state: "final" });
    await until(() => sentTo(server, "bridge.chat.done").length === 1, "done");
    expect(sentTo(server, "bridge.chat.done")[0].payload).toEqual({ conversationId: "c1", fullContent: "Hello" });
  });

  it("an answer given only in the final message reaches the phone", async () => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.chat.request", { conversationId: "c1", content: "/status", sessionKey: "k1" });
    await until(() => gateway.requests("chat.send").length === 1);
    gateway.receive({ type: "res", id: gateway.lastRequest("chat.send").id, ok: true, payload: { runId: "r", status: "started" } });
    const message = { role: "assistant", content: [{ type: "text", text: "Model: x" }] };
    gatewayEvent(gateway, "chat", { sessionKey: "agent:main:k1", state: "final", runId: "r", message });
    await until(() => sentTo(server, "bridge.chat.done").length === 1, "done");
    expect(sentTo(server).filter((m) => m.type.startsWith("bridge.chat"))).toEqual([
      { type: "bridge.chat.chunk", payload: { conversationId: "c1", delta: "Model: x" } },
      { type: "bridge.chat.done", payload: { conversationId: "c1", fullContent: "Model: x" } },
    ]);

    // Its pieces arriving after the final are the answer, sent once.
    fromServer(server, "bridge.chat.request", { conversationId: "c2", content: "hi", sessionKey: "k2" });
    await until(() => gateway.requests("chat.send").length === 2);
    const hello = { role: "assistant", content: [{ type: "text", text: "Hello" }] };
    gatewayEvent(gateway, "chat", { sessionKey: "agent:main:k2", state: "final", message: hello });
    gatewayEvent(gateway, "agent", { sessionKey: "agent:main:k2", stream: "assistant", data: { delta: "Hello" } });
    await until(() => sentTo(server, "bridge.chat.done").length === 2, "done");
    expect(sentTo(server).filter((m) => m.type.startsWith("bridge.chat")).slice(2)).toEqual([
      { type: "bridge.chat.chunk", payload: { conversationId: "c2", delta: "Hello" } },
      { type: "bridge.chat.done", payload: { conversationId: "c2", fullContent: "Hello" } },
    ]);
  });

  it("a final without pieces uses the chat.send answer, else sends empty content", async () => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.chat.request", { conversationId: "c1", content: "a", sessionKey: "k1" });
    await until(() => gateway.requests("chat.send").length === 1);
    gateway.receive({ type: "res", id: gateway.lastRequest("chat.send").id, ok: true, payload: { runId: "r", text: "from the answer" } });
    gatewayEvent(gateway, "chat", { sessionKey: "k1", state: "final" });
    await until(() => sentTo(server, "bridge.chat.done").length === 1, "done");
    fromServer(server, "bridge.chat.request", { conversationId: "c2", content: "b", sessionKey: "k2" });
    await until(() => gateway.requests("chat.send").length === 2);
    gatewayEvent(gateway, "chat", { sessionKey: "k2", state: "final", message: { content: [] } });
    await until(() => sentTo(server, "bridge.chat.done").length === 2, "done");
    expect(sentTo(server, "bridge.chat.done").map((m) => m.payload)).toEqual([
      { conversationId: "c1", fullContent: "from the answer" },
      { conversationId: "c2", fullContent: "" },
    ]);
    expect(console.warn).toHaveBeenCalledWith("[OpenClaw Bridge] WARNING: chat.done with empty content for convId=c2");
  });

  it("a final without a message before any text waits for the run that answers", async () => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.chat.request", { conversationId: "c1", content: "again", sessionKey: "k1" });
    await until(() => gateway.requests("chat.send").length === 1);
    gatewayEvent(gateway, "chat", { sessionKey: "k1", state: "final", runId: "queued" });
    await new Promise((r) => setTimeout(r, 400));
    expect(sentTo(server, "bridge.chat.done")).toEqual([]);
    gatewayEvent(gateway, "agent", { sessionKey: "k1", stream: "assistant", data: { delta: "late answer" } });
    gatewayEvent(gateway, "chat", { sessionKey: "k1", state: "final", runId: "next", message: { content: [] } });
    await until(() => sentTo(server, "bridge.chat.done").length === 1, "done");
    expect(sentTo(server, "bridge.chat.done")[0].payload).toEqual({ conversationId: "c1", fullContent: "late answer" });
  });

  it("a run the gateway reports ended is answered at once, even with nothing to say", async () => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.chat.request", { conversationId: "c1", content: "quiet", sessionKey: "k1" });
    await until(() => gateway.requests("chat.send").length === 1);
    gatewayEvent(gateway, "agent", { sessionKey: "agent:main:k1", runId: "r1", stream: "lifecycle", data: { phase: "start" } });
    gatewayEvent(gateway, "agent", { sessionKey: "agent:main:k1", runId: "r1", stream: "lifecycle", data: { phase: "end" } });
    gatewayEvent(gateway, "chat", { sessionKey: "agent:main:k1", state: "final", runId: "r1" });
    // Long before the wait for a queued run would be over.
    await until(() => sentTo(server, "bridge.chat.done").length === 1, "done");
    expect(sentTo(server, "bridge.chat.done")[0].payload).toEqual({ conversationId: "c1", fullContent: "" });
  });

  it("tool events go to the chat of their own session", async () => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.chat.request", { conversationId: "conv-a", content: "a", sessionKey: "ka" });
    fromServer(server, "bridge.chat.request", { conversationId: "conv-b", content: "b", sessionKey: "kb" });
    await until(() => gateway.requests("chat.send").length === 2);
    gatewayEvent(gateway, "agent", { sessionKey: "agent:main:ka", stream: "tool", data: { phase: "start", name: "search", args: { q: 1 } } });
    gatewayEvent(gateway, "agent", { sessionKey: "kb", stream: "tool", data: { phase: "end", name: "calc" } });
    gatewayEvent(gateway, "agent", { sessionKey: "nobody", stream: "tool", data: { phase: "start", name: "x" } });
    expect(sentTo(server, "bridge.skill.event").map((m) => m.payload)).toEqual([
      { conversationId: "conv-a", phase: "start", skillName: "search", data: { args: { q: 1 }, result: undefined } },
      { conversationId: "conv-b", phase: "end", skillName: "calc" },
    ]);
    gatewayEvent(gateway, "chat", { sessionKey: "ka", state: "error", errorMessage: "boom" });
    gatewayEvent(gateway, "chat", { sessionKey: "kb", state: "aborted" });
    await until(() => sentTo(server).filter((m) => m.type === "bridge.chat.done" || m.type === "bridge.chat.error").length === 2, "both ends");
    expect(sentTo(server, "bridge.chat.error").map((m) => m.payload)).toEqual([{ conversationId: "conv-a", error: "boom" }]);
  });

  it("a second request of the same session waits for the first, and both are answered", async () => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.chat.request", { conversationId: "one", content: "1", sessionKey: "same" });
    fromServer(server, "bridge.chat.request", { conversationId: "two", content: "2", sessionKey: "same" });
    await until(() => gateway.requests("chat.send").length === 1);
    await new Promise((r) => setTimeout(r, 20));
    expect(gateway.requests("chat.send")).toHaveLength(1);
    gatewayEvent(gateway, "agent", { sessionKey: "same", stream: "assistant", data: { delta: "A" } });
    gatewayEvent(gateway, "chat", { sessionKey: "same", state: "final" });
    await until(() => gateway.requests("chat.send").length === 2, "the second chat.send");
    gatewayEvent(gateway, "agent", { sessionKey: "same", stream: "assistant", data: { delta: "B" } });
    gatewayEvent(gateway, "chat", { sessionKey: "same", state: "final" });
    await until(() => sentTo(server, "bridge.chat.done").length === 2, "both done");
    expect(sentTo(server, "bridge.chat.done").map((m) => m.payload)).toEqual([
      { conversationId: "one", fullContent: "A" },
      { conversationId: "two", fullContent: "B" },
    ]);
  });

  it("attachments name absolute addresses on the platform server", async () => {
    const { server, gateway } = await openclawBridge("wss://platform.test/ws");
    server.open();
    fromServer(server, "bridge.registered", { bridgeId: "b" });
    fromServer(server, "bridge.chat.request", {
      conversationId: "c",
      content: "see",
      sessionKey: "k",
      attachments: [
        { name: "a.png", size: 1024, mimeType: "image/png", url: "/uploads/a.png" },
        { name: "b.txt", size: 10, mimeType: "text/plain", url: "https://cdn.test/b.txt" },
      ],
    });
    await until(() => gateway.requests("chat.send").length === 1);
    expect(gateway.lastRequest("chat.send").params.message).toBe(
      "[用户发送了图片: a.png (1.0KB)]\nhttps://platform.test/uploads/a.png\n" +
        "[用户发送了文件: b.txt (0.0KB, text/plain)]\nhttps://cdn.test/b.txt\n\nsee",
    );
  });

  it.each([
    ["no conversation id", { content: "x", sessionKey: "k" }, ""],
    ["no session key", { conversationId: "c", content: "x" }, "c"],
    ["no content", { conversationId: "c", sessionKey: "k" }, "c"],
  ])("a request with %s is answered with an error", async (_name, payload, conversationId) => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.chat.request", payload);
    server.receive("{ not json");
    server.receive({ type: "bridge.unknown", payload: {} });
    expect(sentTo(server, "bridge.chat.error")).toEqual([
      {
        type: "bridge.chat.error",
        payload: { conversationId, error: "Invalid chat request: conversationId, content and sessionKey are required" },
      },
    ]);
    expect(gateway.requests("chat.send")).toHaveLength(0);
  });

  it("a request while the gateway is down is refused at once; a close fails the chats in progress", async () => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.chat.request", { conversationId: "c1", content: "x", sessionKey: "k" });
    await until(() => gateway.requests("chat.send").length === 1);
    gateway.closed();
    await until(() => sentTo(server, "bridge.chat.error").length === 1);
    fromServer(server, "bridge.chat.request", { conversationId: "c2", content: "x", sessionKey: "k2" });
    await until(() => sentTo(server, "bridge.chat.error").length === 2);
    expect(sentTo(server, "bridge.chat.error").map((m) => m.payload)).toEqual([
      { conversationId: "c1", error: "Gateway connection closed" },
      { conversationId: "c2", error: GATEWAY_DOWN_TEXT },
    ]);
  });

  it.each([
    ["the connection dropped", "Gateway connection closed", true],
    ["the gateway went quiet", "The gateway stopped answering", true],
    ["the run failed", "Chat error", false],
    ["the run finished", null, false],
  ])("a reply that ended because %s: the session's next message ends a run still going first", async (how, error, aborts) => {
    vi.useFakeTimers(TIMERS);
    const { server, gateway, gateways } = await openclawBridge(undefined, {
      bridge: { replyIdleTimeoutMs: 10_000, gateway: { reconnectMs: 100 } },
    });
    const runDelta = (on: FakeSocket, runId: string, piece: string) =>
      gatewayEvent(on, "agent", { sessionKey: "agent:main:phone-1", runId, stream: "assistant", data: { delta: piece } });
    fromServer(server, "bridge.chat.request", { conversationId: "c1", content: "slow story", sessionKey: "phone-1" });
    await until(() => gateway.requests("chat.send").length === 1);
    runDelta(gateway, "run-1", "word1 ");
    await until(() => sentTo(server, "bridge.chat.chunk").length === 1, "the first piece");
    let now = gateway;
    if (how === "the connection dropped") {
      gateway.closed();
      await vi.advanceTimersByTimeAsync(100);
      now = await gatewayHandshake(gateways, 2);
    } else if (how === "the gateway went quiet") {
      await vi.advanceTimersByTimeAsync(10_000);
    } else {
      gatewayEvent(gateway, "chat", { sessionKey: "agent:main:phone-1", runId: "run-1", state: how === "the run failed" ? "error" : "final" });
      await vi.advanceTimersByTimeAsync(200);
    }
    await until(() => sentTo(server).some((m) => m.type !== "bridge.chat.chunk" && m.payload?.conversationId === "c1"), "the first end");
    const firstEnd = sentTo(server).filter((m) => m.type === "bridge.chat.error" || m.type === "bridge.chat.done");
    expect(firstEnd).toEqual([
      error === null
        ? { type: "bridge.chat.done", payload: { conversationId: "c1", fullContent: "word1 " } }
        : { type: "bridge.chat.error", payload: { conversationId: "c1", error } },
    ]);

    fromServer(server, "bridge.chat.request", { conversationId: "c2", content: "next question", sessionKey: "phone-1" });
    await until(() => now.requests("chat.send").length === 1 + (now === gateway ? 1 : 0), "the second send");
    const sent = now.frames().filter((f) => f.type === "req").map((f) => f.method);
    expect(sent.slice(-2)).toEqual(aborts ? ["chat.abort", "chat.send"] : [sent.at(-2), "chat.send"]);
    if (aborts) expect(now.lastRequest("chat.abort").params).toEqual({ sessionKey: "phone-1" });
    else expect(now.requests("chat.abort")).toHaveLength(0);
    // What the old run still sends is not the new reply.
    if (aborts) {
      runDelta(now, "run-1", "word2 ");
      gatewayEvent(now, "chat", { sessionKey: "agent:main:phone-1", runId: "run-1", state: "aborted" });
    }
    runDelta(now, "run-2", "The answer.");
    gatewayEvent(now, "chat", { sessionKey: "agent:main:phone-1", runId: "run-2", state: "final" });
    await vi.advanceTimersByTimeAsync(200);
    await until(() => sentTo(server).some((m) => m.type === "bridge.chat.done" && m.payload?.conversationId === "c2"), "the second end");
    expect(sentTo(server).filter((m) => m.type.startsWith("bridge.chat") && m.payload?.conversationId === "c2")).toEqual([
      { type: "bridge.chat.chunk", payload: { conversationId: "c2", delta: "The answer." } },
      { type: "bridge.chat.done", payload: { conversationId: "c2", fullContent: "The answer." } },
    ]);
  });

  it("skill lists: mapped from the gateway, an error when it is down, one answer each", async () => {
    const { server, gateway } = await openclawBridge();
    fromServer(server, "bridge.skill.list.request", { requestId: "r1" });
    await until(() => gateway.requests("skills.status").length === 1);
    gateway.receive({
      type: "res",
      id: gateway.lastRequest("skills.status").id,
      ok: true,
      payload: { skills: [{ name: "w", description: "d", emoji: "☀", eligible: true, disabled: true, source: "bundled" }, { emoji: 3 }] },
    });
    await until(() => sentTo(server, "bridge.skill.list.response").length === 1);
    fromServer(server, "bridge.skill.list.request", {});
    gateway.closed();
    fromServer(server, "bridge.skill.list.request", { requestId: "r2" });
    await until(() => sentTo(server, "bridge.skill.list.response").length === 3);
    expect(sentTo(server, "bridge.skill.list.response").map((m) => m.payload)).toEqual([
      {
        requestId: "r1",
        skills: [
          { name: "w", version: "1.0.0", description: "d", author: "OpenClaw", audit: "ecosystem", auditSource: "OpenClaw", enabled: false, emoji: "☀", eligible: true, source: "bundled", functions: [] },
          { name: "", version: "1.0.0", description: "", author: "OpenClaw", audit: "ecosystem", auditSource: "OpenClaw", enabled: true, functions: [] },
        ],
      },
      { requestId: "", skills: [], error: "Invalid skill list request" },
      { requestId: "r2", skills: [], error: GATEWAY_DOWN_TEXT },
    ]);
  });
});

// --- pelmo ---

type Route = (init: RequestInit, url: string) => Response | Promise<Response>;

function pelmoFetch(routes: Record<string, Route>) {
  const seen: Array<{ method: string; path: string; body?: string; signal?: AbortSignal | null }> = [];
  const fetch = (async (url: string, init: RequestInit = {}) => {
    const path = new URL(url).pathname;
    const method = init.method ?? "GET";
    seen.push({ method, path, body: init.body as string | undefined, signal: init.signal });
    const route = routes[`${method} ${path}`];
    if (!route) return new Response('{"detail":"Not Found"}', { status: 404 });
    return route(init, url);
  }) as unknown as typeof globalThis.fetch;
  return { fetch, seen };
}

function sse(lines: string[]): Response {
  return new Response(lines.map((l) => l + "\n").join(""), { headers: { "content-type": "text/event-stream" } });
}

async function pelmoBridge(routes: Record<string, Route>, options: { replyIdleTimeoutMs?: number } = {}) {
  const servers = socketFactory();
  const { fetch, seen } = pelmoFetch(routes);
  const bridge = new PelmoBridge("ws://127.0.0.1:9/ws", "user-token", "http://127.0.0.1:8088/", {
    createServerSocket: servers.create,
    fetch,
    ...options,
  });
  const started = bridge.start();
  const server = servers.last();
  server.open();
  fromServer(server, "bridge.registered", { bridgeId: "p-1" });
  await started;
  return { bridge, server, seen };
}

async function pelmoChat(server: FakeSocket, conversationId: string, content = "hi", sessionKey = "phone") {
  fromServer(server, "bridge.chat.request", { conversationId, content, sessionKey });
  await until(
    () => sentTo(server).some((m) => (m.type === "bridge.chat.done" || m.type === "bridge.chat.error") && m.payload.conversationId === conversationId),
    `the end of ${conversationId}`,
  );
  return sentTo(server).filter((m) => m.payload?.conversationId === conversationId);
}

const healthy = { "GET /api/version": () => new Response('{"version":"0.1.0"}') };

describe("PelmoBridge", () => {
  it("registers as pelmo without a gateway address", async () => {
    const { server } = await pelmoBridge(healthy);
    expect(server.frames()[0].payload).toEqual({ authToken: "user-token", agentType: "pelmo" });
  });

  it("the probe takes the first path that is not 404, reads only its headers, and runs once for concurrent chats", async () => {
    const cancelled: string[] = [];
    const endless = (label: string) =>
      new Response(
        new ReadableStream({
          pull(c) {
            c.enqueue(new TextEncoder().encode("data: {}\n"));
          },
          cancel() {
            cancelled.push(label);
          },
        }),
        { status: 405 },
      );
    let chats = 0;
    const { server, seen } = await pelmoBridge({
      ...healthy,
      "POST /api/agent/process": (init) => {
        if (String(init.body).includes('"endpoint-detect"')) return endless("probe");
        chats++;
        return sse([`data: {"object":"content","delta":true,"text":"ok${chats}"}`, "data: [DONE]"]);
      },
    });
    fromServer(server, "bridge.chat.request", { conversationId: "c1", content: "a", sessionKey: "s1" });
    fromServer(server, "bridge.chat.request", { conversationId: "c2", content: "b", sessionKey: "s2" });
    await until(() => sentTo(server, "bridge.chat.done").length === 2, "both chats");
    const probes = seen.filter((r) => r.body?.includes("endpoint-detect"));
    expect(probes.map((r) => r.path)).toEqual(["/agent/process", "/api/agent/process"]);
    expect(JSON.parse(probes[0].body!)).toEqual({ input: [{ role: "user", content: [{ type: "text", text: "ping" }] }], session_id: "endpoint-detect" });
    expect(cancelled).toEqual(["probe"]);
    expect(console.info).toHaveBeenCalledWith("[Pelmo Bridge] Detected chat endpoint: /api/agent/process");
    expect(chats).toBe(2);
  });

  it("the first chat after start checks the health itself instead of being refused", async () => {
    let healthChecks = 0;
    const { server } = await pelmoBridge({
      "GET /api/version": () => (++healthChecks === 1 ? new Response("", { status: 503 }) : new Response("{}")),
      "POST /agent/process": () => sse(['data: {"object":"content","delta":true,"text":"up"}']),
    });
    await until(() => healthChecks === 1);
    await new Promise((r) => setTimeout(r, 10));
    const frames = await pelmoChat(server, "c1");
    expect(frames.map((m) => m.type)).toEqual(["bridge.chat.chunk", "bridge.chat.done"]);
  });

  it("an agent that stays down is reported", async () => {
    const { server } = await pelmoBridge({});
    expect(await pelmoChat(server, "c1")).toEqual([{ type: "bridge.chat.error", payload: { conversationId: "c1", error: PELMO_DOWN_TEXT } }]);
  });

  it("relays every event form, and stops after the read that brought RUN_FINISHED", async () => {
    const { server } = await pelmoBridge({
      ...healthy,
      "POST /agent/process": (init) =>
        String(init.body).includes("endpoint-detect")
          ? new Response("", { status: 200 })
          : new Response(
              [
                'data:{"object":"content","delta":true,"text":"A"}',
                'data: {"type":"TEXT_MESSAGE_CONTENT","delta":"B"}',
                'data: {"type":"TOOL_CALL_START","tool_call_name":"search","args":{"q":"x"}}',
                'data: {"type":"TOOL_CALL_RESULT","name":"search","result":"r"}',
                'data: {"type":"TOOL_CALL_START"}',
                'event: ignored',
                'data: {"object":"response","status":"completed","output":[{"content":[{"type":"text","text":"C"},{"type":"image"}]}]}',
                'data: {"type":"RUN_FINISHED"}',
                'data: {"object":"content","delta":true,"text":"same read"}',
                "",
              ].join("\n"),
            ),
    });
    const frames = await pelmoChat(server, "c1");
    expect(frames).toEqual([
      { type: "bridge.chat.chunk", payload: { conversationId: "c1", delta: "A" } },
      { type: "bridge.chat.chunk", payload: { conversationId: "c1", delta: "B" } },
      { type: "bridge.skill.event", payload: { conversationId: "c1", phase: "start", skillName: "search", data: { args: { q: "x" } } } },
      { type: "bridge.skill.event", payload: { conversationId: "c1", phase: "result", skillName: "search", data: { result: "r" } } },
      { type: "bridge.skill.event", payload: { conversationId: "c1", phase: "start", skillName: "unknown" } },
      { type: "bridge.chat.chunk", payload: { conversationId: "c1", delta: "C" } },
      { type: "bridge.chat.chunk", payload: { conversationId: "c1", delta: "same read" } },
      { type: "bridge.chat.done", payload: { conversationId: "c1", fullContent: "ABCsame read" } },
    ]);
  });

  it.each([
    [
      "RUN_ERROR mid-answer",
      () => sse(['data: {"type":"TEXT_MESSAGE_CONTENT","delta":"so far"}', 'data: {"type":"RUN_ERROR","message":"agent crashed"}']),
      [
        { type: "bridge.chat.chunk", payload: { conversationId: "c1", delta: "so far" } },
        { type: "bridge.chat.error", payload: { conversationId: "c1", error: "agent crashed" } },
      ],
    ],
    [
      "an error status",
      () => new Response("<html>" + "x".repeat(500), { status: 500 }),
      [{ type: "bridge.chat.error", payload: { conversationId: "c1", error: `Pelmo HTTP 500: <html>${"x".repeat(194)}` } }],
    ],
    [
      "a stream without a terminator",
      () => sse(['data: {"object":"content","delta":true,"text":"partial"}']),
      [
        { type: "bridge.chat.chunk", payload: { conversationId: "c1", delta: "partial" } },
        { type: "bridge.chat.done", payload: { conversationId: "c1", fullContent: "partial" } },
      ],
    ],
  ])("%s", async (_name, answer, expected) => {
    const { server } = await pelmoBridge({
      ...healthy,
      "POST /agent/process": (init) => (String(init.body).includes("endpoint-detect") ? new Response("") : answer()),
    });
    expect(await pelmoChat(server, "c1")).toEqual(expected);
  });

  it("skills: the first path that answers, with the error of a path that failed before it", async () => {
    const { server } = await pelmoBridge({
      ...healthy,
      "GET /api/skills": () => {
        throw new TypeError("fetch failed");
      },
      "GET /skills": () =>
        new Response(
          JSON.stringify([
            { name: "notes", content: 'name: notes\ndescription: "Keeps notes"\n', enabled: false, author: "me" },
            { description: "Search", source: "market", functions: ["f"] },
          ]),
        ),
    });
    fromServer(server, "bridge.skill.list.request", { requestId: "r1" });
    await until(() => sentTo(server, "bridge.skill.list.response").length === 1);
    expect(sentTo(server, "bridge.skill.list.response")[0].payload).toEqual({
      requestId: "r1",
      skills: [
        { name: "notes", version: "1.0.0", description: "Keeps notes", author: "me", audit: "ecosystem", enabled: false, functions: [] },
        { name: "unknown", version: "1.0.0", description: "Search", author: "market", audit: "ecosystem", enabled: true, functions: ["f"] },
      ],
      error: "fetch failed",
    });
  });
});

describe("phone requests", () => {
  it("at most four chats run at once; the others wait, and the status says how many", async () => {
    const { server, gateway, statuses } = await openclawBridge();
    for (let i = 1; i <= 6; i++) fromServer(server, "bridge.chat.request", { conversationId: `c${i}`, content: `q${i}`, sessionKey: `k${i}` });
    await until(() => gateway.requests("chat.send").length === 4, "four chats at the gateway");
    await until(() => statuses.at(-1)?.waiting === 2, "two waiting in the status");
    expect(gateway.requests("chat.send").map((f) => f.params.sessionKey)).toEqual(["k1", "k2", "k3", "k4"]);
    // One ends: the next in arrival order starts.
    gatewayEvent(gateway, "chat", { sessionKey: "k2", state: "final", message: { content: [{ type: "text", text: "two" }] } });
    await until(() => gateway.requests("chat.send").length === 5, "the fifth chat");
    expect(gateway.lastRequest("chat.send").params.sessionKey).toBe("k5");
    expect(statuses.at(-1)?.waiting).toBe(1);
    for (const key of ["k1", "k3", "k4", "k5"]) {
      gatewayEvent(gateway, "chat", { sessionKey: key, state: "final", message: { content: [{ type: "text", text: key }] } });
    }
    await until(() => gateway.requests("chat.send").length === 6, "the sixth chat");
    gatewayEvent(gateway, "chat", { sessionKey: "k6", state: "final", message: { content: [{ type: "text", text: "six" }] } });
    await until(() => sentTo(server, "bridge.chat.done").length === 6, "six answers");
    expect(statuses.at(-1)?.waiting).toBe(0);
  });

  it("a gateway that refuses the handshake but keeps the socket open is closed and asked again", async () => {
    vi.useFakeTimers(TIMERS);
    const gateways = socketFactory();
    const statuses: OpenClawBridgeStatus[] = [];
    const bridge = new OpenClawBridge("ws://127.0.0.1:9/ws", "user-token", "ws://localhost:18789", "gw-token", {
      createServerSocket: socketFactory().create,
      createGatewaySocket: gateways.create,
      storage: () => new MemoryStorage(),
    });
    bridge.onStatusChange = (s) => statuses.push(s);
    bridge.start();
    await until(() => gateways.sockets.length === 1, "the gateway socket");
    const first = gateways.last();
    first.open();
    first.receive({ type: "event", event: "connect.challenge", payload: { nonce: "n" } });
    await until(() => first.requests("connect").length === 1, "the connect request");
    first.receive({ type: "res", id: first.lastRequest("connect").id, ok: false, error: { message: "gateway busy" } });
    expect(statuses.at(-1)).toMatchObject({ gatewayConnected: false, error: "gateway busy" });
    // The gateway never closes it: the bridge does, and tries again.
    expect(first.closedByClient).toBe(true);
    await vi.advanceTimersByTimeAsync(5_000);
    await until(() => gateways.sockets.length === 2, "a second handshake");
    bridge.stop();
  });

  it("a pelmo answer that goes silent ends after the idle time, and the session's next request runs", async () => {
    let chats = 0;
    const { server } = await pelmoBridge(
      {
        ...healthy,
        "POST /agent/process": (init) => {
          if (String(init.body).includes('"endpoint-detect"')) return new Response("", { status: 200 });
          chats += 1;
          if (chats > 1) return sse(['data: {"object":"content","delta":true,"text":"next"}', "data: [DONE]"]);
          // Some text, then nothing: the stream stays open (until the request is aborted, as fetch does).
          const body = new ReadableStream({
            start(c) {
              c.enqueue(new TextEncoder().encode('data: {"object":"content","delta":true,"text":"so far"}\n'));
              init.signal?.addEventListener("abort", () => c.error(new DOMException("aborted", "AbortError")));
            },
          });
          return new Response(body, { headers: { "content-type": "text/event-stream" } });
        },
      },
      { replyIdleTimeoutMs: 300 },
    );
    fromServer(server, "bridge.chat.request", { conversationId: "c1", content: "stuck", sessionKey: "s" });
    fromServer(server, "bridge.chat.request", { conversationId: "c2", content: "after", sessionKey: "s" });
    await until(() => sentTo(server, "bridge.chat.done").length === 1, "the second request's answer");
    expect(sentTo(server).filter((m) => m.type.startsWith("bridge.chat"))).toEqual([
      { type: "bridge.chat.chunk", payload: { conversationId: "c1", delta: "so far" } },
      { type: "bridge.chat.error", payload: { conversationId: "c1", error: PELMO_IDLE_TEXT } },
      { type: "bridge.chat.chunk", payload: { conversationId: "c2", delta: "next" } },
      { type: "bridge.chat.done", payload: { conversationId: "c2", fullContent: "next" } },
    ]);
  });
});
