// The page's gateway client and OpenClaw phone bridge against the real,
// pinned OpenClaw gateway behind the fake LLM (and the fake platform).

import { randomUUID } from "node:crypto";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../../src/lib/storage";
import { loadOrCreateDeviceIdentity, publicKeyText } from "../../src/protocols/device_identity";
import { OpenClawBridge, type OpenClawBridgeStatus } from "../../src/protocols/openclaw_bridge";
import { OpenClawDirectClient, PAIRING_TEXT } from "../../src/protocols/openclaw_client";
import { FakePlatform } from "../e2e/fake_platform.mjs";
import { hasOpenClaw, loggedSockets, startOpenClaw, whenReady, WINDOW_ORIGIN, type OpenClawPeer } from "./agent_peers";

const SCRIPT = {
  answers: [
    { match: "first question", text: "Answer one, from the fake LLM." },
    { match: "slow story", chunks: Array.from({ length: 40 }, (_, i) => `word${i} `), chunkDelayMs: 250 },
    { match: "phone question", text: "Phone answer from the fake LLM." },
    // The gateway's silent answer: the run ends with no text to show.
    { match: "say nothing", text: "NO_REPLY" },
  ],
};

/** `promise`, or a failure naming `what` once `ms` have passed without it. */
function within<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const bound = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

// Both gateways start at once when the file loads: each takes many seconds.
const settle = <T,>(p: Promise<T>) => p.then((value) => ({ value, error: null }), (error: Error) => ({ value: null, error }));
const tokenGateway = hasOpenClaw ? settle(startOpenClaw({ script: SCRIPT })) : null;
const openGateway = hasOpenClaw ? settle(startOpenClaw({ authMode: "none" })) : null;
async function ready(p: typeof tokenGateway): Promise<OpenClawPeer> {
  const { value, error } = (await p)!;
  if (error) throw error;
  return value!;
}

function recorder() {
  const calls: string[] = [];
  let text = "";
  return {
    calls,
    get text() {
      return text;
    },
    callbacks: {
      onChunk: (p: string) => {
        text += p;
        calls.push("chunk");
      },
      onDone: (t: string) => calls.push(`done:${t}`),
      onError: (t: string) => calls.push(`error:${t}`),
      onReset: () => calls.push("reset"),
    },
  };
}

// Every client a test made is disconnected after it, so a failed test leaves no reconnects behind.
const made: OpenClawDirectClient[] = [];
beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  for (const c of made.splice(0)) c.disconnect();
  vi.restoreAllMocks();
});

function client(
  peer: OpenClawPeer,
  options: { origin?: string; token?: string; storage?: MemoryStorage; queuedRunGraceMs?: number } = {},
) {
  const sockets = loggedSockets({ origin: options.origin });
  const storage = options.storage ?? new MemoryStorage();
  const c = new OpenClawDirectClient(peer.url, options.token ?? peer.token, {
    createSocket: sockets.create,
    storage: () => storage,
    ...(options.queuedRunGraceMs !== undefined ? { queuedRunGraceMs: options.queuedRunGraceMs } : {}),
  });
  c.sessionKey = `quorvik-test-${randomUUID().slice(0, 8)}`;
  made.push(c);
  return { client: c, log: sockets.log, storage };
}

describe.skipIf(!hasOpenClaw)("gateway client against the real gateway (token auth)", () => {
  let peer: OpenClawPeer;
  beforeAll(async () => {
    peer = await ready(tokenGateway);
  }, 180_000);
  afterAll(() => peer?.tearDown(), 30_000);

  it("connects with the token and a device proof, and streams a reply", async () => {
    const { client: c, log } = client(peer);
    await whenReady(() => c.ensureConnected());
    const connect = log.sent.find((f) => f.method === "connect");
    expect(connect.params.auth).toEqual({ token: peer.token });
    expect(connect.params.device.nonce).toBe(log.received.find((f) => f.event === "connect.challenge").payload.nonce);
    const hello = log.received.find((f) => f.type === "res" && f.id === connect.id);
    expect(hello.payload.auth.scopes).toEqual(expect.arrayContaining(["operator.admin", "operator.write"]));

    const r = recorder();
    await c.sendChat("first question", r.callbacks);
    expect(r.calls.at(-1)).toBe("done:Answer one, from the fake LLM.");
    expect(r.text).toBe("Answer one, from the fake LLM.");
    expect(r.calls.filter((x) => x === "chunk").length).toBeGreaterThan(0);
    c.disconnect();
  }, 120_000);

  it("aborting mid-reply ends with the text so far and stops the run", async () => {
    const { client: c, log } = client(peer);
    await whenReady(() => c.ensureConnected());
    const r = recorder();
    const controller = new AbortController();
    const reply = c.sendChat("slow story", {
      ...r.callbacks,
      onChunk: (p) => {
        r.callbacks.onChunk(p);
        if (r.text.includes("word2 ")) controller.abort();
      },
    }, { signal: controller.signal });
    await reply;
    const done = r.calls.at(-1)!;
    expect(done.startsWith("done:word0 word1 word2 ")).toBe(true);
    expect(done).not.toContain("word39");
    expect(log.sent.some((f) => f.method === "chat.abort" && f.params.sessionKey === c.sessionKey)).toBe(true);
    // The gateway ends the run as aborted.
    await vi.waitFor(
      () => expect(log.received.some((f) => f.event === "chat" && f.payload.state === "aborted")).toBe(true),
      { timeout: 30_000, interval: 100 },
    );
    c.disconnect();
  }, 120_000);

  it("a run the gateway finishes without text ends the reply at once, not after the wait for a queued run", async () => {
    // A wait for a queued run longer than this test may take.
    const { client: c, log } = client(peer, { queuedRunGraceMs: 600_000 });
    await whenReady(() => c.ensureConnected());
    const r = recorder();
    const waits: boolean[] = [];
    await within(c.sendChat("say nothing", { ...r.callbacks, onWaiting: (w) => waits.push(w) }), 60_000, "end of the silent reply");
    expect(r.calls).toEqual(["done:"]);
    expect(waits).toEqual([]);
    // The gateway did end the run with a "final" that carries no message.
    const final = log.received.find((f) => f.event === "chat" && f.payload.state === "final");
    expect(final.payload.message).toBeUndefined();
    c.disconnect();
  }, 120_000);

  it("a session key with capitals: the gateway names it in lower case, and the reply still streams", async () => {
    const { client: c, log } = client(peer);
    c.sessionKey = `quorvik-User${randomUUID().slice(0, 4).toUpperCase()}x`;
    await whenReady(() => c.ensureConnected());
    const r = recorder();
    await within(c.sendChat("first question", r.callbacks), 60_000, "the reply");
    expect(r.calls.at(-1)).toBe("done:Answer one, from the fake LLM.");
    const final = log.received.find((f) => f.event === "chat" && f.payload.state === "final");
    expect(final.payload.sessionKey).toBe(`agent:main:${c.sessionKey.toLowerCase()}`);
    c.disconnect();
  }, 120_000);

  it("a command the gateway answers itself: its answer, given only in the final message, is the reply", async () => {
    const { client: c, log } = client(peer);
    await whenReady(() => c.ensureConnected());
    const r = recorder();
    await within(c.sendChat("/status", r.callbacks), 60_000, "the reply");
    const final = log.received.find((f) => f.event === "chat" && f.payload.state === "final");
    const answer = final.payload.message.content.map((p: { text: string }) => p.text).join("");
    expect(answer).toContain("OpenClaw");
    expect(r.calls.at(-1)).toBe(`done:${answer}`);
    c.disconnect();
  }, 120_000);

  it("the connection drops mid-reply: the next message gets its own answer, not the rest of the old one", async () => {
    const sockets = loggedSockets();
    const storage = new MemoryStorage();
    const c = new OpenClawDirectClient(peer.url, peer.token, {
      createSocket: sockets.create,
      storage: () => storage,
      connection: { reconnectMs: 200 },
    });
    c.sessionKey = `quorvik-test-${randomUUID().slice(0, 8)}`;
    made.push(c);
    await whenReady(() => c.ensureConnected());
    const first = recorder();
    await c.sendChat("slow story", {
      ...first.callbacks,
      onChunk: (p) => {
        first.callbacks.onChunk(p);
        // The connection goes while the gateway is still writing the answer.
        if (first.text.includes("word2 ") && sockets.log.sockets.length === 1) sockets.log.sockets[0].terminate();
      },
    });
    expect(first.calls.at(-1)).toBe("error:Gateway connection closed");
    await vi.waitFor(() => expect(c.isConnected).toBe(true), { timeout: 30_000, interval: 100 });

    const second = recorder();
    await within(c.sendChat("first question", second.callbacks), 90_000, "the second reply");
    expect(second.calls.at(-1)).toBe("done:Answer one, from the fake LLM.");
    expect(second.text).toBe("Answer one, from the fake LLM.");
    c.disconnect();
  }, 150_000);

  it("Stop while the connection is being made: the gateway gets no abort and no message", async () => {
    const { client: c, log } = client(peer);
    const r = recorder();
    const controller = new AbortController();
    const reply = c.sendChat("first question", r.callbacks, { signal: controller.signal });
    controller.abort();
    await reply;
    expect(r.calls).toEqual(["done:"]);
    // The connect goes on; once it is made, nothing of the stopped message follows.
    await whenReady(() => c.ensureConnected());
    expect(log.sent.map((f) => f.method)).not.toContain("chat.send");
    expect(log.sent.map((f) => f.method)).not.toContain("chat.abort");
    c.disconnect();
  }, 120_000);

  it("lists the gateway's skills", async () => {
    const { client: c } = client(peer);
    await whenReady(() => c.ensureConnected());
    const skills = await c.listSkills();
    expect(skills.length).toBeGreaterThan(0);
    for (const s of skills) {
      expect(typeof s.name).toBe("string");
      expect(typeof s.description).toBe("string");
      expect(typeof s.eligible).toBe("boolean");
    }
    c.disconnect();
  }, 120_000);

  it("a wrong token is refused with the gateway's message", async () => {
    const { client: c } = client(peer, { token: "0".repeat(48) });
    await expect(whenReady(() => c.ensureConnected())).rejects.toThrow(/token mismatch/);
    c.disconnect();
  }, 120_000);

  it("an Origin outside allowedOrigins is refused", async () => {
    const { client: c } = client(peer, { origin: "http://evil.example" });
    await expect(whenReady(() => c.ensureConnected())).rejects.toThrow(/origin not allowed/);
    c.disconnect();
  }, 120_000);

  it("the OpenClaw bridge relays a phone's chat and skill list through the fake platform, and registers again after a restart", async () => {
    const fake = await new FakePlatform().start();
    const port = fake.port;
    const statuses: OpenClawBridgeStatus[] = [];
    const storage = new MemoryStorage();
    const bridge = new OpenClawBridge(fake.wsUrl, "user-token", peer.url, peer.token, {
      createServerSocket: loggedSockets().create,
      createGatewaySocket: loggedSockets().create,
      storage: () => storage,
    });
    bridge.onStatusChange = (s) => statuses.push(s);
    let restarted: FakePlatform | null = null;
    try {
      bridge.start();
      await vi.waitFor(() => expect(bridge.status).toMatchObject({ serverConnected: true, gatewayConnected: true }), {
        timeout: 90_000,
        interval: 200,
      });
      const registered = fake.bridges[0];
      expect(registered).toMatchObject({ agentType: "openclaw", gatewayUrl: peer.url, authToken: "user-token" });
      await vi.waitFor(
        () =>
          expect(fake.frames.filter((f) => f.type === "bridge.status").at(-1)?.payload).toEqual({
            gatewayConnected: true,
            gatewayUrl: peer.url,
          }),
        { timeout: 30_000, interval: 100 },
      );

      const chat = await fake.phoneChat({ content: "phone question", sessionKey: `phone-${randomUUID().slice(0, 8)}` });
      expect(chat.end.type).toBe("bridge.chat.done");
      expect(chat.end.payload.fullContent).toBe("Phone answer from the fake LLM.");
      expect(chat.chunks.join("")).toBe("Phone answer from the fake LLM.");

      const skills = await fake.phoneSkillList();
      expect(skills.skills.length).toBeGreaterThan(0);
      expect(skills.skills[0]).toMatchObject({ version: "1.0.0", author: "OpenClaw", audit: "ecosystem", functions: [] });

      // The platform goes away and comes back on the same port.
      const firstId = bridge.status.bridgeId;
      await fake.close();
      // Bounds for a loaded machine: the bridge's reconnects back off meanwhile.
      await vi.waitFor(() => expect(bridge.status.serverConnected).toBe(false), { timeout: 30_000, interval: 100 });
      restarted = await new FakePlatform().start(port);
      await vi.waitFor(() => expect(restarted!.bridges).toHaveLength(1), { timeout: 60_000, interval: 100 });
      await vi.waitFor(() => expect(bridge.status.serverConnected).toBe(true), { timeout: 30_000, interval: 100 });
      expect(bridge.status.bridgeId).not.toBe(firstId);
    } finally {
      bridge.stop();
      await fake.close().catch(() => {});
      await restarted?.close();
    }
    expect(statuses.at(-1)).toMatchObject({ serverConnected: false, gatewayConnected: false });
  }, 180_000);

  it("the bridge's gateway connection drops mid-reply: the phone's next message gets its own answer, not the rest of the old one", async () => {
    const fake = await new FakePlatform().start();
    const storage = new MemoryStorage();
    let streamed = "";
    const gatewaySockets = loggedSockets({
      incoming: (frame) => {
        const delta = frame?.event === "agent" && frame.payload?.stream === "assistant" ? frame.payload.data?.delta : "";
        if (typeof delta === "string") streamed += delta;
        // The connection goes while the gateway is still writing the answer.
        if (streamed.includes("word2 ") && gatewaySockets.log.sockets.length === 1) {
          gatewaySockets.log.sockets[0].terminate();
        }
        return frame;
      },
    });
    const bridge = new OpenClawBridge(fake.wsUrl, "user-token", peer.url, peer.token, {
      createServerSocket: loggedSockets().create,
      createGatewaySocket: gatewaySockets.create,
      storage: () => storage,
      gateway: { reconnectMs: 200 },
    });
    try {
      bridge.start();
      await vi.waitFor(() => expect(bridge.status).toMatchObject({ serverConnected: true, gatewayConnected: true }), {
        timeout: 90_000,
        interval: 200,
      });
      const sessionKey = `phone-${randomUUID().slice(0, 8)}`;
      const first = await fake.phoneChat({ content: "slow story", sessionKey });
      expect(first.end).toMatchObject({ type: "bridge.chat.error", payload: { error: "Gateway connection closed" } });
      await vi.waitFor(() => expect(bridge.status.gatewayConnected).toBe(true), { timeout: 30_000, interval: 100 });

      const second = await fake.phoneChat({ content: "first question", sessionKey, timeoutMs: 90_000 });
      expect(second.end.type).toBe("bridge.chat.done");
      expect(second.end.payload.fullContent).toBe("Answer one, from the fake LLM.");
      expect(second.chunks.join("")).toBe("Answer one, from the fake LLM.");
    } finally {
      bridge.stop();
      await fake.close();
    }
  }, 180_000);
});

describe.skipIf(!hasOpenClaw)("device proof against the real gateway (auth mode none)", () => {
  let peer: OpenClawPeer;
  beforeAll(async () => {
    peer = await ready(openGateway);
    // Wait out "gateway starting" with a device that pairs by itself (no Origin).
    const { client: c } = client(peer);
    await whenReady(() => c.ensureConnected());
    c.disconnect();
  }, 180_000);
  afterAll(() => peer?.tearDown(), 30_000);

  it("a version-1 signature is refused", async () => {
    // The challenge reaches the client without its nonce, so it signs the v1 text.
    const sockets = loggedSockets({
      origin: WINDOW_ORIGIN,
      incoming: (f) => (f.event === "connect.challenge" ? { ...f, payload: { ts: f.payload.ts } } : f),
    });
    const c = new OpenClawDirectClient(peer.url, "", { createSocket: sockets.create, storage: () => new MemoryStorage() });
    made.push(c);
    try {
      // The gateway wants the nonce: the v1 form is refused before its signature is read.
      await expect(c.ensureConnected()).rejects.toThrow(/required property 'nonce'|device signature invalid/);
      const device = sockets.log.sent.find((f) => f.method === "connect").params.device;
      expect(device).not.toHaveProperty("nonce");
    } finally {
      c.disconnect();
    }
  }, 60_000);

  it("a proof by another key is refused", async () => {
    const other = await loadOrCreateDeviceIdentity(new MemoryStorage());
    const sockets = loggedSockets({
      origin: WINDOW_ORIGIN,
      outgoing: (f) =>
        f.method === "connect" ? { ...f, params: { ...f.params, device: { ...f.params.device, publicKey: publicKeyText(other), id: other.deviceId } } } : f,
    });
    const c = new OpenClawDirectClient(peer.url, "", { createSocket: sockets.create, storage: () => new MemoryStorage() });
    made.push(c);
    try {
      await expect(c.ensureConnected()).rejects.toThrow(/device signature invalid/);
    } finally {
      c.disconnect();
    }
  }, 60_000);

  it("the chat's client and the phone bridge starting together are one device: approved once, both connect", async () => {
    const storage = new MemoryStorage();
    const fake = await new FakePlatform().start();
    const chat = loggedSockets({ origin: WINDOW_ORIGIN });
    const c = new OpenClawDirectClient(peer.url, "", { createSocket: chat.create, storage: () => storage });
    made.push(c);
    const bridgeGateway = loggedSockets({ origin: WINDOW_ORIGIN });
    const bridge = new OpenClawBridge(fake.wsUrl, "user-token", peer.url, "", {
      createServerSocket: loggedSockets().create,
      createGatewaySocket: bridgeGateway.create,
      storage: () => storage,
      gateway: { notPairedReconnectMs: 1_000, reconnectMs: 500 },
    });
    try {
      // Both at once, as at launch, with nothing stored yet.
      const first = c.ensureConnected().catch((e: Error) => e.message);
      bridge.start();
      expect(await first).toBe(PAIRING_TEXT);
      const refusal = (log: typeof chat.log) => log.received.find((f) => f.type === "res" && f.ok === false);
      await vi.waitFor(() => expect(refusal(bridgeGateway.log)).toBeDefined(), { timeout: 30_000, interval: 100 });
      const asked = [chat, bridgeGateway].map((s) => s.log.sent.find((f) => f.method === "connect").params.device.id);
      expect(asked[0]).toBe(asked[1]);
      await peer.gateway.approve(refusal(chat.log).error.details.requestId);
      await c.ensureConnected();
      await vi.waitFor(() => expect(bridge.status.gatewayConnected).toBe(true), { timeout: 60_000, interval: 200 });
      expect((await loadOrCreateDeviceIdentity(storage)).deviceId).toBe(asked[0]);
    } finally {
      bridge.stop();
      await fake.close();
    }
  }, 180_000);

  it("NOT_PAIRED with an Origin; approved with the CLI, the same device connects and chats", async () => {
    const storage = new MemoryStorage();
    const { client: c, log } = client(peer, { origin: WINDOW_ORIGIN, storage });
    const pairing: string[] = [];
    c.onPairingError = (t) => pairing.push(t);
    await expect(c.ensureConnected()).rejects.toThrow(PAIRING_TEXT);
    expect(pairing).toEqual([PAIRING_TEXT]);
    const refusal = log.received.find((f) => f.type === "res" && f.ok === false);
    expect(refusal.error.code).toBe("NOT_PAIRED");
    const requestId: string = refusal.error.details.requestId;
    const identity = await loadOrCreateDeviceIdentity(storage);
    expect(refusal.error.details.deviceId).toBe(identity.deviceId);

    const { stdout } = await peer.gateway.approve(requestId);
    expect(stdout).toContain(`Approved ${identity.deviceId}`);

    await c.ensureConnected();
    expect(c.isConnected).toBe(true);
    const r = recorder();
    await c.sendChat("hello after pairing", r.callbacks);
    expect(r.calls.at(-1)).toBe("done:Hello from the fake LLM.");
    c.disconnect();
  }, 180_000);
});
