// Which mascot moves: only the one that says something (the newest reply's,
// or the thinking one while a reply comes), still for those who ask for less
// motion, and none while the page says nobody is looking. The built page in
// Chromium against the fake platform, its native calls carried by quorvik-host.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { finishedReply, storedLogin, suiteEnvironment } from "./harness";

const env = suiteEnvironment({ noPageErrors: true });
const PHONE = "13912345678";
const CONVERSATION = "conv-mascots";


type Stored = { role: "user" | "assistant"; content: string };

/** The app logged in, showing a stored conversation of these messages. */
async function chatWith(messages: Stored[], beforeStart?: (tab: Page) => Promise<void>): Promise<Page> {
  const user = env.fake.addUser(PHONE, "pw-123456");
  const page = await env.openApp({
    beforeStart,
    storage: {
      "quorvik-auth": storedLogin(user, PHONE),
      "quorvik-lastGreetingDate": new Date().toISOString().slice(0, 10),
      "quorvik-conversations": JSON.stringify([
        { id: CONVERSATION, title: "mascots", mode: "builtin", userId: user.userId, createdAt: 1, updatedAt: 2 },
      ]),
      [`quorvik-messages-${CONVERSATION}`]: JSON.stringify(
        messages.map((m, i) => ({ id: `m${i}`, conversationId: CONVERSATION, timestamp: Date.now() - 60_000 + i, ...m })),
      ),
    },
  });
  await page.getByText(messages.at(-1)!.content).waitFor();
  return page;
}

/**
 * Every mascot in the list, in order: the text of the row it stands beside
 * (the streaming row: "(streaming)") and the animation it runs, "" for none.
 */
async function mascots(page: Page): Promise<string[]> {
  return page.locator(".message-list .assistant-avatar").evaluateAll((els) =>
    els.map((el) => {
      const row = el.closest(".message")!;
      const text = row.hasAttribute("data-streaming") ? "(streaming)" : row.querySelector(".message-content p, .message-content")!.textContent!.trim();
      const style = getComputedStyle(el);
      const running = style.animationName !== "none" && style.animationPlayState === "running";
      return `${text.replace(/复制消息|重试|由 AI 生成/g, "").trim()}: ${running ? style.animationName : ""}`;
    }),
  );
}

/**
 * The most elements one of Chromium's style passes took in the frames after
 * `change` ran in the page: the change's own pass. A pass of its own for some
 * other element (an animation's frame) does not add to it.
 */
async function restyledBy(page: Page, change: () => unknown): Promise<number> {
  const cdp = await page.context().newCDPSession(page);
  const events: { name: string; args?: { elementCount?: number } }[] = [];
  cdp.on("Tracing.dataCollected", ({ value }) => events.push(...(value as unknown as typeof events)));
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", { traceConfig: { includedCategories: ["devtools.timeline"] } });
  await page.evaluate(change);
  // Two frames: the change's style pass has run.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await cdp.send("Tracing.end");
  await complete;
  await cdp.detach();
  return Math.max(0, ...events.filter((e) => e.name === "UpdateLayoutTree").map((e) => e.args?.elementCount ?? 0));
}

const CONVERSATION_OF_TWO_RUNS: Stored[] = [
  { role: "user", content: "first question" },
  { role: "assistant", content: "first answer" },
  { role: "user", content: "second question" },
  { role: "assistant", content: "second answer" },
  { role: "assistant", content: "a follow-up" },
];

describe("the mascots", () => {
  it("move only beside the newest reply; a new reply takes the motion over", async () => {
    const page = await chatWith(CONVERSATION_OF_TWO_RUNS);
    // The newest reply's run shows one mascot, on its first row.
    expect(await mascots(page)).toEqual(["first answer: ", "second answer: breathe"]);

    await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
    const input = page.getByRole("textbox", { name: "输入消息..." });
    await input.fill("third question");
    await input.press("Enter");
    await finishedReply(page, "echo: third question").waitFor();
    await expect
      .poll(() => mascots(page), { message: "the motion moved to the new reply" })
      .toEqual(["first answer: ", "second answer: ", "echo: third question: breathe"]);
  });

  it("leave the motion to the thinking mascot while a reply comes", async () => {
    const page = await chatWith(CONVERSATION_OF_TWO_RUNS.slice(0, 4));
    await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
    // The reply's first words, then a long pause: the reply is still coming while the test looks.
    env.fake.script({
      method: "WS",
      path: "chat.send",
      times: 1,
      reply: [{ type: "chat.chunk", payload: { delta: "let me think" } }, { waitMs: 30_000 }],
    });
    const input = page.getByRole("textbox", { name: "输入消息..." });
    await input.fill("a hard one");
    await input.press("Enter");
    await page.locator("[data-streaming]").getByText("let me think").waitFor();
    expect(await mascots(page)).toEqual(["first answer: ", "second answer: ", "(streaming): breathe-fast"]);
  });

  it("hold still for those who ask for less motion", async () => {
    const page = await chatWith(CONVERSATION_OF_TWO_RUNS, (tab) => tab.emulateMedia({ reducedMotion: "reduce" }));
    expect(await mascots(page)).toEqual(["first answer: ", "second answer: "]);
    await page.emulateMedia({ reducedMotion: "no-preference" });
    expect(await mascots(page)).toEqual(["first answer: ", "second answer: breathe"]);
  });

  it("and every other endless animation hold their frame while nobody looks", async () => {
    const page = await chatWith(CONVERSATION_OF_TWO_RUNS);
    // Every rule of the page's style sheets that animates without end, and an
    // element for each: a new endless animation must be added here and to the
    // rule that pauses them.
    const endless = await page.evaluate(() => {
      const found: string[] = [];
      const walk = (rules: CSSRuleList) => {
        for (const rule of rules) {
          if (rule instanceof CSSStyleRule && rule.style.animationIterationCount === "infinite") found.push(rule.selectorText);
          if ("cssRules" in rule) walk((rule as CSSGroupingRule).cssRules);
        }
      };
      for (const sheet of document.styleSheets) walk(sheet.cssRules);
      return found.sort();
    });
    expect(endless).toEqual(
      [
        ".avatar-breathe",
        ".avatar-bounce",
        ".avatar-thinking",
        ".connecting-dots::after",
        ".cursor-blink",
        ".spinner",
        ".spinner-small",
        ".status-dot.connecting",
        ".status-indicator.connecting::before",
      ].sort(),
    );
    await page.evaluate(() => {
      const probe = document.createElement("div");
      probe.id = "probe";
      probe.innerHTML = [
        '<span class="avatar-breathe"></span><span class="avatar-bounce"></span><span class="avatar-thinking"></span>',
        '<span class="connecting-dots"></span><span class="cursor-blink"></span><span class="spinner"></span>',
        '<span class="spinner-small"></span><span class="status-dot connecting"></span><span class="status-indicator connecting"></span>',
      ].join("");
      document.body.appendChild(probe);
    });
    // Each probe's animation, on the element or its ::before or ::after, and whether it runs.
    const probes = () =>
      page.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => ((a.effect as KeyframeEffect).target as Element).closest("#probe"))
          .map((a) => a.playState),
      );
    expect(await probes()).toEqual(Array(9).fill("running"));
    // What the watcher sets when the window is hidden, minimised or left alone.
    await page.evaluate(() => (document.documentElement.dataset.motion = "paused"));
    expect(await mascots(page)).toEqual(["first answer: ", "second answer: "]);
    expect(await probes()).toEqual(Array(9).fill("paused"));
    await page.evaluate(() => delete document.documentElement.dataset.motion);
    expect(await mascots(page)).toEqual(["first answer: ", "second answer: breathe"]);
    expect(await probes()).toEqual(Array(9).fill("running"));
  });

  it("hold and move again without restyling a long conversation", async () => {
    // A hold or a return of the motion restyles only what animates: a style
    // pass over every element of the page takes 0.6-0.8 s with 500 messages
    // in the program's window, and the return comes with the user's first key.
    const long: Stored[] = Array.from({ length: 50 }, (_, i) => ({
      role: i % 2 ? "assistant" : "user",
      content: i === 49 ? "the last answer" : i % 2 ? `An answer with **bold**, \`code\` and a list:\n\n- one\n- two\n\n> and a quote ${i}` : `question ${i}`,
    }));
    const page = await chatWith(long);
    // Connected first: the status bar's own change would restyle in the same frames.
    await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
    const elements = await page.evaluate(() => document.querySelectorAll("*").length);
    const pause = await restyledBy(page, () => (document.documentElement.dataset.motion = "paused"));
    const resume = await restyledBy(page, () => delete document.documentElement.dataset.motion);
    // About 650 elements; a rule over all of them restyles some 300 (the rows
    // in view), where the animated few are all that need it.
    expect(elements).toBeGreaterThan(500);
    expect(pause).toBeLessThan(20);
    expect(resume).toBeLessThan(20);
  });
});
