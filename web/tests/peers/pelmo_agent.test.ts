// The page's AG-UI client and pelmo phone bridge against the pelmo stand-in
// (a real HTTP server with scripted streams), the bridge through the fake platform.

import { randomUUID } from "node:crypto";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { AgUiClient } from "../../src/protocols/ag_ui_client";
import { PELMO_IDLE_TEXT, PelmoBridge } from "../../src/protocols/pelmo_bridge";
import { FakePlatform } from "../e2e/fake_platform.mjs";
import { hasPython, loggedSockets, startPelmo, type PelmoPeer } from "./agent_peers";

// Real processes on a machine that may be busy.
vi.setConfig({ testTimeout: 30_000 });

async function run(agent: AgUiClient, text = "hi") {
  const calls: string[] = [];
  await agent.sendChat(text, "quorvik-pelmo-local", {
    onChunk: (p) => calls.push(`chunk:${p}`),
    onDone: (t) => calls.push(`done:${t}`),
    onError: (t) => calls.push(`error:${t}`),
  });
  return calls;
}

describe.skipIf(!hasPython)("AgUiClient against the pelmo stand-in", () => {
  let pelmo: PelmoPeer;
  beforeAll(async () => {
    pelmo = await startPelmo();
  }, 60_000);
  afterAll(() => pelmo?.stop());

  it("checks the health and streams the agent's answer", async () => {
    pelmo.control({});
    const agent = new AgUiClient(pelmo.baseUrl + "/");
    expect(await agent.checkHealth()).toBe(true);
    const calls = await run(agent, "ping");
    expect(calls.at(-1)).toBe("done:Hello from pelmo. You said: ping");
    expect(calls.filter((c) => c.startsWith("chunk:")).length).toBeGreaterThan(3);
    const request = pelmo.record().find((r) => r.kind === "request" && r.path === "/ag-ui");
    expect(request.body).toMatchObject({ threadId: "quorvik-pelmo-local", messages: [{ role: "user", content: "ping" }] });
  });

  it.each([
    ["mid_line", "héllo ✓ 你好 wörld"],
    ["mid_char", "héllo ✓ 你好 wörld"],
    [{ every: 1 }, "每个字节 one by one ✓"],
  ])(
    "a stream split %j arrives whole",
    async (split, text) => {
      pelmo.control({ ag_ui: { text, split, split_delay_ms: 1 } });
      const calls = await run(new AgUiClient(pelmo.baseUrl));
      expect(calls.at(-1)).toBe(`done:${text}`);
      expect(calls.filter((c) => c.startsWith("chunk:")).map((c) => c.slice(6)).join("")).toBe(text);
    },
    // One write per byte: on a busy machine that takes a while.
    60_000,
  );

  it("a 500 with an HTML body reports the status and the body's start", async () => {
    pelmo.control({ ag_ui: { status: 500 } });
    const [call] = await run(new AgUiClient(pelmo.baseUrl));
    expect(call).toMatch(/^error:Pelmo HTTP 500: </);
    expect(Array.from(call.slice("error:Pelmo HTTP 500: ".length))).toHaveLength(200);
  });

  it("a stream that ends without a terminator keeps its text; one with no text is an error", async () => {
    pelmo.control({ ag_ui: { text: "cut short", finish: false } });
    expect((await run(new AgUiClient(pelmo.baseUrl))).at(-1)).toBe("done:cut short");
    pelmo.control({ ag_ui: { pieces: [], finish: false } });
    expect(await run(new AgUiClient(pelmo.baseUrl))).toEqual(["error:Pelmo ended the stream without a reply"]);
  });

  it("RUN_ERROR after some text ends with the agent's message", async () => {
    pelmo.control({ ag_ui: { text: "so far", error: "model unavailable" } });
    const calls = await run(new AgUiClient(pelmo.baseUrl));
    expect(calls.at(-1)).toBe("error:model unavailable");
    expect(calls.filter((c) => c.startsWith("chunk:")).map((c) => c.slice(6)).join("")).toBe("so far");
  });

  it("a 404 health path answers false", async () => {
    pelmo.control({ status: { "GET /health": 404 } });
    expect(await new AgUiClient(pelmo.baseUrl).checkHealth()).toBe(false);
  });
});

describe.skipIf(!hasPython)("PelmoBridge against the stand-in and the fake platform", () => {
  let pelmo: PelmoPeer;
  let fake: FakePlatform;
  let bridge: PelmoBridge;
  beforeAll(async () => {
    [pelmo, fake] = await Promise.all([startPelmo(), new FakePlatform().start()]);
  }, 60_000);
  afterAll(async () => {
    bridge?.stop();
    await fake?.close();
    await pelmo?.stop();
  });
  beforeEach(() => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    return () => vi.restoreAllMocks();
  });

  async function startBridge(options: { replyIdleTimeoutMs?: number } = {}) {
    bridge?.stop();
    bridge = new PelmoBridge(fake.wsUrl, "user-token", pelmo.baseUrl, { createServerSocket: loggedSockets().create, ...options });
    await bridge.start();
    return bridge;
  }

  it("registers, finds the chat path without running a chat, and relays a phone's chat", async () => {
    pelmo.control({ chat_paths: ["/process"] });
    await startBridge();
    expect(fake.openBridge("pelmo")).toMatchObject({ agentType: "pelmo", authToken: "user-token" });
    const sessionKey = `phone-${randomUUID().slice(0, 8)}`;
    const chat = await fake.phoneChat({ agentType: "pelmo", content: "hello phone", sessionKey });
    expect(chat.end).toMatchObject({ type: "bridge.chat.done", payload: { fullContent: "Hello from pelmo. You said: hello phone" } });
    expect(chat.chunks.join("")).toBe("Hello from pelmo. You said: hello phone");

    const requests = pelmo.record().filter((r) => r.kind === "request" && r.method === "POST");
    expect(requests.map((r) => [r.path, r.status])).toEqual([
      ["/agent/process", 404],
      ["/api/agent/process", 404],
      ["/process", 200],
      ["/process", 200],
    ]);
    expect(requests[2].body).toEqual({ input: [{ role: "user", content: [{ type: "text", text: "ping" }] }], session_id: "endpoint-detect" });
    expect(requests[3].body.session_id).toBe(sessionKey);
    // The probe left once the headers came: the agent saw its client go.
    await vi.waitFor(() => expect(pelmo.record().some((r) => r.kind === "client_gone" && r.path === "/process")).toBe(true), {
      timeout: 30_000,
      interval: 100,
    });
  });

  it("relays tool events and a run error; a second request of the same session waits its turn", async () => {
    pelmo.control({
      chat: [
        { match: "tools", text: "done with tools", tool_calls: [{ name: "search", args: { q: "x" }, result: "found" }], form: "agui" },
        { match: "broken", text: "partial", error: "agent crashed", form: "agui" },
      ],
    });
    await startBridge();
    const sessionKey = `phone-${randomUUID().slice(0, 8)}`;
    const [tools, broken] = await Promise.all([
      fake.phoneChat({ agentType: "pelmo", content: "use tools", sessionKey }),
      fake.phoneChat({ agentType: "pelmo", content: "broken please", sessionKey }),
    ]);
    expect(tools.end).toMatchObject({ type: "bridge.chat.done", payload: { fullContent: "done with tools" } });
    expect(tools.skillEvents).toEqual([
      { conversationId: tools.conversationId, phase: "start", skillName: "search", data: { args: { q: "x" } } },
      { conversationId: tools.conversationId, phase: "result", skillName: "search", data: { result: "found" } },
    ]);
    expect(broken.end).toMatchObject({ type: "bridge.chat.error", payload: { error: "agent crashed" } });
    expect(broken.chunks.join("")).toBe("partial");
    // One after the other: the second ended after the first.
    // The fake keeps copies of the frames: find each reply's end by its conversation.
    const endOf = (type: string, conversationId: string) =>
      fake.frames.findIndex(
        (f) => f.type === type && (f.payload as { conversationId?: string } | undefined)?.conversationId === conversationId,
      );
    const toolsEnd = endOf("bridge.chat.done", tools.conversationId);
    expect(toolsEnd).toBeGreaterThanOrEqual(0);
    expect(endOf("bridge.chat.error", broken.conversationId)).toBeGreaterThan(toolsEnd);
  });

  it("an answer that goes silent ends after the idle time, and the session's next request is answered", async () => {
    pelmo.control({ chat: [{ match: "stuck", text: "partial", done_marker: false, hang: true }] });
    await startBridge({ replyIdleTimeoutMs: 2_000 });
    const sessionKey = `phone-${randomUUID().slice(0, 8)}`;
    const [stuck, next] = await Promise.all([
      fake.phoneChat({ agentType: "pelmo", content: "stuck please", sessionKey, timeoutMs: 30_000 }),
      fake.phoneChat({ agentType: "pelmo", content: "next one", sessionKey, timeoutMs: 30_000 }),
    ]);
    expect(stuck.chunks.join("")).toBe("partial");
    expect(stuck.end).toMatchObject({ type: "bridge.chat.error", payload: { error: PELMO_IDLE_TEXT } });
    expect(next.end).toMatchObject({ type: "bridge.chat.done", payload: { fullContent: "Hello from pelmo. You said: next one" } });
    // The agent saw the stuck request's client go.
    await vi.waitFor(() => expect(pelmo.record().some((r) => r.kind === "client_gone")).toBe(true));
  });

  it("lists the agent's skills", async () => {
    pelmo.control({});
    await startBridge();
    const answer = await fake.phoneSkillList({ agentType: "pelmo" });
    expect(answer.error).toBeUndefined();
    expect(answer.skills.map((s: { name: string }) => s.name)).toEqual(["web-search", "notes"]);
    const notes = answer.skills[1];
    expect(notes.enabled).toBe(false);
    expect(notes.description).not.toBe("");
  });

  it("a phone request with missing fields gets an error and nothing else moves", async () => {
    await startBridge();
    const error = fake.waitForFrame((m) => m.type === "bridge.chat.error" && m.payload?.conversationId === "c-missing");
    fake.sendToBridge("bridge.chat.request", { conversationId: "c-missing" }, "pelmo");
    expect((await error).payload.error).toMatch(/required/);
    const chat = await fake.phoneChat({ agentType: "pelmo", content: "still fine", sessionKey: "s" });
    expect(chat.end.type).toBe("bridge.chat.done");
  });
});
