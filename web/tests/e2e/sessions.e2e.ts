// The chat's connection and conversation through the whole page: the built
// page in Chromium, its native calls carried out by the real quorvik-host, the
// fake platform as the server (and as a proxy in front of it).
import { createServer } from "node:net";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactsDir, finishedReply, storageOf, storedLogin, suiteEnvironment } from "./harness";

const env = suiteEnvironment({ noPageErrors: true });
const PHONE = "13912345678";


/** The app logged in with these settings of the user, and these items stored besides. */
async function app(settings: Record<string, unknown> = {}, items: (userId: string) => Record<string, string> = () => ({})) {
  const user = env.fake.addUser(PHONE, "pw-123456");
  const page = await env.openApp({
    storage: {
      "quorvik-auth": storedLogin(user, PHONE),
      [`quorvik-settings-${user.userId}`]: JSON.stringify({ state: settings, version: 11 }),
      "quorvik-lastGreetingDate": new Date().toISOString().slice(0, 10),
      ...items(user.userId),
    },
  });
  return { page, user };
}

async function connectedIn(page: Page) {
  await page.locator(".status-indicator.connected").waitFor({ timeout: 30_000 });
}

async function send(page: Page, text: string) {
  const input = page.getByRole("textbox", { name: "输入消息..." });
  await input.fill(text);
  await input.press("Enter");
}

/** A local port on which nothing listens. */
function closedPort(): Promise<number> {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => ok(port));
    });
  });
}

describe("the chat input follows the route in force", () => {
  it("is off, saying why, while the OpenClaw gateway is not connected", async () => {
    const port = await closedPort();
    const { page } = await app({ mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: `ws://127.0.0.1:${port}` });
    const input = page.locator("textarea.chat-input");
    await input.and(page.locator("[disabled]")).waitFor();
    expect(await input.getAttribute("placeholder")).toBe("未连接到 OpenClaw 网关，连接后即可发送。");
    expect(await page.locator(".btn-send").isDisabled()).toBe(true);
    expect(await page.locator(".status-indicator").getAttribute("class")).toContain("disconnected");
    await page.screenshot({ path: join(artifactsDir(), "chat-input-gateway-offline.png") });
  });

  it("is off, saying why, once the server has refused the connect", async () => {
    const { page } = await app();
    await connectedIn(page);
    const input = page.locator("textarea.chat-input");
    expect(await input.isDisabled()).toBe(false);
    expect(await input.getAttribute("placeholder")).toBe("输入消息...");
    env.fake.script({ method: "WS", path: "connect", times: 1, body: { message: "Session expired", code: "AUTH_FAILED" } });
    env.fake.dropDesktops();
    await page.locator(".status-error", { hasText: "Session expired" }).waitFor();
    await input.and(page.locator("[disabled]")).waitFor();
    expect(await input.getAttribute("placeholder")).toBe("未连接到服务器，连接恢复后即可发送。");
    await page.screenshot({ path: join(artifactsDir(), "chat-input-server-offline.png") });
  });
});

describe("reconnecting", () => {
  it.each([
    [403, "Forbidden"],
    [407, "Proxy Authentication Required"],
    [511, "Network Authentication Required"],
  ])("goes on after a proxy answers %i %s at the handshake", async (status, reason) => {
    const { page } = await app();
    await connectedIn(page);
    const before = env.fake.framesOf("connect").length;
    env.fake.script({ method: "UPGRADE", path: "/ws", times: 2, status, body: reason });
    env.fake.dropDesktops();
    // Two refusals by the proxy, then the server itself again.
    await expect
      .poll(() => env.fake.framesOf("connect").length, { timeout: 30_000, message: "a connect after the proxy's refusals" })
      .toBeGreaterThan(before);
    await connectedIn(page);
    expect(env.fake.framesOf("upgrade.refused").map((f) => (f.payload as { status: number }).status)).toEqual([status, status]);
    await send(page, "through again");
    await finishedReply(page, "echo: through again").waitFor();
  });
});

describe("a long conversation", () => {
  it("is trimmed to the newest 200 even when the memory extraction fails", async () => {
    env.fake.script({ method: "POST", path: "/memory/extract", status: 500, body: { ok: false, error: "extraction down" } });
    const conversation = "conv-long";
    const { page } = await app({}, (userId) => ({
      "quorvik-conversations": JSON.stringify([{ id: conversation, title: "long", mode: "builtin", userId, createdAt: 1, updatedAt: 2 }]),
      [`quorvik-messages-${conversation}`]: JSON.stringify(
        Array.from({ length: 499 }, (_, i) => ({
          id: `m${i}`,
          conversationId: conversation,
          role: i % 2 ? "assistant" : "user",
          content: `old ${i}`,
          timestamp: 1_000 + i,
        })),
      ),
    }));
    await connectedIn(page);
    await send(page, "one more");
    await finishedReply(page, "echo: one more").waitFor();
    const stored = async () => JSON.parse((await storageOf(page))[`quorvik-messages-${conversation}`] ?? "[]").length;
    await expect.poll(stored, { timeout: 10_000, message: "the conversation cut to 200" }).toBe(200);
    await expect.poll(() => env.fake.requestsTo("/memory/extract").length, { message: "one memory post" }).toBe(1);
    const [post] = env.fake.requestsTo("/memory/extract");
    expect((post.body as { messages: unknown[] }).messages).toHaveLength(301);
    // The next reply posts nothing again.
    await send(page, "and another");
    await finishedReply(page, "echo: and another").waitFor();
    expect(await stored()).toBe(202);
    expect(env.fake.requestsTo("/memory/extract")).toHaveLength(1);
  });
});

describe("a long platform call", () => {
  it("shows the skill generation's progress until the preview arrives", async () => {
    env.fake.script({
      method: "POST",
      path: "/skills/md/generate",
      delayMs: 6_000,
      body: { parsed: { emoji: "🤖", name: "slow-skill", description: "written slowly" }, content: "# slow-skill\nwritten slowly" },
    });
    const { page } = await app();
    await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "Skills" }).click();
    await page.getByRole("button", { name: "+ 添加技能" }).click();
    const menu = page.getByRole("dialog", { name: "添加技能" });
    await menu.getByRole("button", { name: /AI 生成/ }).click();
    await menu.getByLabel("描述").fill("a skill that takes its time");
    await menu.getByRole("button", { name: "生成技能" }).click();
    const progress = menu.locator(".register-skill-progress");
    await progress.waitFor();
    expect(await progress.innerText()).toMatch(/AI 正在编写技能，已用 \d+ 秒，可能需要几分钟。/);
    await page.screenshot({ path: join(artifactsDir(), "skill-generation-progress.png") });
    await menu.locator("pre").filter({ hasText: "written slowly" }).waitFor({ timeout: 30_000 });
    expect(await progress.count()).toBe(0);
  });
});
