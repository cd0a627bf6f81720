// A chat emptied by a stray Ctrl+N or Clear Chat, and the way back: Undo on
// the emptied screen until the next message or another view. The built page
// in Chromium, the real quorvik-host, the fake platform as the server.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactsDir, finishedReply, storageOf, storedLogin, suiteEnvironment, type StorageItems } from "./harness";

const env = suiteEnvironment({ noPageErrors: true });
let count = 0;

type Locale = "zh" | "en";

const TEXT = {
  zh: { input: "输入消息...", notice: "对话已清空。", undo: "撤销", clear: "清空对话", memory: "泽朵对你的了解", justChat: "随便聊聊" },
  en: { input: "Type a message...", notice: "Chat cleared.", undo: "Undo", clear: "Clear Chat", memory: "What ZALTO Knows", justChat: "Just chat" },
} as const;

/**
 * The app with a stored login, connected to the fake; on the chat, or on the
 * today screen with `greeting`. `stored` adds items for the user's id.
 */
async function chat(locale: Locale = "zh", greeting = false, stored?: (userId: string) => StorageItems): Promise<Page> {
  count += 1;
  const phone = `1360000${String(count).padStart(4, "0")}`;
  const user = env.fake.addUser(phone, "pw-123456");
  const storage: StorageItems = { "quorvik-auth": storedLogin(user, phone), ...stored?.(user.userId) };
  if (locale === "en") storage["quorvik-settings"] = JSON.stringify({ state: { locale }, version: 11 });
  if (!greeting) storage["quorvik-lastGreetingDate"] = greetingToday();
  const page = await env.openApp({ storage });
  await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
  return page;
}

/** Today's local date as the page stores it once the greeting was seen. */
function greetingToday(): string {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

function input(page: Page, locale: Locale = "zh") {
  return page.getByRole("textbox", { name: TEXT[locale].input });
}

async function send(page: Page, text: string, locale: Locale = "zh") {
  await input(page, locale).fill(text);
  await input(page, locale).press("Enter");
  await finishedReply(page, `echo: ${text}`).waitFor();
}

/** Two exchanges on screen and in storage. */
async function talk(page: Page, locale: Locale = "zh") {
  await send(page, "first question", locale);
  await send(page, "second question", locale);
}

const ROWS = ["first question", "echo: first question", "second question", "echo: second question"];

/** The user's conversation of yesterday, as the page stored it: the four rows above. */
function earlierConversation(userId: string): StorageItems {
  const yesterday = Date.now() - 86_400_000;
  const record = { id: "conv-earlier", title: "first question", mode: "builtin", userId, createdAt: yesterday, updatedAt: yesterday };
  const messages = ROWS.map((content, i) => ({
    id: `m${i}`,
    conversationId: record.id,
    role: i % 2 ? "assistant" : "user",
    content,
    timestamp: yesterday + i * 1000,
  }));
  return {
    "quorvik-single-conv-migrated": "1",
    "quorvik-conversations": JSON.stringify([record]),
    [`quorvik-messages-${record.id}`]: JSON.stringify(messages),
  };
}

async function shownRows(page: Page): Promise<string[]> {
  return page.locator(".message:not([data-streaming]) .message-content").evaluateAll((els) =>
    els.map((el) => {
      const clone = el.cloneNode(true) as HTMLElement;
      clone.querySelectorAll(".message-actions, .ai-label").forEach((n) => n.remove());
      return clone.textContent!.trim();
    }),
  );
}

/** The contents of the stored messages of the page's one conversation. */
async function storedContents(page: Page): Promise<string[]> {
  const items = await storageOf(page);
  return Object.entries(items)
    .filter(([key]) => key.startsWith("quorvik-messages-"))
    .flatMap(([, value]) => (JSON.parse(value) as Array<{ content: string }>).map((m) => m.content));
}

function notice(page: Page) {
  return page.locator(".cleared-notice");
}

describe("a chat cleared by Ctrl+N", () => {
  it.each(["zh", "en"] as const)("comes back with Undo, on screen and after a restart (%s)", async (locale) => {
    const page = await chat(locale);
    await talk(page, locale);
    await input(page, locale).press("Control+n");
    await expect.poll(() => shownRows(page)).toEqual([]);
    expect(await storedContents(page)).toEqual([]);
    // Said politely, in the user's language, with the way back beside it.
    expect(await notice(page).getAttribute("role")).toBe("status");
    expect(await notice(page).locator(".cleared-notice-text").innerText()).toBe(TEXT[locale].notice);
    await page.screenshot({ path: join(artifactsDir(), `chat-cleared-undo-${locale}.png`) });

    await notice(page).getByRole("button", { name: TEXT[locale].undo }).click();
    await expect.poll(() => shownRows(page)).toEqual(ROWS);
    await notice(page).waitFor({ state: "detached" });
    // The keyboard is back in the chat's input.
    await expect.poll(() => input(page, locale).evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await storedContents(page)).toEqual(ROWS);

    await env.restartApp(page);
    await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
    await expect.poll(() => shownRows(page)).toEqual(ROWS);
  });

  it("typed in the memory editor, leaves the editor for the emptied chat, whose Undo the keyboard reaches", async () => {
    const page = await chat();
    await talk(page);
    await page.getByRole("button", { name: TEXT.zh.memory }).click();
    await page.getByRole("button", { name: "+ 告诉泽朵更多关于你" }).click();
    await page.locator("textarea.memory-textarea").press("Control+n");
    await page.locator(".memory-panel").waitFor({ state: "detached" });
    await expect.poll(() => shownRows(page)).toEqual([]);
    // The keyboard is in the chat's input; Undo lies just above it.
    await expect.poll(() => input(page).evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe(TEXT.zh.undo);
    await page.screenshot({ path: join(artifactsDir(), "chat-cleared-undo-focused-zh.png") });
    await page.keyboard.press("Enter");
    await expect.poll(() => shownRows(page)).toEqual(ROWS);
    expect(await storedContents(page)).toEqual(ROWS);
  });

  it("a second time on the emptied chat keeps the first clear's messages for Undo", async () => {
    const page = await chat();
    await talk(page);
    await input(page).press("Control+n");
    await notice(page).waitFor();
    await input(page).press("Control+n");
    await notice(page).getByRole("button", { name: TEXT.zh.undo }).click();
    await expect.poll(() => shownRows(page)).toEqual(ROWS);
    expect(await storedContents(page)).toEqual(ROWS);
  });
});

describe("a chat cleared while a reply streams", () => {
  it.each(["zh", "en"] as const)("comes back with what was shown of the reply, marked as stopped (%s)", async (locale) => {
    const page = await chat(locale);
    await send(page, "first question", locale);
    // A reply that has sent its first half and no end.
    env.fake.script({ method: "WS", path: "chat.send", times: 1, reply: [{ type: "chat.chunk", payload: { delta: "The first half" } }] });
    await input(page, locale).fill("long story");
    await input(page, locale).press("Enter");
    await page.locator("[data-streaming]").getByText("The first half").waitFor();
    await input(page, locale).press("Control+n");
    await expect.poll(() => shownRows(page)).toEqual([]);
    // Stopped at the server, as Stop would.
    await expect.poll(() => env.fake.framesOf("chat.stop").length).toBe(1);
    // The stopped reply's last frames come after the clear; a push after
    // them tells that they have been handled.
    env.fake.push("chat.chunk", { delta: " and the rest" });
    env.fake.push("chat.done", { fullContent: "The first half and the rest" });
    env.fake.push("push.message", { content: "after", source: "test" });
    await page.getByText("after").waitFor();
    expect(await page.locator("[data-streaming]").count()).toBe(0);
    expect(await storedContents(page)).toEqual([]);

    await notice(page).getByRole("button", { name: TEXT[locale].undo }).click();
    const rows = ["first question", "echo: first question", "long story", "The first half\n(generation stopped)"];
    await expect.poll(() => shownRows(page)).toEqual([...rows, "testafter"]);
    await page.screenshot({ path: join(artifactsDir(), `chat-cleared-streaming-undo-${locale}.png`) });
    expect(await storedContents(page)).toEqual([...rows.slice(0, 3), "The first half\n\n*(generation stopped)*"]);

    await env.restartApp(page);
    await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
    await expect.poll(() => shownRows(page)).toEqual(rows);
    // Not streaming: the next message goes.
    await send(page, "next question", locale);
  });
});

describe("a chat cleared from the sidebar", () => {
  it("comes back with Undo", async () => {
    const page = await chat();
    await talk(page);
    await page.getByRole("button", { name: TEXT.zh.clear }).click();
    await expect.poll(() => shownRows(page)).toEqual([]);
    await notice(page).getByRole("button", { name: TEXT.zh.undo }).click();
    await expect.poll(() => shownRows(page)).toEqual(ROWS);
    expect(await storedContents(page)).toEqual(ROWS);
  });

  it.each(["zh", "en"] as const)("offers Undo on the today screen it leads to (%s)", async (locale) => {
    // Not greeted yet today, but a conversation kept from an earlier day shows instead.
    const page = await chat(locale, true, earlierConversation);
    await expect.poll(() => shownRows(page)).toEqual(ROWS);
    await page.getByRole("button", { name: TEXT[locale].clear }).click();
    await page.locator(".today-screen").waitFor();
    await notice(page).waitFor();
    await page.screenshot({ path: join(artifactsDir(), `today-cleared-undo-${locale}.png`) });
    await notice(page).getByRole("button", { name: TEXT[locale].undo }).click();
    await expect.poll(() => shownRows(page)).toEqual(ROWS);
    expect(await storedContents(page)).toEqual(ROWS);
  });
});

describe("the Undo offer", () => {
  it.each([
    ["the next message is sent", (page: Page) => send(page, "a fresh start")],
    [
      "another view opens and closes",
      async (page: Page) => {
        await page.getByRole("button", { name: TEXT.zh.memory }).click();
        await page.locator(".memory-panel").waitFor();
        await page.keyboard.press("Escape");
        await page.locator(".memory-panel").waitFor({ state: "detached" });
      },
    ],
  ])("ends once %s, and the clear stands", async (_name, moveOn) => {
    const page = await chat();
    await talk(page);
    await input(page).press("Control+n");
    await notice(page).waitFor();
    await moveOn(page);
    await notice(page).waitFor({ state: "detached" });
    const stored = await storedContents(page);
    expect(stored.filter((content) => content.includes("question"))).toEqual([]);
    await env.restartApp(page);
    await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
    expect((await shownRows(page)).filter((content) => content.includes("question"))).toEqual([]);
  });
});
