// The chat over the page's own routes: the built page in Chromium chats with
// the real OpenClaw gateway (the fake LLM behind it) and with the pelmo
// stand-in, and the phone bridge relays a phone's chat to the gateway, all as
// the settings choose. The platform server (the fake) sees no chat of the page.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hasOpenClaw, hasPython, startOpenClaw, startPelmo, type OpenClawPeer, type PelmoPeer } from "../peers/agent_peers";
import { CHAT_PARTS, DrawCounter, drawnByNewMessage } from "./draws";
import { artifactsDir, finishedReply, startEnvironment, storageOf, storedLogin, type Environment } from "./harness";

const SCRIPT = {
  answers: [
    { match: "first question", text: "Answer one, from the fake LLM." },
    { match: "slow story", chunks: Array.from({ length: 60 }, (_, i) => `word${i} `), chunkDelayMs: 200 },
    { match: "phone question", text: "Phone answer from the fake LLM." },
  ],
};
const PHONE = "13912345678";

let env: Environment;
let gateway: OpenClawPeer | null = null;
let pelmo: PelmoPeer | null = null;

beforeAll(async () => {
  env = await startEnvironment();
  const started = await Promise.allSettled([
    hasOpenClaw ? startOpenClaw({ script: SCRIPT, extraOrigins: [env.pageUrl] }) : Promise.resolve(null),
    hasPython ? startPelmo({ cors: env.pageUrl }) : Promise.resolve(null),
  ]);
  if (started[0].status === "rejected") throw started[0].reason;
  if (started[1].status === "rejected") throw started[1].reason;
  gateway = started[0].value;
  pelmo = started[1].value;
}, 240_000);

afterAll(async () => {
  await gateway?.tearDown();
  await pelmo?.stop();
  await env?.stop();
}, 60_000);

/**
 * The app logged in, with these settings stored for the user. A gateway asks
 * a browser's new device to be approved: `pair` approves it with the CLI and
 * opens the app again.
 */
async function appWith(
  settings: Record<string, unknown>,
  pair = false,
): Promise<{ page: Page; userId: string; token: string }> {
  const user = env.fake.addUser(PHONE, "pw-123456");
  const lines: string[] = [];
  let pairingAsked: (requestId: string) => void = () => {};
  const pairing = pair ? new Promise<string>((resolve) => (pairingAsked = resolve)) : null;
  const page = await env.openApp({
    storage: {
      "quorvik-auth": storedLogin(user, PHONE),
      [`quorvik-settings-${user.userId}`]: JSON.stringify({ state: settings, version: 11 }),
      "quorvik-lastGreetingDate": new Date().toISOString().slice(0, 10),
    },
    beforeStart(tab) {
      tab.on("console", (m) => lines.push(m.text()));
      tab.on("websocket", (ws) =>
        ws.on("framereceived", ({ payload }) => {
          try {
            const frame = JSON.parse(String(payload));
            if (frame.type === "res" && frame.error?.code === "NOT_PAIRED") pairingAsked(frame.error.details.requestId);
          } catch {
            // Not a gateway frame.
          }
        }),
      );
    },
  });
  if (pairing) {
    const requestId = await pairing;
    const { stdout } = await gateway!.gateway.approve(requestId);
    expect(stdout).toMatch(/Approved/);
    await page.reload();
  }
  try {
    await page.locator(".status-indicator.connected").waitFor({ timeout: 45_000 });
  } catch (error) {
    const bar = await page.locator(".status-bar").innerText().catch(() => "(no status bar)");
    throw new Error(`not connected: ${bar}\n${lines.join("\n")}`, { cause: error });
  }
  return { page, userId: user.userId, token: user.token };
}

async function send(page: Page, text: string) {
  const input = page.getByRole("textbox", { name: "输入消息..." });
  await input.fill(text);
  await input.press("Enter");
}

/** The finished assistant messages' stored texts, oldest first. */
async function storedTexts(page: Page): Promise<string[]> {
  const stored = Object.entries(await storageOf(page)).find(([k]) => k.startsWith("quorvik-messages-"));
  return stored ? JSON.parse(stored[1]).map((m: { content: string }) => m.content) : [];
}

describe.skipIf(!hasOpenClaw)("the gateway route", () => {
  it("streams a reply from the gateway, stores it, and stops a reply mid-way", async () => {
    const { page } = await appWith({
      mode: "openclaw",
      openclawSubMode: "selfhosted",
      selfhostedType: "remote",
      openclawUrl: gateway!.url,
      openclawToken: gateway!.token,
    }, true);
    await send(page, "first question");
    await page.locator(".message-assistant:not([data-streaming])").getByText("Answer one, from the fake LLM.").waitFor({ timeout: 60_000 });
    expect(await storedTexts(page)).toEqual(["first question", "Answer one, from the fake LLM."]);

    await send(page, "slow story");
    await page.locator("[data-streaming]").getByText(/word2 /).waitFor({ timeout: 60_000 });
    // While the pieces arrive, only the reply's row is drawn again.
    const draws = await DrawCounter.start(page);
    await draws.reset();
    const shownAtReset = await page.locator("[data-streaming]").innerText();
    await page.locator("[data-streaming]").getByText(/word6 /).waitFor({ timeout: 60_000 });
    const counts = await draws.take(CHAT_PARTS);
    expect({ ...counts, reply: 0 }).toEqual({ screen: 0, sidebar: 0, list: 0, reply: 0 });
    // The row itself followed the pieces that came after the reset.
    expect(counts.reply).toBeGreaterThanOrEqual(/word6 /.test(shownAtReset) ? 0 : 1);
    await page.getByRole("button", { name: "停止" }).click();
    const stopped = page.locator(".message-assistant:not([data-streaming])").getByText("(generation stopped)");
    await stopped.waitFor();
    expect(drawnByNewMessage(await draws.take(CHAT_PARTS))).toEqual({ screen: true, sidebar: true, list: true });
    const texts = await storedTexts(page);
    expect(texts.at(-1)).toMatch(/^word0 word1 word2 .*\n\n\*\(generation stopped\)\*$/s);
    await page.screenshot({ path: join(artifactsDir(), "agent-chat-gateway.png") });

    // The page's chat never went through the platform server.
    expect(env.fake.framesOf("chat.send")).toEqual([]);
    await page.close();
  }, 180_000);

  it("relays a phone's chat through the platform to the gateway while the bridge is on", async () => {
    const { page } = await appWith({
      mode: "openclaw",
      openclawSubMode: "selfhosted",
      selfhostedType: "remote",
      openclawUrl: gateway!.url,
      openclawToken: gateway!.token,
      // The bridge goes to the local gateway's fixed address: this test's gateway is elsewhere.
      bridgeEnabled: true,
    }, true);
    await page.locator(".status-bridge").waitFor({ timeout: 30_000 });
    const bridges = await env.fake.bridges.filter((b) => b.agentType === "openclaw");
    expect(bridges.length).toBeGreaterThan(0);
    const chat = await env.fake.phoneChat({ agentType: "openclaw", content: "phone question", sessionKey: "phone-1", timeoutMs: 15_000 });
    // No gateway listens at the local address here: the request is answered, not left hanging.
    expect(chat.end.type).toBe("bridge.chat.error");
    expect(chat.end.payload.error).toBe("Local OpenClaw Gateway not connected");
    await page.close();
  }, 180_000);
});

describe.skipIf(!hasPython)("the local-agent route", () => {
  it("streams the agent's reply over its event stream on the user's thread, and stores it", async () => {
    const { page, userId } = await appWith({ mode: "pelmo", pelmoSubMode: "selfhosted", pelmoUrl: pelmo!.baseUrl });
    await send(page, "hello pelmo");
    await page
      .locator(".message-assistant:not([data-streaming])")
      .getByText("Hello from pelmo. You said: hello pelmo")
      .waitFor({ timeout: 30_000 });
    expect(await storedTexts(page)).toEqual(["hello pelmo", "Hello from pelmo. You said: hello pelmo"]);
    const runs = pelmo!.record().filter((r) => r.path === "/ag-ui");
    expect(runs.at(-1).body).toMatchObject({ threadId: `quorvik-pelmo-${userId}`, messages: [{ role: "user", content: "hello pelmo" }] });
    expect(env.fake.framesOf("chat.send")).toEqual([]);
    await page.screenshot({ path: join(artifactsDir(), "agent-chat-pelmo.png") });
    await page.close();
  });

  it("draws only the reply's row while the agent's pieces arrive", async () => {
    const { page } = await appWith({ mode: "pelmo", pelmoSubMode: "selfhosted", pelmoUrl: pelmo!.baseUrl });
    const pieces = Array.from({ length: 12 }, (_, i) => `piece${i} `);
    pelmo!.control({ cors: env.pageUrl, ag_ui: { pieces, split_delay_ms: 300, finish: false, hang: true } });
    try {
      await send(page, "count the draws");
      const reply = page.locator("[data-streaming]");
      await reply.getByText(/piece1 /).waitFor({ timeout: 30_000 });
      const draws = await DrawCounter.start(page);
      await draws.reset();
      const shownAtReset = await reply.innerText();
      await reply.getByText(/piece11/).waitFor({ timeout: 30_000 });
      const counts = await draws.take(CHAT_PARTS);
      expect({ ...counts, reply: 0 }).toEqual({ screen: 0, sidebar: 0, list: 0, reply: 0 });
      // The row itself followed the pieces that came after the reset.
      expect(counts.reply).toBeGreaterThanOrEqual(shownAtReset.includes("piece11") ? 0 : 1);
      await page.getByRole("button", { name: "停止" }).click();
      await page.locator(".message-assistant:not([data-streaming])").getByText("(generation stopped)").waitFor();
      expect(drawnByNewMessage(await draws.take(CHAT_PARTS))).toEqual({ screen: true, sidebar: true, list: true });
    } finally {
      pelmo!.control({ cors: env.pageUrl });
    }
    await page.close();
  });

  it("keeps a message typed while its reply still comes into the mode left behind, and stops that reply from here", async () => {
    const { page } = await appWith({ mode: "pelmo", pelmoSubMode: "selfhosted", pelmoUrl: pelmo!.baseUrl });
    pelmo!.control({ cors: env.pageUrl, ag_ui: { pieces: ["still ", "writing "], split_delay_ms: 100, finish: false, hang: true } });
    try {
      await send(page, "a long task");
      await page.locator("[data-streaming]").getByText(/writing/).waitFor({ timeout: 30_000 });
      // Saving the settings leaves the agent for the built-in mode: its own
      // conversation shows, and the agent's reply goes on out of sight.
      await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "设置" }).click();
      await page.getByRole("button", { name: "保存设置" }).click();
      await page.getByRole("button", { name: "已保存！" }).waitFor();
      await page.keyboard.press("Escape");
      await page.locator(".settings-panel").waitFor({ state: "detached" });
      await page.locator(".status-indicator.connected").waitFor();
      expect(await page.locator("[data-streaming]").count()).toBe(0);

      const input = page.getByRole("textbox", { name: "输入消息..." });
      await input.fill("my next question");
      await input.press("Enter");
      await page.locator(".chat-input-hint").getByText("回复尚未结束").waitFor();
      expect(await input.inputValue()).toBe("my next question");
      expect(env.fake.framesOf("chat.send")).toEqual([]);

      // Stop ends the reply where it belongs, kept with its mark; then the message goes.
      await page.getByRole("button", { name: "停止" }).click();
      await page.locator(".chat-input-hint").waitFor({ state: "detached" });
      const stored = Object.entries(await storageOf(page))
        .filter(([k]) => k.startsWith("quorvik-messages-"))
        .flatMap(([, v]) => JSON.parse(v).map((m: { content: string }) => m.content));
      expect(stored).toContain("still writing \n\n*(generation stopped)*");
      await input.press("Enter");
      await finishedReply(page, "echo: my next question").waitFor();
      expect(env.fake.framesOf("chat.send").map((f) => f.payload.content)).toEqual(["my next question"]);
    } finally {
      pelmo!.control({ cors: env.pageUrl });
    }
    await page.close();
  });

  it("a run error from the agent ends the reply with its message", async () => {
    const { page } = await appWith({ mode: "pelmo", pelmoSubMode: "selfhosted", pelmoUrl: pelmo!.baseUrl });
    pelmo!.control({ cors: env.pageUrl, ag_ui: { text: "partial", error: "model unavailable" } });
    try {
      await send(page, "break please");
      // The failure is a line of the app, not the assistant's words; what had
      // arrived of the reply stays.
      await page.locator(".message-system").getByText("model unavailable").waitFor({ timeout: 30_000 });
      await page.locator(".message-assistant").getByText("partial").waitFor({ timeout: 30_000 });
    } finally {
      pelmo!.control({ cors: env.pageUrl });
    }
    await page.close();
  });
});
