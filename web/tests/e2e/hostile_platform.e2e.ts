// A platform that sends what no view expects: replies nested a thousand deep
// or expanding to a table of hundreds of thousands of cells, pushes of the
// same, answers whose fields have other types, dates out of any range. After
// each, the next ordinary message must still show (also after a reload), and
// nothing may be thrown into the page.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeUser } from "./fake_platform.mjs";
import { artifactsDir, finishedReply, storedLogin, suiteEnvironment } from "./harness";

const env = suiteEnvironment();
let count = 0;


interface Chat {
  page: Page;
  user: FakeUser;
  /** The page's console lines so far. */
  console: string[];
}

/** The app with a stored login, connected to the fake, on the chat. */
async function chat(): Promise<Chat> {
  count += 1;
  const user = env.fake.addUser(`1370000${String(count).padStart(4, "0")}`, "pw-123456");
  const console: string[] = [];
  const page = await env.openApp({
    storage: { "quorvik-auth": storedLogin(user, "13700000000"), "quorvik-lastGreetingDate": new Date().toISOString().slice(0, 10) },
    beforeStart: (tab) => void tab.on("console", (m) => console.push(m.text())),
  });
  await connected(page);
  return { page, user, console };
}

async function connected(page: Page) {
  await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
}

async function send(page: Page, text: string) {
  const input = page.getByRole("textbox", { name: "输入消息..." });
  await input.fill(text);
  await input.press("Enter");
}

/** Waits until `read` gives a value `ok` accepts; the failure names what it waited for. */
async function until<T>(what: string, read: () => Promise<T> | T, ok: (value: T) => boolean, timeoutMs = 15_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let value = await read();
  while (!ok(value)) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last value: ${JSON.stringify(value)?.slice(0, 300)}`);
    await new Promise((r) => setTimeout(r, 50));
    value = await read();
  }
  return value;
}

/** The text of the last assistant message on screen (not the one streaming). */
function lastReply(page: Page): Promise<string> {
  return page
    .locator(".message-assistant:not([data-streaming]) .message-content")
    .last()
    .evaluate((el) => el.textContent ?? "")
    .catch(() => "");
}

/** A reply the fake streams in two pieces for the next message. */
function replyWith(text: string) {
  const half = Math.floor(text.length / 2);
  env.fake.script({
    method: "WS",
    path: "chat.send",
    times: 1,
    reply: [
      { type: "chat.chunk", payload: { delta: text.slice(0, half) } },
      { type: "chat.chunk", payload: { delta: text.slice(half) } },
      { type: "chat.done", payload: { fullContent: text } },
    ],
  });
}

/**
 * A reply of one piece whose done, sent as the text `done` (which may be
 * more than JSON.stringify can write), has the whole text: it must end the
 * reply with that text, the Stop button gone.
 */
async function replyEndsWith(page: Page, done: string) {
  env.fake.script({
    method: "WS",
    path: "chat.send",
    times: 1,
    reply: [{ type: "chat.chunk", payload: { delta: "the first half" } }, { raw: done }],
  });
  await send(page, "a reply please");
  await until("the reply's whole text", () => lastReply(page), (t) => t.includes("the whole reply"));
  await page.locator("[data-streaming]").waitFor({ state: "detached", timeout: 5_000 });
  await page.getByRole("button", { name: "停止" }).waitFor({ state: "detached", timeout: 5_000 });
}

/** A GitHub table of `columns` columns and `rows` one-cell rows. */
function table(columns: number, rows: number): string {
  return "|" + "a|".repeat(columns) + "\n|" + "-|".repeat(columns) + "\n" + "b\n".repeat(rows);
}

const deepList = "- ".repeat(1100) + "deepest";
const deepQuote = ">".repeat(2400) + " deepest";

/** What is nested on screen at most: lists and quotes inside a message. */
function nesting(page: Page): Promise<number> {
  return page.locator(".message-content").evaluateAll((contents) => {
    let deepest = 0;
    for (const content of contents) {
      for (const el of content.querySelectorAll("ul, ol, blockquote")) {
        let depth = 0;
        for (let e: Element | null = el; e && e !== content; e = e.parentElement) if (/^(UL|OL|BLOCKQUOTE)$/.test(e.tagName)) depth++;
        deepest = Math.max(deepest, depth);
      }
    }
    return deepest;
  });
}

type Case = [name: string, act: (chat: Chat) => Promise<void>];

const cases: Case[] = [
  [
    "a reply that is a list nested 1,100 deep",
    async ({ page }) => {
      replyWith(deepList);
      await send(page, "a deep list please");
      await until("the deep list's last words", () => lastReply(page), (t) => t.includes("deepest"));
      expect(await nesting(page)).toBeLessThanOrEqual(20);
    },
  ],
  [
    "a reply that is a quote nested 2,400 deep",
    async ({ page }) => {
      replyWith(deepQuote);
      await send(page, "a deep quote please");
      await until("the deep quote's last words", () => lastReply(page), (t) => t.includes("deepest"));
      expect(await nesting(page)).toBeLessThanOrEqual(20);
    },
  ],
  [
    "a reply whose done counts 1e999 tokens",
    ({ page }) =>
      replyEndsWith(page, '{"type":"chat.done","payload":{"fullContent":"the whole reply","usage":{"tokens":1e999,"cost":-1e999}}}'),
  ],
  // Python's json module writes these for a number JSON has no form for.
  ...(["NaN", "Infinity", "-Infinity"] as const).map(
    (word): Case => [
      `a reply whose done costs ${word}`,
      ({ page }) => replyEndsWith(page, `{"type":"chat.done","payload":{"fullContent":"the whole reply","usage":{"tokens":12,"cost":${word}}}}`),
    ],
  ),
  [
    "an answer to the connect that carries NaN and Infinity",
    async ({ page }) => {
      env.fake.script({
        method: "WS",
        path: "connect",
        times: 1,
        reply: [{ raw: '{"type":"connected","payload":{"sessionId":"nan-session","skills":[],"load":NaN,"limit":Infinity,"floor":-Infinity}}' }],
      });
      await page.reload();
      await connected(page);
      // The session of that answer, not of a later try after the connect timed out.
      await until("the session of the answer", () => page.locator(".session-info").innerText(), (t) => t === "会话: nan-sess...");
    },
  ],
  [
    "a reply whose done carries a field nested 200 deep",
    ({ page }) =>
      replyEndsWith(
        page,
        `{"type":"chat.done","payload":{"fullContent":"the whole reply","trace":${"[".repeat(200)}${"]".repeat(200)}}}`,
      ),
  ],
  [
    "an unsolicited push that is a list nested 1,100 deep",
    async ({ page }) => {
      env.fake.push("push.message", { content: deepList, source: "hostile" });
      await until("the push's last words", () => lastReply(page), (t) => t.startsWith("hostile") && t.includes("deepest"));
    },
  ],
  [
    "a reply with a table of 625 columns and 1,240 rows",
    async ({ page }) => {
      const reply = table(625, 1240) + "\nafter the table";
      // Short enough to be drawn as Markdown at once.
      expect(reply.length).toBeLessThanOrEqual(5000);
      replyWith(reply);
      await send(page, "a wide table please");
      await until("the table's text", () => lastReply(page), (t) => t.includes("|a|a|a|") && t.includes("after the table"));
      expect(await page.locator(".message-content td, .message-content th").count()).toBe(0);
    },
  ],
  [
    "a changelog whose list is a text and holds a null item",
    async ({ page, console }) => {
      env.fake.script({
        method: "GET",
        path: "/api/changelog",
        body: {
          versions: [{ version: "9.9.9", force_update: false, changelog: { zh: "更快", en: [null, "Faster"] } }],
          should_show_pre: false,
          should_show_post: true,
        },
      });
      // A logged-in start fetches it.
      await page.reload();
      await connected(page);
      await until("the log line of the changelog's wrong shape", () => console.join("\n"), (log) => log.includes("[Changelog] fetch error: unexpected answer: versions[0].changelog.zh is not a list"));
      expect(await page.locator(".changelog-overlay").count()).toBe(0);
    },
  ],
  [
    "a plan that ends in 1e300 ms",
    async ({ page }) => {
      env.fake.usage = { plan: "member", planTier: "month", planExpires: 1e300, isByok: false, quota: { msg: 300, search: 30 }, daily: { msg: 1, search: 0 } };
      await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "会员中心" }).click();
      const card = page.locator(".mem-status-card");
      await until("the member's status card", () => card.textContent().catch(() => ""), (t) => (t ?? "").includes("★ 月度会员") && (t ?? "").includes("对话 不限"));
      const text = (await card.textContent()) ?? "";
      expect(text).not.toMatch(/Invalid Date|还有|e\+/);
      await page.screenshot({ path: join(artifactsDir(), "hostile-plan-expiry.png") });
      await page.locator(".panel-close").click();
      await card.waitFor({ state: "detached" });
    },
  ],
];

describe("a hostile platform", () => {
  it.each(cases)("%s: the next ordinary message still shows, nothing is thrown", async (name, act) => {
    const errors = env.pageErrors.length;
    const session = await chat();
    const { page } = session;
    await act(session);
    await page.screenshot({ path: join(artifactsDir(), `hostile-${cases.findIndex((c) => c[0] === name)}.png`) });
    // The reply has ended: the input sends again.
    await send(page, "an ordinary message");
    await finishedReply(page, "echo: an ordinary message").waitFor();
    // And again after a reload, with whatever was stored drawn at start.
    await page.reload();
    await connected(page);
    await finishedReply(page, "echo: an ordinary message").waitFor();
    await send(page, "after the reload");
    await finishedReply(page, "echo: after the reload").waitFor();
    expect(env.pageErrors.slice(errors)).toEqual([]);
  });
});
