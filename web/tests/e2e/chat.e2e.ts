// The chat through the platform server: the built page in Chromium, its
// native calls carried out by the real quorvik-host, the fake platform as the
// server. Each test opens its own page (and so its own host and connection).
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { CHAT_PARTS, DrawCounter, drawnByNewMessage } from "./draws";
import { artifactsDir, finishedReply, storageOf, storedLogin, suiteEnvironment, type StorageItems } from "./harness";

const env = suiteEnvironment();
const PHONE = "13912345678";


/** What a test page notes of the streaming row's drawings. */
interface Drawings {
  frameNo: number;
  changesByFrame: Record<number, number>;
  first?: { text: string; plain: number; lastParsed: boolean };
}

/** The app with a stored login, connected to the fake. */
async function chat(locale?: "zh" | "en", greeting = false): Promise<{ page: Page; token: string }> {
  const user = env.fake.addUser(PHONE, "pw-123456");
  const storage: StorageItems = {
    "quorvik-auth": storedLogin(user, PHONE),
  };
  // Settings made while logged out, taken over by the user.
  if (locale) storage["quorvik-settings"] = JSON.stringify({ state: { locale }, version: 11 });
  // Seen today: the chat itself, not the greeting.
  if (!greeting) storage["quorvik-lastGreetingDate"] = new Date().toISOString().slice(0, 10);
  const page = await env.openApp({ storage });
  await connectedIn(page);
  return { page, token: user.token };
}

/**
 * Connected, at the latest after the back-off of a connection dropped at once
 * and three failed attempts: 1 + 2 + 4 + 8 s less jitter, up to 15 s of waits.
 */
async function connectedIn(page: Page) {
  await page.locator(".status-indicator.connected").waitFor({ timeout: 30_000 });
}

async function send(page: Page, text: string) {
  const input = page.getByRole("textbox", { name: "输入消息..." });
  await input.fill(text);
  await input.press("Enter");
}

/** The messages on screen as "role: text". */
async function rows(page: Page): Promise<string[]> {
  return page.locator(".message:not([data-streaming])").evaluateAll((els) =>
    els.map((el) => {
      const role = el.classList.contains("message-user") ? "user" : "assistant";
      const content = el.querySelector(".message-content");
      const clone = content!.cloneNode(true) as HTMLElement;
      clone.querySelectorAll(".message-actions, .ai-label, .code-block-header").forEach((n) => n.remove());
      // Laid out, so that innerText has the line breaks a reader sees.
      clone.style.cssText = "position: absolute; left: -10000px; width: 600px";
      document.body.appendChild(clone);
      const text = clone.innerText.trim().replace(/\n{2,}/g, "\n");
      clone.remove();
      return `${role}: ${text}`;
    }),
  );
}

async function until<T>(read: () => Promise<T> | T, ok: (value: T) => boolean, timeoutMs = 10_000): Promise<T> {
  let value = await read();
  const deadline = Date.now() + timeoutMs;
  while (!ok(value)) {
    if (Date.now() > deadline) throw new Error(`timed out; last value: ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 50));
    value = await read();
  }
  return value;
}

describe("the chat", () => {
  it("connects with the auth token and sends the message with its history", async () => {
    const { page, token } = await chat();
    const [connect] = env.fake.framesOf("connect");
    expect(connect.payload).toMatchObject({ mode: "builtin", authToken: token, apiKey: null });
    expect(String(connect.payload.deviceId)).toMatch(/^desktop-/);
    await send(page, "你好");
    await finishedReply(page, "echo: 你好").waitFor();
    await send(page, "second");
    await finishedReply(page, "echo: second").waitFor();
    const sends = env.fake.framesOf("chat.send");
    expect(sends[1].payload).toMatchObject({
      content: "second",
      history: [
        { role: "user", content: "你好" },
        { role: "assistant", content: "echo: 你好" },
      ],
    });
    expect(await page.locator(".session-info").innerText()).toMatch(/^会话: fake-ses\.\.\.$/);
    await page.close();
  });

  it("joins a code fence split across chunks into one highlighted block that survives a reload", async () => {
    const { page } = await chat();
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      intervalMs: 30,
      reply: [
        { type: "chat.chunk", payload: { delta: "Here you are:\n\n``" } },
        { type: "chat.chunk", payload: { delta: "`pyth" } },
        { type: "chat.chunk", payload: { delta: "on\ndef add(a, b):\n    return a + b  # sum\n``" } },
        { type: "chat.chunk", payload: { delta: "`\n\nDone." } },
        { type: "chat.done", payload: { skillsInvoked: [{ name: "code" }] } },
      ],
    });
    await send(page, "write add");
    await page.locator(".message-assistant .skills-badge").waitFor();
    const check = async () => {
      const blocks = page.locator(".message-assistant .code-block");
      expect(await blocks.count()).toBe(1);
      expect(await blocks.locator(".code-block-lang").innerText()).toBe("python");
      expect(await blocks.locator("code").innerText()).toBe("def add(a, b):\n    return a + b  # sum");
      const colours = await blocks.locator("code span").evaluateAll((spans) =>
        spans.map((s) => [s.textContent, getComputedStyle(s).color]),
      );
      expect(colours).toContainEqual(["def", "rgb(0, 0, 255)"]);
      expect(colours).toContainEqual(["add", "rgb(121, 94, 38)"]);
      expect(colours).toContainEqual(["# sum", "rgb(0, 128, 0)"]);
    };
    await check();
    await page.screenshot({ path: join(artifactsDir(), "chat-code.png") });
    await page.reload();
    await connectedIn(page);
    await check();
    // Stored messages keep their text, not the skills that made them.
    expect(await rows(page)).toEqual(["user: write add", "assistant: Here you are:\ndef add(a, b):\n    return a + b  # sum\nDone."]);
    await page.close();
  });

  it("stops a reply: the partial text stays with its mark, a late done adds nothing", async () => {
    const { page } = await chat();
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      reply: [{ type: "chat.chunk", payload: { delta: "The first half" } }],
    });
    await send(page, "long story");
    await page.locator("[data-streaming]").getByText("The first half").waitFor();
    await page.getByRole("button", { name: "停止" }).click();
    await until(() => env.fake.framesOf("chat.stop").length, (n) => n === 1);
    env.fake.push("chat.chunk", { delta: " and the rest" });
    env.fake.push("chat.done", { fullContent: "The first half and the rest" });
    // Something after the late frames, to know they have been handled.
    env.fake.push("push.message", { content: "after", source: "test" });
    await page.getByText("after").waitFor();
    expect(await rows(page)).toEqual(["user: long story", "assistant: The first half\n(generation stopped)", "assistant: test\nafter"]);
    const stored = Object.entries(await storageOf(page)).find(([k]) => k.startsWith("quorvik-messages-"))![1];
    expect(JSON.parse(stored).map((m: { content: string }) => m.content)).toEqual([
      "long story",
      "The first half\n\n*(generation stopped)*",
    ]);
    await page.close();
  });

  it("draws only the reply's row while its pieces arrive", async () => {
    const { page } = await chat();
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      reply: [{ type: "chat.chunk", payload: { delta: "piece0 " } }],
    });
    await send(page, "count the draws");
    const reply = page.locator("[data-streaming]");
    await reply.getByText("piece0").waitFor();
    const draws = await DrawCounter.start(page);
    await draws.reset();
    for (let i = 1; i <= 5; i++) {
      env.fake.push("chat.chunk", { delta: `piece${i} ` });
      await reply.getByText(`piece${i}`).waitFor();
    }
    const counts = await draws.take(CHAT_PARTS);
    expect({ ...counts, reply: 0 }).toEqual({ screen: 0, sidebar: 0, list: 0, reply: 0 });
    expect(counts.reply).toBeGreaterThanOrEqual(5);
    env.fake.push("chat.done", {});
    await page.locator(".message-assistant:not([data-streaming])").getByText("piece5").waitFor();
    expect(drawnByNewMessage(await draws.take(CHAT_PARTS))).toEqual({ screen: true, sidebar: true, list: true });
    await page.close();
  });

  it("shows a long reply that comes at once from its end, the rest parsed in the frames after, one drawing a frame", async () => {
    const { page } = await chat();
    const parts = 120;
    const text = Array.from({ length: parts }, (_, i) => `Part ${String(i).padStart(3, "0")} with **bold** words ${"y".repeat(60)}\n\n`).join("");
    env.fake.script({ method: "WS", path: "chat.send", times: 1, reply: [{ type: "chat.chunk", payload: { delta: text } }] });
    // The row's changes, by frame.
    await page.evaluate(() => {
      const w = window as unknown as Drawings;
      w.frameNo = 0;
      w.changesByFrame = {};
      const tick = () => {
        w.frameNo += 1;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      new MutationObserver(() => {
        const row = document.querySelector("[data-streaming]");
        if (!row) return;
        w.changesByFrame[w.frameNo] = (w.changesByFrame[w.frameNo] ?? 0) + 1;
        // The first drawing that holds the reply's end.
        if (!w.first && row.textContent?.includes("Part 119"))
          w.first = {
            text: row.textContent,
            plain: row.querySelectorAll(".stream-block > .message-plain").length,
            lastParsed: row.querySelector(".stream-block:last-of-type strong") !== null,
          };
      }).observe(document.querySelector(".message-list")!, { childList: true, subtree: true, characterData: true });
    });
    await send(page, "all at once");
    const reply = page.locator("[data-streaming]");
    await reply.getByText("Part 119").waitFor();
    // Every part is there from the first drawing, the end already parsed.
    const first = (await page.evaluate(() => (window as unknown as Drawings).first))!;
    expect(first.text).toContain("Part 000");
    expect(first.lastParsed).toBe(true);
    expect(first.plain).toBeGreaterThan(0);
    await until(
      () => reply.evaluate((row) => row.querySelectorAll("strong").length),
      (n) => n === parts,
    );
    expect(await reply.locator(".stream-block > .message-plain").count()).toBe(0);
    const perFrame = await page.evaluate(() => Object.values((window as unknown as Drawings).changesByFrame));
    expect(perFrame.length).toBeGreaterThan(1);
    expect(Math.max(...perFrame)).toBe(1);
    await page.close();
  });

  it("puts a push that arrives during a reply after the reply", async () => {
    const { page } = await chat();
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      intervalMs: 40,
      reply: [
        { type: "chat.chunk", payload: { delta: "Reply part one, " } },
        { type: "push.message", payload: { content: "Your meeting starts soon", source: "Calendar" } },
        { type: "chat.chunk", payload: { delta: "part two." } },
        { type: "chat.done", payload: {} },
      ],
    });
    await send(page, "hi");
    await page.getByText("Your meeting starts soon").waitFor();
    expect(await rows(page)).toEqual([
      "user: hi",
      "assistant: Reply part one, part two.",
      "assistant: Calendar\nYour meeting starts soon",
    ]);
    await page.close();
  });

  it("keeps vault messages out of storage and drops them when the vault locks", async () => {
    const { page } = await chat();
    await send(page, "normal question");
    await finishedReply(page, "echo: normal question").waitFor();
    env.fake.push("vault.password.request", { isFirstTime: true });
    const dialog = page.getByRole("dialog", { name: "设置秘洞密码" });
    await dialog.waitFor();
    // Closed with Escape, the dialog forgets what was typed.
    await dialog.getByLabel("设置密码（至少4位）").fill("typed-then-left");
    await dialog.getByLabel("设置密码（至少4位）").press("Escape");
    await dialog.waitFor({ state: "detached" });
    env.fake.push("vault.password.request", { isFirstTime: true });
    expect(await dialog.getByLabel("设置密码（至少4位）").inputValue()).toBe("");
    await dialog.getByLabel("设置密码（至少4位）").fill("123");
    await dialog.getByLabel("确认密码").fill("123");
    await dialog.getByRole("button", { name: "设置并进入" }).click();
    await dialog.getByText("密码至少4位").waitFor();
    await dialog.getByLabel("设置密码（至少4位）").fill("secret-vault-pw");
    await dialog.getByLabel("确认密码").fill("secret-vault-pw");
    await dialog.getByLabel("确认密码").press("Enter");
    await page.getByText("秘洞模式").waitFor();
    expect(env.fake.framesOf("vault.password")[0].payload).toEqual({
      password: "secret-vault-pw",
      confirmPassword: "secret-vault-pw",
      isSetup: true,
    });
    await send(page, "my private diary");
    await finishedReply(page, "echo: my private diary").waitFor();
    await page.screenshot({ path: join(artifactsDir(), "chat-vault.png") });
    const items = JSON.stringify(await storageOf(page));
    expect(items).not.toContain("private diary");
    expect(items).not.toContain("secret-vault-pw");
    expect(items).not.toContain("秘洞已开启");
    // The vault's messages never went out as history.
    await send(page, "another secret");
    await finishedReply(page, "echo: another secret").waitFor();
    expect(env.fake.framesOf("chat.send").at(-1)!.payload.history).toEqual([
      { role: "user", content: "normal question" },
      { role: "assistant", content: "echo: normal question" },
    ]);
    env.fake.push("vault.locked", {});
    await page.getByText("秘洞模式").waitFor({ state: "detached" });
    expect(await rows(page)).toEqual(["user: normal question", "assistant: echo: normal question"]);
    await page.close();
  });

  it("keeps the vault dialog and its password when a drag from the field ends beside the card", async () => {
    const { page } = await chat();
    env.fake.push("vault.password.request", { isFirstTime: false });
    const dialog = page.getByRole("dialog", { name: "输入秘洞密码" });
    await dialog.waitFor();
    const field = dialog.getByLabel("输入密码");
    await field.fill("typed-secret");
    // Selecting what was typed, the mouse let go outside the card.
    const box = (await field.boundingBox())!;
    await page.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(4, 4, { steps: 5 });
    await page.mouse.up();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await dialog.count()).toBe(1);
    expect(await field.inputValue()).toBe("typed-secret");
    // A click beside the card still closes it.
    await page.mouse.click(4, 4);
    await dialog.waitFor({ state: "detached" });
    expect(env.fake.framesOf("vault.password")).toEqual([]);
    await page.close();
  });

  // After a server error, the box's own check still says why it sent nothing;
  // the server's old text stays away until its next answer.
  it.each([
    { box: "unlock", setup: false, server: "密码错误", sent: ["wrong-pw"], typed: [""], own: "请输入密码" },
    { box: "set-up", setup: true, server: "秘洞暂不可用", sent: ["good-pw-1", "good-pw-1"], typed: ["123", "123"], own: "密码至少4位" },
    { box: "set-up", setup: true, server: "秘洞暂不可用", sent: ["good-pw-1", "good-pw-1"], typed: ["abcd", "abce"], own: "两次密码不一致" },
  ])("the $box box shows $own after the server's $server, and sends nothing", async ({ setup, server, sent, typed, own }) => {
    const { page } = await chat();
    // Unlocking, the fake refuses a password it was never given with "密码错误".
    if (setup) {
      env.fake.script({ method: "WS", path: "vault.password", times: 2, reply: [{ type: "error", payload: { message: server, code: "VAULT_ERROR" } }] });
    }
    env.fake.push("vault.password.request", { isFirstTime: setup });
    const dialog = page.getByRole("dialog", { name: setup ? "设置秘洞密码" : "输入秘洞密码" });
    const fields = [dialog.getByLabel(setup ? "设置密码（至少4位）" : "输入密码"), dialog.getByLabel("确认密码")];
    const line = dialog.getByRole("alert");
    const enter = async (values: string[]) => {
      for (const [i, value] of values.entries()) await fields[i].fill(value);
      await fields[0].press("Enter");
    };

    await enter(sent);
    await dialog.getByText(server).waitFor();
    await enter(typed);
    await dialog.getByText(own).waitFor();
    expect(await line.innerText()).toBe(own);
    // Typing clears the box's own text; the old answer does not come back.
    await fields[0].press("x");
    await expect.poll(() => line.innerText()).toBe("");
    // The next answer shows, even when it is the same text.
    await enter(sent);
    await expect.poll(() => env.fake.framesOf("vault.password").length).toBe(2);
    await dialog.getByText(server).waitFor();
    // Only the two passwords that passed the check went out.
    expect(env.fake.framesOf("vault.password").map((f) => f.payload.password)).toEqual([sent[0], sent[0]]);
    await page.close();
  });

  it("opens the quota dialog on RATE_LIMITED and ends the reply", async () => {
    const { page } = await chat();
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      reply: [{ type: "error", payload: { message: "今日免费额度已用完，明天再来吧", code: "RATE_LIMITED" } }],
    });
    await send(page, "one more");
    const dialog = page.getByRole("alertdialog", { name: "额度已用完" });
    await dialog.getByText("今日免费额度已用完，明天再来吧").waitFor();
    await page.screenshot({ path: join(artifactsDir(), "chat-quota.png") });
    // The reply has ended: no waiting row, the input can send again.
    expect(await page.locator("[data-streaming]").count()).toBe(0);
    expect(await page.locator(".status-bar-error").count()).toBe(0);
    await dialog.getByRole("button", { name: "稍后再说" }).click();
    await dialog.waitFor({ state: "detached" });
    await send(page, "after the dialog");
    await finishedReply(page, "echo: after the dialog").waitFor();
    await page.close();
  });

  it("shows a dropped socket as disconnected and reconnects with back-off", async () => {
    const { page } = await chat();
    // The next two connects fail at once (the socket is dropped), then one succeeds.
    env.fake.script({ method: "WS", path: "connect", times: 2, destroy: true });
    const before = env.fake.framesOf("connect").length;
    const dropped = Date.now();
    env.fake.dropDesktops();
    await page.locator(".status-indicator.disconnected, .status-indicator.connecting").first().waitFor();
    await page.screenshot({ path: join(artifactsDir(), "chat-disconnected.png") });
    await connectedIn(page);
    const attempts = env.fake.framesOf("connect").slice(before).map((f) => f.receivedAt);
    expect(attempts).toHaveLength(3);
    const gaps = [attempts[0] - dropped, ...attempts.slice(1).map((t, i) => t - attempts[i])];
    // Each wait longer than the one before (doubling from 0.5 s, three quarters of it at least).
    expect(gaps[1]).toBeGreaterThan(gaps[0]);
    expect(gaps[2]).toBeGreaterThan(gaps[1]);
    expect(gaps[2]).toBeGreaterThanOrEqual(1300);
    // Connected again: a message goes through.
    await send(page, "back again");
    await finishedReply(page, "echo: back again").waitFor();
    await page.close();
  });

  it("stops trying after the server refuses the login, until the login changes", async () => {
    const { page } = await chat();
    env.fake.script({ method: "WS", path: "connect", body: { message: "Unauthorized: token expired", code: "AUTH_FAILED" } });
    const before = env.fake.framesOf("connect").length;
    env.fake.dropDesktops();
    await page.locator(".status-error", { hasText: "Unauthorized: token expired" }).waitFor();
    const refused = env.fake.framesOf("connect").length;
    await new Promise((r) => setTimeout(r, 2500));
    expect(env.fake.framesOf("connect").length).toBe(refused);
    expect(refused - before).toBe(1);
    await page.close();
  });
});

/** Whether the chat input has the keyboard focus. */
function inputFocused(page: Page): Promise<boolean> {
  return page.locator("textarea.chat-input").evaluate((e) => e === document.activeElement);
}

describe("focus and the disabled input", () => {
  it.each([
    ["Escape", (page: Page) => page.keyboard.press("Escape")],
    ["its close button", (page: Page) => page.locator(".settings-panel").getByRole("button", { name: "关闭" }).click()],
  ])("gives the cursor back to the chat input when the settings close with %s", async (_, close) => {
    const { page } = await chat();
    await expect.poll(() => inputFocused(page)).toBe(true);
    await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "设置" }).click();
    await page.locator(".settings-panel").waitFor();
    await close(page);
    await page.locator(".settings-panel").waitFor({ state: "detached" });
    await expect.poll(() => inputFocused(page)).toBe(true);
    await page.keyboard.type("typed at once");
    expect(await page.locator("textarea.chat-input").inputValue()).toBe("typed at once");
    await page.close();
  });

  it("gives the cursor back to the today screen when the settings close", async () => {
    const { page } = await chat(undefined, true);
    const justChat = page.locator(".today-screen").getByRole("button", { name: "随便聊聊" });
    const focused = () => justChat.evaluate((e) => e === document.activeElement);
    await expect.poll(focused).toBe(true);
    await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "设置" }).click();
    await page.locator(".settings-panel").waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".settings-panel").waitFor({ state: "detached" });
    await expect.poll(focused).toBe(true);
    // Enter goes on to the chat, whose input then has the cursor.
    await page.keyboard.press("Enter");
    await expect.poll(() => inputFocused(page)).toBe(true);
    await page.close();
  });

  it.each(["zh", "en"] as const)("looks disabled while not connected and takes the cursor back only from itself (%s)", async (locale) => {
    const { page } = await chat(locale);
    const input = page.locator("textarea.chat-input");
    await expect.poll(() => inputFocused(page)).toBe(true);
    const look = () =>
      input.evaluate((e) => {
        const wrapper = getComputedStyle(e.parentElement!);
        return { caret: getComputedStyle(e).caretColor, border: wrapper.borderTopColor, background: wrapper.backgroundColor };
      });
    const enabledLook = await look();

    // Disconnected for a few seconds (three failed connects with back-off): no caret, no focused border.
    env.fake.script({ method: "WS", path: "connect", times: 3, destroy: true });
    env.fake.dropDesktops();
    await page.locator("textarea.chat-input:disabled").waitFor();
    await expect.poll(() => inputFocused(page)).toBe(false);
    // The border eases to the resting colour.
    await expect.poll(look).toEqual({ caret: "rgba(0, 0, 0, 0)", border: "rgb(237, 232, 226)", background: "rgb(245, 241, 236)" });
    expect(enabledLook.background).not.toBe("rgb(245, 241, 236)");
    await page.screenshot({ path: join(artifactsDir(), `chat-input-disabled-${locale}.png`) });
    // Connected again: the cursor is back where the user left it.
    await connectedIn(page);
    await expect.poll(() => inputFocused(page)).toBe(true);
    expect((await look()).caret).not.toBe("rgba(0, 0, 0, 0)");
    await page.screenshot({ path: join(artifactsDir(), `chat-input-enabled-${locale}.png`) });
    await page.close();
  });

  it("leaves the focus where the user moved it while the input was disabled", async () => {
    const { page } = await chat();
    await expect.poll(() => inputFocused(page)).toBe(true);
    env.fake.script({ method: "WS", path: "connect", times: 3, destroy: true });
    env.fake.dropDesktops();
    await page.locator("textarea.chat-input:disabled").waitFor();
    const settings = page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "设置" });
    await settings.focus();
    await connectedIn(page);
    await page.locator("textarea.chat-input:enabled").waitFor();
    expect(await settings.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await inputFocused(page)).toBe(false);
    await page.close();
  });
});

describe("outside input", () => {
  it("never sends on Enter while an input method composes", async () => {
    const { page } = await chat();
    const input = page.getByRole("textbox", { name: "输入消息..." });
    await input.fill("你好");
    for (const init of [{ isComposing: true }, { keyCode: 229 }]) {
      await input.evaluate((el, i) => {
        el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, ...i }));
      }, init);
    }
    expect(await input.inputValue()).toBe("你好");
    await input.press("Enter");
    await finishedReply(page, "echo: 你好").waitFor();
    expect(env.fake.framesOf("chat.send")).toHaveLength(1);
  });

  it("shows hostile Markdown as text, runs nothing, and loads no image from this computer", async () => {
    const { page } = await chat();
    // A server on this computer that must never be asked for anything.
    const asked: string[] = [];
    const { createServer } = await import("node:http");
    const local = createServer((req, res) => {
      asked.push(req.url ?? "");
      res.end();
    });
    await new Promise<void>((ok) => local.listen(0, "127.0.0.1", ok));
    const port = (local.address() as { port: number }).port;
    const reply = [
      "<script>window.__pwned = 1</script>",
      '<iframe src="javascript:window.__pwned = 2"></iframe>',
      "[click me](javascript:window.__pwned=3)",
      '<img src="x" onerror="window.__pwned = 4">',
      `![local](http://127.0.0.1:${port}/secret.png)`,
      `![private](http://192.168.1.1/router.png)`,
      `![platform](${env.fake.url}/files/pixel.png)`,
      "[safe](https://example.com/page)",
    ].join("\n\n");
    env.fake.script({ method: "WS", path: "chat.send", times: 1, reply: [{ type: "chat.done", payload: { fullContent: reply } }] });
    await send(page, "attack");
    const content = page.locator(".message-assistant .message-content").last();
    await content.getByText("click me").waitFor();
    await content.locator('img[alt="platform"]').waitFor();
    expect(await page.locator(".message-list script, .message-list iframe").count()).toBe(0);
    expect(await content.innerText()).toContain("<script>window.__pwned = 1</script>");
    expect(await content.locator("img").evaluateAll((imgs) => imgs.map((i) => i.getAttribute("alt")))).toEqual(["platform"]);
    expect(await content.locator("a").evaluateAll((links) => links.map((a) => a.getAttribute("href")))).toEqual([
      "https://example.com/page",
    ]);
    const url = page.url();
    await content.getByText("click me").click();
    expect(page.url()).toBe(url);
    expect(await page.evaluate(() => (window as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(asked).toEqual([]);
    await new Promise<void>((ok) => local.close(() => ok()));
  });

  it("keeps the page when a link in the reply being streamed is clicked", async () => {
    const { page } = await chat();
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      reply: [{ type: "chat.chunk", payload: { delta: "See [the notes](javascript:void(0)) and [this page](#top)" } }],
    });
    await send(page, "links");
    const streaming = page.locator("[data-streaming]");
    await streaming.getByText("the notes").waitFor();
    await page.evaluate(() => ((window as { __marker?: number }).__marker = 1));
    await streaming.getByText("the notes").click();
    await streaming.getByText("this page").click();
    expect(await page.evaluate(() => (window as { __marker?: number }).__marker)).toBe(1);
    expect(new URL(page.url()).hash).toBe("");
  });

  it("takes malformed events, unknown types and a megabyte in one chunk without breaking", async () => {
    const { page } = await chat();
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      intervalMs: 20,
      reply: [
        { type: "chat.chunk", payload: { delta: 5 } },
        { type: "chat.chunk", payload: { delta: { html: "<b>x</b>" } } },
        { type: "chat.chunk", payload: "not an object" },
        { type: "chat.chunk" },
        { type: "skill.start", payload: { skillName: ["x"], description: 7 } },
        { type: "skill.result", payload: null },
        { type: "push.message", payload: { content: { a: 1 }, source: 9 } },
        { type: "vault.password.request", payload: "yes" },
        { type: "made.up.type", payload: { delta: "ignored" } },
        { type: "chat.chunk", payload: { delta: "x".repeat(1 << 20) } },
        { type: "chat.done", payload: { fullContent: ["not", "text"], skillsInvoked: "nope", attachments: { url: 1 } } },
      ],
    });
    await send(page, "stress");
    const long = page.locator(".long-message-pre");
    await long.waitFor({ timeout: 20_000 });
    expect((await long.textContent())!.length).toBe(1 << 20);
    // Still working afterwards.
    await page.getByRole("button", { name: "取消" }).click();
    await send(page, "still there?");
    await finishedReply(page, "echo: still there?").waitFor();
    expect(env.pageErrors).toEqual([]);
  });
});
