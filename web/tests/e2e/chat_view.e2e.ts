// The chat as it is used all day: a server lost in the middle of a reply,
// Markdown in the bubbles, the keyboard after a view or a menu closes over the
// chat, unsaved text in the memory editor and the complaint form, and the
// English sidebar and membership view. The built page in Chromium, the real
// quorvik-host, the fake platform as the server.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeUser } from "./fake_platform.mjs";
import { artifactsDir, finishedReply, storageOf, storedLogin, suiteEnvironment, type StorageItems } from "./harness";

const env = suiteEnvironment();
let count = 0;


type Locale = "zh" | "en";

const TEXT = {
  zh: {
    input: "输入消息...",
    lost: "与服务器的连接已断开。",
    cutOff: "这条回复未完成就中断了。",
    reconnecting: /^正在重新连接服务器/,
    placeholder: "正在重新连接服务器，连接恢复后即可发送。",
    retry: "重试",
    waitHint: "回复尚未结束，文字已为你保留：等回复结束再发送，或点击“停止”。",
    accountGroup: "账户与助手",
    memory: "泽朵对你的了解",
    membership: "会员中心",
    settings: "设置",
  },
  en: {
    input: "Type a message...",
    lost: "The connection to the server was lost.",
    cutOff: "This reply was cut off before it was complete.",
    reconnecting: /^Reconnecting to the server/,
    placeholder: "Reconnecting to the server. You can send once it is back.",
    retry: "Retry",
    waitHint: "A reply is still coming. Your text stays here: send it when the reply ends, or press Stop.",
    accountGroup: "Account and assistant",
    memory: "What ZALTO Knows",
    membership: "Membership",
    settings: "Settings",
  },
} as const;

/** The app with a stored login, connected to the fake, on the chat; `before` sees the tab before the app starts. */
async function chat(locale: Locale = "zh", before?: (page: Page) => Promise<void>): Promise<{ page: Page; user: FakeUser }> {
  count += 1;
  const phone = `1370000${String(count).padStart(4, "0")}`;
  const user = env.fake.addUser(phone, "pw-123456");
  const storage: StorageItems = {
    "quorvik-auth": storedLogin(user, phone),
    "quorvik-lastGreetingDate": new Date().toISOString().slice(0, 10),
  };
  if (locale === "en") storage["quorvik-settings"] = JSON.stringify({ state: { locale }, version: 11 });
  const page = await env.openApp({ storage, beforeStart: before });
  await connectedIn(page);
  return { page, user };
}

async function connectedIn(page: Page) {
  await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
}

function input(page: Page) {
  return page.locator("textarea.chat-input");
}

async function send(page: Page, text: string) {
  await input(page).fill(text);
  await input(page).press("Enter");
}

function inputFocused(page: Page): Promise<boolean> {
  return input(page).evaluate((e) => e === document.activeElement);
}

function sidebar(page: Page, locale: Locale, entry: string) {
  return page.getByRole("group", { name: TEXT[locale].accountGroup }).getByRole("button", { name: entry });
}

async function until<T>(what: string, read: () => Promise<T> | T, ok: (value: T) => boolean, timeoutMs = 10_000): Promise<T> {
  let value = await read();
  const deadline = Date.now() + timeoutMs;
  while (!ok(value)) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last value: ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 50));
    value = await read();
  }
  return value;
}

describe("a server lost in the middle of a reply", () => {
  it.each(["zh", "en"] as const)(
    "keeps the text that had arrived, says in the app's words what happened and that it reconnects, and comes back (%s)",
    async (locale) => {
      const text = TEXT[locale];
      const { page } = await chat(locale);
      env.fake.script({
        method: "WS",
        path: "chat.send",
        times: 1,
        reply: [{ type: "chat.chunk", payload: { delta: "The first half of the story" } }],
      });
      await send(page, "long story");
      await page.locator("[data-streaming]").getByText("The first half of the story").waitFor();
      // The server goes away and refuses the next connects for a while.
      env.fake.script({ method: "WS", path: "connect", times: 3, destroy: true });
      env.fake.dropDesktops();

      const line = page.locator(".message-system");
      await line.getByText(text.lost).waitFor();
      // The failure is the app's line: no bubble of the assistant, no mascot, no AI label.
      expect(await line.evaluate((e) => e.classList.contains("message-assistant"))).toBe(false);
      expect(await line.locator(".ai-label, .assistant-avatar, .message-avatar").count()).toBe(0);
      expect(await line.innerText()).not.toMatch(/stream_ended|Error:/);
      // What had arrived stays as the assistant's words, marked as cut off, with Retry.
      const partial = page.locator(".message-assistant", { hasText: "The first half of the story" });
      await partial.locator(".message-cut-off").getByText(text.cutOff).waitFor();
      await partial.getByRole("button", { name: text.retry }).waitFor();
      // The status bar says it reconnects, in the user's language, and not the raw error.
      const status = page.locator(".status-reconnecting");
      await status.waitFor();
      expect(await status.innerText()).toMatch(text.reconnecting);
      expect(await page.locator(".status-bar").innerText()).not.toMatch(/os error|IO error|Connection refused/);
      // The input says why it is off.
      await page.locator("textarea.chat-input:disabled").waitFor();
      expect(await input(page).getAttribute("placeholder")).toBe(text.placeholder);
      await page.screenshot({ path: join(artifactsDir(), `chat-server-lost-${locale}.png`) });

      // The text is kept across a restart; the failure line is not.
      const stored = await until(
        "the cut-off reply in storage",
        async () => Object.entries(await storageOf(page)).find(([k]) => k.startsWith("quorvik-messages-"))?.[1] ?? "[]",
        (s) => s.includes("The first half"),
      );
      expect(JSON.parse(stored).map((m: { content: string; cutOff?: boolean }) => [m.content, m.cutOff === true])).toEqual([
        ["long story", false],
        ["The first half of the story", true],
      ]);

      // The server is back: connected again, the notice gone, and Retry asks again.
      await connectedIn(page);
      await status.waitFor({ state: "detached" });
      await page.locator("textarea.chat-input:enabled").waitFor();
      await partial.getByRole("button", { name: text.retry }).click();
      await finishedReply(page, "echo: long story").waitFor();
      expect(env.fake.framesOf("chat.send").map((f) => f.payload.content)).toEqual(["long story", "long story"]);
      expect(await page.locator(".message-system, .message-cut-off").count()).toBe(0);
    },
  );
});

const LONG_LIST = Array.from({ length: 12 }, (_, i) => `${i + 1}. item number ${i + 1}`).join("\n");

const MARKDOWN = [
  "## A heading",
  "First paragraph of the answer.",
  "Second paragraph, after a blank line.",
  "> A quoted line from somewhere else.",
  "- one\n- two\n- three",
  "| name | value |\n| --- | --- |\n| a | 1 |\n| b | 2 |",
  "---",
  "The end.",
].join("\n\n");

/** Lists of ordinary items, task items and both, unordered and ordered. */
const TASKS = [
  "Mixed:",
  "- buy milk\n- [x] write the report\n- [ ] call the bank\n- walk the dog",
  "Tasks only:",
  "- [ ] first task\n- [x] second task",
  "Numbered:",
  "1. first step\n2. [x] checked step\n3. last step",
  "The end.",
].join("\n\n");

/** Each item of the bubble's lists: its text, whether it is a task, the marker it draws and where its box of content starts. */
function itemsIn(page: Page, selector: string) {
  return page.locator(selector).evaluate((bubble) => {
    const box = bubble.getBoundingClientRect();
    const style = getComputedStyle(bubble);
    const textLeft = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
    return [...bubble.querySelectorAll("li")].map((li) => {
      const s = getComputedStyle(li);
      const check = li.querySelector<HTMLInputElement>('input[type="checkbox"]');
      const checkBox = check?.getBoundingClientRect();
      return {
        text: (li.textContent ?? "").trim(),
        marker: s.display === "list-item" ? s.listStyleType : "none",
        checkbox: check ? { checked: check.checked, shown: !!checkBox && checkBox.width > 0, inside: !!checkBox && checkBox.left >= textLeft - 0.5 } : null,
      };
    });
  });
}

/** How the lists of the reply lie in their bubble: each list's padding, and its left edge against the bubble's text. */
function listsIn(page: Page, selector: string) {
  return page.locator(selector).evaluate((bubble) => {
    const box = bubble.getBoundingClientRect();
    const style = getComputedStyle(bubble);
    const textLeft = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
    return [...bubble.querySelectorAll("ol, ul")].map((list) => {
      const s = getComputedStyle(list);
      return {
        tag: list.tagName,
        padding: parseFloat(s.paddingLeft),
        marker: s.listStyleType,
        inside: list.getBoundingClientRect().left >= textLeft - 0.5,
      };
    });
  });
}

describe("Markdown in a bubble", () => {
  it("keeps ordered-list numbers inside the bubble while the reply streams and after it", async () => {
    const { page } = await chat();
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      reply: [{ type: "chat.chunk", payload: { delta: `Steps:\n\n${LONG_LIST}\n\n` } }],
    });
    await send(page, "list");
    await page.locator("[data-streaming]").getByText("item number 12").waitFor();
    // Room for "12." in the list's own box: no number hangs outside the bubble or is clipped with its block.
    const streaming = await listsIn(page, "[data-streaming] .message-content");
    expect(streaming).toEqual([{ tag: "OL", padding: expect.any(Number), marker: "decimal", inside: true }]);
    expect(streaming[0].padding).toBeGreaterThanOrEqual(24);
    await page.screenshot({ path: join(artifactsDir(), "chat-markdown-streaming.png") });
    env.fake.push("chat.chunk", { delta: "Done." });
    env.fake.push("chat.done", {});
    await page.locator(".message-assistant:not([data-streaming])", { hasText: "Done." }).waitFor();
    const done = await listsIn(page, ".message-assistant:not([data-streaming]) .message-content");
    expect(done).toEqual(streaming);
  });

  it("draws the checkbox of a task item in place of its bullet, and the bullet of an ordinary item beside it, while the reply streams and after it", async () => {
    const { page } = await chat();
    env.fake.script({ method: "WS", path: "chat.send", times: 1, reply: [{ type: "chat.chunk", payload: { delta: TASKS } }] });
    await send(page, "tasks");
    await page.locator("[data-streaming]").getByText("The end.").waitFor();
    const task = (checked: boolean) => ({ checked, shown: true, inside: true });
    const expected = [
      { text: "buy milk", marker: "disc", checkbox: null },
      { text: "write the report", marker: "none", checkbox: task(true) },
      { text: "call the bank", marker: "none", checkbox: task(false) },
      { text: "walk the dog", marker: "disc", checkbox: null },
      { text: "first task", marker: "none", checkbox: task(false) },
      { text: "second task", marker: "none", checkbox: task(true) },
      { text: "first step", marker: "decimal", checkbox: null },
      { text: "checked step", marker: "none", checkbox: task(true) },
      { text: "last step", marker: "decimal", checkbox: null },
    ];
    expect(await itemsIn(page, "[data-streaming] .message-content")).toEqual(expected);
    env.fake.push("chat.done", {});
    const bubble = page.locator(".message-assistant:not([data-streaming]) .message-content", { hasText: "The end." });
    await bubble.waitFor();
    expect(await itemsIn(page, ".message-assistant:not([data-streaming]) .message-content")).toEqual(expected);
    // The numbers and bullets stay inside the bubble.
    for (const list of await listsIn(page, ".message-assistant:not([data-streaming]) .message-content")) expect(list.inside).toBe(true);
    await bubble.screenshot({ path: join(artifactsDir(), "chat-markdown-tasks.png") });
  });

  it("gives paragraphs, headings, quotes, lists, tables and rules their room", async () => {
    const { page } = await chat();
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      reply: [
        { type: "chat.chunk", payload: { delta: MARKDOWN } },
        { type: "chat.done", payload: {} },
      ],
    });
    await send(page, "everything");
    const bubble = page.locator(".message-assistant:not([data-streaming]) .message-content", { hasText: "The end." });
    await bubble.waitFor();
    const look = await bubble.evaluate((b) => {
      const css = (sel: string) => getComputedStyle(b.querySelector(sel)!);
      const gap = (a: string, c: string) => b.querySelector(c)!.getBoundingClientRect().top - b.querySelector(a)!.getBoundingClientRect().bottom;
      return {
        paragraphs: gap("p", "p + p"),
        afterHeading: gap("h2", "h2 + p"),
        heading: [css("h2").fontSize, css("h2").fontWeight],
        quote: [css("blockquote").borderLeftWidth, css("blockquote").borderLeftStyle, css("blockquote").paddingLeft],
        list: [css("ul").paddingLeft, css("ul").listStyleType],
        rule: [css("hr").borderTopWidth, css("hr").borderTopStyle, css("hr").marginTop],
        cells: css("td").borderTopWidth,
      };
    });
    expect(look.paragraphs).toBeGreaterThanOrEqual(6);
    expect(look.afterHeading).toBeGreaterThanOrEqual(6);
    expect(look.heading).toEqual(["16px", "700"]);
    expect(look.quote).toEqual(["3px", "solid", "12px"]);
    expect(parseFloat(look.list[0])).toBeGreaterThanOrEqual(16);
    expect(look.list[1]).toBe("disc");
    expect(look.rule).toEqual(["1px", "solid", "12px"]);
    expect(look.cells).toBe("1px");
    await bubble.screenshot({ path: join(artifactsDir(), "chat-markdown.png") });
  });
});

describe("the keyboard after something closes over the chat", () => {
  it.each([
    ["Escape", (page: Page) => page.keyboard.press("Escape")],
    ["its copy item", (page: Page) => page.locator(".context-menu").getByRole("menuitem", { name: "复制" }).click()],
    ["its quote item", (page: Page) => page.locator(".context-menu").getByRole("menuitem", { name: "引用回复" }).click()],
  ])("gives it back to the chat input when the context menu closes with %s", async (_name, close) => {
    const { page } = await chat();
    await send(page, "hello");
    const reply = page.locator(".message-assistant .message-content", { hasText: "echo: hello" });
    await reply.click({ button: "right" });
    await page.locator(".context-menu").waitFor();
    await close(page);
    await page.locator(".context-menu").waitFor({ state: "detached" });
    await expect.poll(() => inputFocused(page), { message: "the chat input has the focus" }).toBe(true);
    await page.keyboard.type("typed at once");
    expect(await input(page).inputValue()).toBe("typed at once");
  });

  it("gives it back to the chat input when a view opened from the sidebar closes with Escape", async () => {
    const { page } = await chat();
    const opener = sidebar(page, "zh", TEXT.zh.memory);
    await opener.click();
    await page.locator(".memory-panel").waitFor();
    // The sidebar button keeps the focus that its click gave it.
    await opener.focus();
    await page.keyboard.press("Escape");
    await page.locator(".memory-panel").waitFor({ state: "detached" });
    await expect.poll(() => inputFocused(page), { message: "the chat input has the focus" }).toBe(true);
  });

  it("stays in the chat input after Stop: what is typed next lands there, and Enter sends it", async () => {
    const { page } = await chat();
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      reply: [{ type: "chat.chunk", payload: { delta: "A long story begins" } }],
    });
    await send(page, "tell me a story");
    await page.locator("[data-streaming]").getByText("A long story begins").waitFor();
    await page.locator(".btn-stop").click();
    await page.keyboard.type("shorter please");
    expect(await input(page).inputValue()).toBe("shorter please");
    await page.screenshot({ path: join(artifactsDir(), "chat-typed-after-stop.png") });
    await page.locator(".btn-send").waitFor();
    await page.keyboard.press("Enter");
    await finishedReply(page, "echo: shorter please").waitFor();
    expect(env.fake.framesOf("chat.send").map((f) => f.payload.content)).toEqual(["tell me a story", "shorter please"]);
  });

  it.each(["zh", "en"] as const)("keeps the text and says why when Enter is pressed while a reply streams (%s)", async (locale) => {
    const { page } = await chat(locale);
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      reply: [{ type: "chat.chunk", payload: { delta: "Still writing" } }],
    });
    await send(page, "first");
    await page.locator("[data-streaming]").getByText("Still writing").waitFor();
    await input(page).fill("second");
    await input(page).press("Enter");
    const hint = page.locator(".chat-input-hint");
    await hint.waitFor();
    expect(await hint.innerText()).toBe(TEXT[locale].waitHint);
    expect(await input(page).inputValue()).toBe("second");
    expect(await page.locator(".btn-stop.btn-stop-attention").count()).toBe(1);
    expect(await input(page).getAttribute("aria-describedby")).toBe(await hint.getAttribute("id"));
    await page.screenshot({ path: join(artifactsDir(), `chat-enter-while-streaming-${locale}.png`) });
    expect(env.fake.framesOf("chat.send")).toHaveLength(1);
    // The reply ends: the hint goes, and Enter sends the kept text.
    env.fake.push("chat.done", {});
    await hint.waitFor({ state: "detached" });
    await input(page).press("Enter");
    await finishedReply(page, "echo: second").waitFor();
    expect(env.fake.framesOf("chat.send").map((f) => f.payload.content)).toEqual(["first", "second"]);
  });
});

describe("text typed in a view that closes", () => {
  it("is still in the memory editor after Escape closed the view, until it is cancelled", async () => {
    const { page, user } = await chat();
    user.memory = { content: "Likes green tea.", updatedAt: new Date().toISOString() };
    const open = async () => {
      await sidebar(page, "zh", TEXT.zh.memory).click();
      await page.locator(".memory-panel").waitFor();
    };
    await open();
    await page.getByRole("button", { name: "+ 告诉泽朵更多关于你" }).click();
    const editor = page.locator("textarea.memory-textarea");
    await editor.fill("Likes green tea.\nWorks nights; answer briefly.");
    await page.keyboard.press("Escape");
    await page.locator(".memory-panel").waitFor({ state: "detached" });
    await open();
    expect(await editor.inputValue()).toBe("Likes green tea.\nWorks nights; answer briefly.");
    await page.getByText("已为你保留上次未保存的内容。").waitFor();
    // Cancel throws it away: the next opening shows the memory as stored.
    await page.locator(".memory-panel").getByRole("button", { name: "取消" }).click();
    await page.keyboard.press("Escape");
    await page.locator(".memory-panel").waitFor({ state: "detached" });
    await open();
    await page.getByText("Likes green tea.").waitFor();
    expect(await editor.count()).toBe(0);
    expect(env.fake.requestsTo("/memory").filter((r) => r.method === "PUT")).toEqual([]);
  });

  it("is still in the complaint form after a click beside it closed it, until it is cancelled", async () => {
    const { page } = await chat();
    await sidebar(page, "zh", TEXT.zh.settings).click();
    const dialog = page.getByRole("dialog", { name: "投诉与举报" });
    const open = async () => {
      await page.getByRole("button", { name: /投诉与举报/ }).click();
      await dialog.waitFor();
    };
    await open();
    await dialog.getByLabel(/详细描述/).fill("有人在群里发布诈骗链接");
    await dialog.getByLabel(/联系邮箱/).fill("me@example.com");
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: "detached" });
    await open();
    expect(await dialog.getByLabel(/详细描述/).inputValue()).toBe("有人在群里发布诈骗链接");
    expect(await dialog.getByLabel(/联系邮箱/).inputValue()).toBe("me@example.com");
    await dialog.getByRole("button", { name: "取消" }).click();
    await dialog.waitFor({ state: "detached" });
    await open();
    expect(await dialog.getByLabel(/详细描述/).inputValue()).toBe("");
    expect(env.fake.complaints).toEqual([]);
  });
});

/** Each sidebar label's words and how many lines each takes; a word cut between lines takes two. */
function footerLabels(page: Page) {
  return page.locator(".sidebar-footer-grid .footer-btn > span:not(.changelog-red-dot)").evaluateAll((spans) =>
    spans.map((span) => {
      const text = span.textContent ?? "";
      const node = span.firstChild!;
      const lines = (from: number, to: number) => {
        const range = document.createRange();
        range.setStart(node, from);
        range.setEnd(node, to);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      };
      const words: Array<[string, number]> = [];
      for (const m of text.matchAll(/\S+/g)) words.push([m[0], lines(m.index!, m.index! + m[0].length)]);
      return { text, lines: lines(0, text.length), words, fits: span.scrollWidth <= span.clientWidth };
    }),
  );
}

describe("the interface in English and Chinese", () => {
  // The real window's engine asks fontconfig for the stack's names, and an
  // absent one falls through to the system's sans (DejaVu Sans here, wider
  // than Chromium's default): the labels must fit in both.
  it.each([
    ["en", null],
    ["en", "DejaVu Sans"],
    ["zh", null],
    ["zh", "DejaVu Sans"],
  ] as const)("wraps the sidebar's labels between words, in at most two lines (%s, font %s)", async (locale, font) => {
    const { page } = await chat(locale);
    if (font) await page.addStyleTag({ content: `.sidebar { font-family: "${font}", sans-serif; }` });
    const labels = await footerLabels(page);
    expect(labels.map((l) => l.text)).toEqual(
      locale === "en" ? ["Skills", "What ZALTO Knows", "Membership", "Settings"] : ["Skills", "泽朵对你的了解", "会员中心", "设置"],
    );
    for (const label of labels) {
      expect(label.lines, `${label.text}: lines`).toBeLessThanOrEqual(2);
      expect(label.fits, `${label.text}: fits its button`).toBe(true);
      // Chinese breaks between characters as the theme lets it; an English word stays whole.
      if (locale === "en") for (const [word, lines] of label.words) expect(lines, `"${word}" stays on one line`).toBe(1);
    }
    await page.locator(".sidebar").screenshot({ path: join(artifactsDir(), `sidebar-${locale}${font ? "-dejavu" : ""}.png`) });
  });

  it.each(["en", "zh"] as const)("lays the three price cards out in one row, or one under the other when the window is narrow (%s)", async (locale) => {
    const { page } = await chat(locale);
    await sidebar(page, locale, TEXT[locale].membership).click();
    const cards = page.locator(".mem-pricing-card");
    await until("the three price cards", () => cards.count(), (n) => n === 3);
    const layout = () => cards.evaluateAll((els) => els.map((e) => [Math.round(e.getBoundingClientRect().top), Math.round(e.getBoundingClientRect().left)]));
    const wide = await layout();
    expect(new Set(wide.map(([top]) => top)).size, "one row").toBe(1);
    await page.screenshot({ path: join(artifactsDir(), `membership-cards-${locale}.png`) });
    await page.setViewportSize({ width: 680, height: 800 });
    const narrow = await until("the cards one under the other", layout, (l) => new Set(l.map(([, left]) => left)).size === 1);
    expect(new Set(narrow.map(([top]) => top)).size, "three rows").toBe(3);
    await page.screenshot({ path: join(artifactsDir(), `membership-cards-narrow-${locale}.png`) });
  });
});
