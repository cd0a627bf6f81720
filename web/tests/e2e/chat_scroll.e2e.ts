// Where the chat's view stays while a reply streams and when it ends: the
// built page in Chromium against the fake platform, the reply's pieces sent
// one by one by the test, the list scrolled with the mouse wheel as a reader
// does.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactsDir, finishedReply, storedLogin, suiteEnvironment, type StorageItems } from "./harness";

const env = suiteEnvironment();
const PHONE = "13912345600";


const CONVERSATION = "conv-scroll";

/** Today as the greeting keeps it (the local date): the chat, not the greeting. */
function today(): string {
  const d = new Date();
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** How the stored messages go: who wrote message `i`, and when. */
interface Shape {
  assistant: (i: number) => boolean;
  minutesApart: number;
}
const TURNS: Shape = { assistant: (i) => i % 2 === 1, minutesApart: 1 };

/** The app logged in, on a conversation of `stored` messages, connected. */
async function chat(stored: number, locale: "zh" | "en" = "zh", shape: Shape = TURNS): Promise<Page> {
  const user = env.fake.addUser(PHONE, "pw-123456");
  const now = Date.now();
  const storage: StorageItems = {
    "quorvik-auth": storedLogin(user, PHONE),
    "quorvik-lastGreetingDate": today(),
    "quorvik-settings": JSON.stringify({ state: { locale }, version: 11 }),
  };
  if (stored > 0) {
    storage["quorvik-single-conv-migrated"] = "1";
    storage["quorvik-conversations"] = JSON.stringify([
      { id: CONVERSATION, title: "scroll", mode: "builtin", userId: user.userId, createdAt: now, updatedAt: now },
    ]);
    storage[`quorvik-messages-${CONVERSATION}`] = JSON.stringify(
      Array.from({ length: stored }, (_, i) => ({
        id: `stored-${i}`,
        conversationId: CONVERSATION,
        role: shape.assistant(i) ? "assistant" : "user",
        content: shape.assistant(i) ? `Answer ${i}.\n\nIt has two paragraphs, the second one long enough to wrap once or twice in the bubble.` : `Question ${i}`,
        timestamp: now - (stored - i) * shape.minutesApart * 60_000,
      })),
    );
  }
  const page = await env.openApp({ storage });
  await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
  return page;
}

/** A paragraph of the reply: several lines on screen. */
function paragraph(n: number): string {
  return `Paragraph ${n} of the reply. ` + "It goes on for a while so that it takes a few lines in the bubble. ".repeat(5) + "\n\n";
}

interface View {
  /** How far the view is from the end of the list (0: at the end). */
  fromEnd: number;
  scrollTop: number;
  /** Whether the list can scroll at all. */
  scrollable: boolean;
}

/**
 * The list's view once it has settled: its scroll position and height
 * unchanged over 10 frames in a row (a smooth scroll or a late layout moves
 * them first).
 */
async function settledView(page: Page): Promise<View> {
  return page.locator(".message-list").evaluate(
    (list) =>
      new Promise<View>((resolve, reject) => {
        const started = performance.now();
        let last = "";
        let same = 0;
        const look = () => {
          const now = `${list.scrollTop}/${list.scrollHeight}/${list.clientHeight}`;
          same = now === last ? same + 1 : 0;
          last = now;
          if (same >= 10) {
            return resolve({
              fromEnd: list.scrollHeight - list.clientHeight - list.scrollTop,
              scrollTop: list.scrollTop,
              scrollable: list.scrollHeight > list.clientHeight,
            });
          }
          if (performance.now() - started > 10_000) return reject(new Error(`the list never settled (last ${now})`));
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      }),
  );
}

/** Where a stored message's row is, from the top of the list's view. */
async function rowOffset(page: Page, id: string): Promise<number> {
  return page.locator(".message-list").evaluate((list, index) => {
    const rows = [...list.querySelectorAll<HTMLElement>(".message:not([data-streaming])")];
    const row = rows.find((r) => /(?:Question|Answer) (\d+)/.exec(r.textContent ?? "")?.[1] === String(index));
    if (!row) throw new Error(`no row of stored message ${index}`);
    return row.getBoundingClientRect().top - list.getBoundingClientRect().top;
  }, Number(id.replace("stored-", "")));
}

/** The stored message whose row is at the top of the view. */
async function topRow(page: Page): Promise<string> {
  return page.locator(".message-list").evaluate((list) => {
    const top = list.getBoundingClientRect().top;
    for (const row of list.querySelectorAll<HTMLElement>(".message:not([data-streaming])")) {
      const box = row.getBoundingClientRect();
      if (box.bottom > top + 8) {
        const m = /(?:Question|Answer) (\d+)/.exec(row.textContent ?? "");
        if (m) return `stored-${m[1]}`;
      }
    }
    throw new Error("no stored row in view");
  });
}

/** Sends the message; the reply starts with `first` and the rest is pushed by the test. */
async function ask(page: Page, first: string) {
  env.fake.script({ method: "WS", path: "chat.send", times: 1, reply: [{ type: "chat.chunk", payload: { delta: first } }] });
  const input = page.locator("textarea.chat-input");
  await input.fill("Tell me a long story");
  await input.press("Enter");
  await page.locator("[data-streaming]").getByText("Paragraph 1 of the reply.").waitFor();
}

/** One more piece of the reply, on screen. */
async function piece(page: Page, n: number) {
  env.fake.push("chat.chunk", { delta: paragraph(n) });
  await page.locator("[data-streaming]").getByText(`Paragraph ${n} of the reply.`).waitFor();
}

/** The reply ends: done from the server, or Stop from the user. */
async function end(page: Page, how: "done" | "stop", text: string) {
  if (how === "done") env.fake.push("chat.done", { fullContent: text });
  else await page.locator(".btn-stop").click();
  await page.locator("[data-streaming]").waitFor({ state: "detached" });
  await page.locator(".message-assistant").last().getByText(`Paragraph ${PIECES} of the reply.`).waitFor();
}

/** Scrolls the list with the mouse wheel, as a reader does. */
async function wheel(page: Page, deltaY: number) {
  const box = (await page.locator(".message-list").boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, deltaY);
}

const PIECES = 8;
const reply = Array.from({ length: PIECES }, (_, i) => paragraph(i + 1)).join("");

describe("the chat's view", () => {
  it.each([
    ["a long conversation, the reply done", 30, "done"],
    ["a long conversation, the reply stopped", 30, "stop"],
    ["a new conversation, the reply done", 0, "done"],
    ["a new conversation, the reply stopped", 0, "stop"],
  ] as const)("follows the reply and stays at the end when it ends: %s", async (_, stored, how) => {
    const page = await chat(stored);
    expect((await settledView(page)).fromEnd).toBeLessThanOrEqual(1);
    await ask(page, paragraph(1));
    for (let n = 2; n <= PIECES; n++) {
      await piece(page, n);
      const view = await settledView(page);
      expect(view.fromEnd, `at the end after piece ${n}`).toBeLessThanOrEqual(1);
    }
    expect((await settledView(page)).scrollable, "a reply taller than the view").toBe(true);
    await end(page, how, reply);
    const view = await settledView(page);
    expect(view.fromEnd, "still at the end once the reply has ended").toBeLessThanOrEqual(1);
    // The reply's last lines are on screen, above the input.
    const last = page.locator(".message-assistant").last();
    const [row, list] = [(await last.boundingBox())!, (await page.locator(".message-list").boundingBox())!];
    expect(row.y + row.height).toBeLessThanOrEqual(list.y + list.height);
    if (stored > 0 && how === "done") await page.screenshot({ path: join(artifactsDir(), "chat-scroll-end-zh.png") });
  });

  it.each(["done", "stop"] as const)("leaves a reader who scrolled up where they are, while it streams and when it ends (%s)", async (how) => {
    const page = await chat(30);
    await ask(page, paragraph(1));
    await piece(page, 2);
    await piece(page, 3);
    await settledView(page);
    // Up to read an earlier answer.
    await wheel(page, -700);
    const reading = await settledView(page);
    expect(reading.fromEnd, "scrolled up").toBeGreaterThan(500);
    const anchor = await topRow(page);
    const offset = await rowOffset(page, anchor);

    for (let n = 4; n <= PIECES; n++) await piece(page, n);
    expect((await settledView(page)).scrollTop, "not taken down while the reply grows").toBe(reading.scrollTop);
    expect(await rowOffset(page, anchor)).toBe(offset);

    await end(page, how, reply);
    expect((await settledView(page)).scrollTop, "not moved when the reply ends").toBe(reading.scrollTop);
    expect(await rowOffset(page, anchor)).toBe(offset);
    if (how === "done") await page.screenshot({ path: join(artifactsDir(), "chat-scroll-reading-zh.png") });
  });

  it("follows again once the reader is back at the end, and goes to the end for their own message", async () => {
    const page = await chat(30, "en");
    await ask(page, paragraph(1));
    await piece(page, 2);
    await wheel(page, -700);
    expect((await settledView(page)).fromEnd).toBeGreaterThan(500);
    // Back down to the end: the reply is followed again.
    await wheel(page, 5000);
    expect((await settledView(page)).fromEnd).toBeLessThanOrEqual(1);
    for (let n = 3; n <= PIECES; n++) await piece(page, n);
    expect((await settledView(page)).fromEnd, "following the reply again").toBeLessThanOrEqual(1);
    await end(page, "done", reply);
    expect((await settledView(page)).fromEnd).toBeLessThanOrEqual(1);
    await page.screenshot({ path: join(artifactsDir(), "chat-scroll-end-en.png") });

    // Scrolled up, the reader sends a message: the view goes to it.
    await wheel(page, -1500);
    expect((await settledView(page)).fromEnd).toBeGreaterThan(500);
    const input = page.locator("textarea.chat-input");
    await input.fill("one more thing");
    await input.press("Enter");
    await finishedReply(page, "echo: one more thing").waitFor();
    expect((await settledView(page)).fromEnd, "at the end with the user's own message and its answer").toBeLessThanOrEqual(1);
  });

  it.each([
    ["zh", "已具备的技能"],
    ["en", "Active Skills"],
  ] as const)("keeps the skills button clear of every message and in view, wherever the list is scrolled (%s)", async (locale, label) => {
    const page = await chat(30, locale);
    const button = page.getByRole("button", { name: label });
    await button.waitFor();
    await settledView(page);
    // From the top to the end, a few lines at a time: what of each bubble and
    // avatar shows in the list's view keeps 4 px from the button, which stays
    // in view and on top.
    const faults = await page.locator(".message-list").evaluate(
      async (list, label) => {
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        const button = [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === label)!;
        const faults: string[] = [];
        const end = list.scrollHeight - list.clientHeight;
        for (let top = 0; top <= end + 23; top += 23) {
          list.scrollTop = Math.min(top, end);
          await frame();
          await frame();
          const b = button.getBoundingClientRect();
          const l = list.getBoundingClientRect();
          const shown = { top: l.top + list.clientTop, bottom: l.top + list.clientTop + list.clientHeight };
          const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
          if (!hit || !button.contains(hit) || b.bottom <= 0) faults.push(`at ${list.scrollTop}: the button is hidden`);
          for (const part of list.querySelectorAll<HTMLElement>(".message .message-content, .message .message-avatar")) {
            const r = part.getBoundingClientRect();
            const top = Math.max(r.top, shown.top);
            const bottom = Math.min(r.bottom, shown.bottom);
            if (bottom <= top) continue;
            if (r.left < b.right + 4 && b.left - 4 < r.right && top < b.bottom + 4 && b.top - 4 < bottom) {
              const row = part.closest(".message")!;
              faults.push(`at ${list.scrollTop}: over the ${part.className} of "${row.textContent?.slice(0, 12)}"`);
            }
          }
        }
        list.scrollTop = end / 2;
        await frame();
        return faults;
      },
      label,
    );
    await settledView(page);
    await page.screenshot({ path: join(artifactsDir(), `chat-skills-button-${locale}.png`) });
    expect(faults).toEqual([]);
  });
});

describe("a long conversation", () => {
  /** Scrolls the list to its top as a dragged scroll bar does; where the stored row `id` then is in the view. */
  async function toTop(page: Page, id: string): Promise<number> {
    return page.locator(".message-list").evaluate((list, index) => {
      list.scrollTop = 0;
      const rows = [...list.querySelectorAll<HTMLElement>(".message")];
      const row = rows.find((r) => /(?:Question|Answer) (\d+)/.exec(r.textContent ?? "")?.[1] === String(index));
      if (!row) throw new Error(`no row of stored message ${index}`);
      return row.getBoundingClientRect().top - list.getBoundingClientRect().top;
    }, Number(id.replace("stored-", "")));
  }

  it("moves what the reader sees only as far as the wheel turns, while the rows above are first laid out", async () => {
    // Rows off screen wait at an estimated height; the real one must not move the view.
    const page = await chat(50, "en");
    await expect.poll(() => page.locator(".message").count(), { message: "the 50 messages" }).toBe(50);
    const moves: string[] = [];
    for (let step = 0; step < 24; step++) {
      if ((await settledView(page)).scrollTop < 100) break;
      const anchor = await topRow(page);
      const before = await rowOffset(page, anchor);
      await wheel(page, -100);
      await settledView(page);
      moves.push(`${anchor} moved ${(await rowOffset(page, anchor)) - before}`);
    }
    expect(moves.length, "turns of the wheel before the top").toBeGreaterThan(10);
    expect(moves).toEqual(moves.map((m) => m.replace(/moved .*/, "moved 100")));
  });

  it("loads 50 older messages at a time at the top, leaving the row being read where it was", async () => {
    const page = await chat(120, "en");
    const rows = page.locator(".message");
    await expect.poll(() => rows.count(), { message: "the newest 50 messages" }).toBe(50);
    expect((await settledView(page)).fromEnd).toBeLessThanOrEqual(1);

    const before = await toTop(page, "stored-70");
    await expect.poll(() => rows.count(), { message: "50 older messages" }).toBe(100);
    const view = await settledView(page);
    const after = await rowOffset(page, "stored-70");
    expect(Math.abs(after - before), `the row read before the older ones came: ${before} px, then ${after} px`).toBeLessThanOrEqual(1);
    expect(view.scrollTop).toBeGreaterThan(0);
    expect(await page.locator(".load-more-indicator").count(), "more to load").toBe(1);

    await toTop(page, "stored-20");
    await expect.poll(() => rows.count(), { message: "the last 20 messages" }).toBe(120);
    await expect.poll(() => page.locator(".load-more-indicator").count(), { message: "no more to load" }).toBe(0);
    expect((await settledView(page)).fromEnd, "still away from the end").toBeGreaterThan(500);
  });

  it("draws a page of older messages a few rows a frame, those next to the view first", async () => {
    // Fifty rows drawn in one frame stall the reader's scroll in the window.
    const page = await chat(120, "en");
    await expect.poll(() => page.locator(".message").count(), { message: "the newest 50 messages" }).toBe(50);
    await page.locator(".message-list").evaluate((list) => {
      const frames: number[][] = [];
      let drawn: number[] = [];
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (!(node instanceof Element)) continue;
            const rows = node.matches(".message") ? [node] : [...node.querySelectorAll(".message")];
            for (const row of rows) drawn.push(Number(/(?:Question|Answer) (\d+)/.exec(row.textContent ?? "")?.[1]));
          }
        }
      }).observe(list, { childList: true, subtree: true });
      const tick = () => {
        if (drawn.length) frames.push(drawn.sort((a, b) => b - a));
        drawn = [];
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      (window as unknown as { drawnByFrame: number[][] }).drawnByFrame = frames;
    });
    const before = await toTop(page, "stored-70");
    await expect.poll(() => page.locator(".message").count(), { message: "50 older messages" }).toBe(100);
    await settledView(page);
    const frames = await page.evaluate(() => (window as unknown as { drawnByFrame: number[][] }).drawnByFrame);
    expect(frames.flat(), "newest first, each once").toEqual(Array.from({ length: 50 }, (_, i) => 69 - i));
    expect(Math.max(...frames.map((f) => f.length)), `rows drawn a frame: ${JSON.stringify(frames)}`).toBeLessThanOrEqual(4);
    expect(Math.abs((await rowOffset(page, "stored-70")) - before), "the row being read stays").toBeLessThanOrEqual(1);
  });

  it("heads each day and each run of replies once the older rows are all drawn", async () => {
    // A row's heading and mascot depend on the row before it, which a page coming in a few rows a frame changes.
    const shape: Shape = { assistant: (i) => i % 3 !== 0, minutesApart: 5 * 60 };
    const page = await chat(120, "en", shape);
    const list = page.locator(".message-list");
    await expect.poll(() => page.locator(".message").count(), { message: "the newest 50 messages" }).toBe(50);
    await expect
      .poll(
        async () => {
          await list.evaluate((l) => (l.scrollTop = 0));
          return (await page.locator(".message").count()) === 120 && (await page.locator(".load-more-indicator").count()) === 0;
        },
        { message: "all 120 messages drawn", timeout: 30_000 },
      )
      .toBe(true);
    const shown = await page.locator(".message-rows").evaluate((rows) =>
      [...rows.querySelectorAll(".message, .date-separator")].map((el) =>
        el.matches(".date-separator")
          ? `day ${el.textContent}`
          : `${/(?:Question|Answer) (\d+)/.exec(el.textContent ?? "")?.[1]}${el.querySelector(".mascot") ? " mascot" : ""}`,
      ),
    );
    // The days as the page's own clock sees the stored times.
    const dayOf = await page.evaluate((key) => {
      const stored = JSON.parse(localStorage.getItem(key) ?? "[]") as Array<{ timestamp: number }>;
      return stored.map((m) => new Date(m.timestamp).toDateString());
    }, `quorvik-messages-${CONVERSATION}`);
    expect(dayOf).toHaveLength(120);
    const days = shown.filter((s) => s.startsWith("day "));
    expect(new Set(days).size, "each day headed once").toBe(days.length);
    const expected: string[] = [];
    for (let i = 0; i < 120; i++) {
      if (i === 0 || dayOf[i] !== dayOf[i - 1]) expected.push("day");
      expected.push(`${i}${shape.assistant(i) && !shape.assistant(i - 1) ? " mascot" : ""}`);
    }
    expect(shown.map((s) => (s.startsWith("day ") ? "day" : s))).toEqual(expected);
  });
});
