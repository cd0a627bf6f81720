// The keyboard under an open overlay: Tab and Shift+Tab stay in the overlay on
// top, what is typed there with Enter never reaches the chat beneath it, and
// once the overlays have closed the chat's input has the keyboard.
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactsDir, storedLogin, suiteEnvironment } from "./harness";

const env = suiteEnvironment();
let count = 0;

/** The app with a stored login, connected to the fake, on the chat; its clock is the test's. */
async function chat(): Promise<Page> {
  count += 1;
  const user = env.fake.addUser(`1371111${String(count).padStart(4, "0")}`, "pw-123456");
  const page = await env.openApp({
    storage: { "quorvik-auth": storedLogin(user, "13711110000"), "quorvik-lastGreetingDate": new Date().toISOString().slice(0, 10) },
    beforeStart: (tab) => tab.clock.install({ time: Date.now() }),
  });
  await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
  return page;
}

const chatInput = (page: Page) => page.getByRole("textbox", { name: "输入消息..." });

async function send(page: Page, text: string) {
  await chatInput(page).fill(text);
  await chatInput(page).press("Enter");
}

function sidebar(page: Page, entry: string) {
  return page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: entry });
}

const settle = (page: Page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

/** Where the keyboard is: the focused control's name, marked "outside" when it is not in `box`. */
function stop(box: Locator): Promise<string> {
  return box.evaluate((el) => {
    const at = document.activeElement;
    const name = (e: Element) =>
      e === document.body
        ? "body"
        : `${e.tagName.toLowerCase()} ${(e.getAttribute("aria-label") ?? e.getAttribute("placeholder") ?? e.textContent ?? "").trim()}`;
    if (!at) return "outside: nothing";
    return el.contains(at) ? name(at) : `outside: ${name(at)}`;
  });
}

/** The overlay's own controls, by the same names. */
function controls(box: Locator): Promise<string[]> {
  return box.evaluate((el) => {
    const name = (e: Element) =>
      `${e.tagName.toLowerCase()} ${(e.getAttribute("aria-label") ?? e.getAttribute("placeholder") ?? e.textContent ?? "").trim()}`;
    const all = el.querySelectorAll("button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href]");
    return [...all].filter((e) => e.getClientRects().length > 0).map(name);
  });
}

/** How each overlay is brought over the chat; answers its box. */
const overlays: Array<[string, (page: Page) => Promise<Locator>]> = [
  [
    "the vault box",
    async (page) => {
      env.fake.push("vault.password.request", { isFirstTime: true });
      const box = page.getByRole("dialog", { name: "设置秘洞密码" });
      await box.getByPlaceholder("设置密码（至少4位）").waitFor();
      return box;
    },
  ],
  [
    "the quota dialog",
    async (page) => {
      env.fake.script({
        method: "WS",
        path: "chat.send",
        times: 1,
        reply: [{ type: "error", payload: { message: "今日免费额度已用完，明天再来吧", code: "RATE_LIMITED" } }],
      });
      await send(page, "one more");
      const box = page.getByRole("alertdialog", { name: "额度已用完" });
      await box.waitFor();
      return box;
    },
  ],
  [
    "the version notice",
    async (page) => {
      env.fake.script({
        method: "GET",
        path: "/api/changelog",
        times: 1,
        body: { versions: [{ version: "3.1.0", force_update: false, changelog: { zh: ["更快"] } }], should_show_pre: false, should_show_post: true },
      });
      // The next fetch comes with the window's focus, once five minutes have passed.
      await page.clock.fastForward("05:01");
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      const box = page.getByRole("dialog", { name: "泽朵升级了，看看新功能" });
      await box.waitFor();
      return box;
    },
  ],
  [
    "the image preview",
    async (page) => {
      env.fake.script({
        method: "WS",
        path: "chat.send",
        times: 1,
        reply: [
          { type: "chat.chunk", payload: { delta: "a picture" } },
          {
            type: "chat.done",
            payload: {
              fullContent: "a picture",
              skillsInvoked: [],
              attachments: [{ id: "a1", type: "image", url: "/api/invite/poster?code=preview", name: "poster.png", size: 10, mimeType: "image/png" }],
            },
          },
        ],
      });
      await send(page, "show me");
      await page.locator(".attachment-image-picture").click();
      const box = page.locator(".image-lightbox");
      await box.waitFor();
      return box;
    },
  ],
  [
    "the invite poster over the invite box",
    async (page) => {
      await sidebar(page, "设置").click();
      await page.getByRole("button", { name: /邀请好友送会员/ }).click();
      const invite = page.getByRole("dialog", { name: "邀请好友送会员" });
      await invite.getByRole("button", { name: /生成海报/ }).click();
      const box = page.getByRole("dialog", { name: "invite poster" });
      await box.waitFor();
      return box;
    },
  ],
  [
    "the complaint form",
    async (page) => {
      await sidebar(page, "设置").click();
      await page.locator(".settings-complaint-entry").click();
      const box = page.getByRole("dialog", { name: "投诉与举报" });
      await box.locator("textarea").waitFor();
      return box;
    },
  ],
  [
    "the add-skill menu",
    async (page) => {
      await sidebar(page, "Skills").click();
      await page.getByRole("button", { name: "+ 添加技能" }).click();
      const box = page.getByRole("dialog", { name: "添加技能" });
      await box.waitFor();
      return box;
    },
  ],
];

describe("the keyboard under an open overlay", () => {
  it.each(overlays)("stays in %s: Tab cycles there, nothing typed reaches the chat, which takes the keyboard after Escape", async (name, open) => {
    const page = await chat();
    const box = await open(page);
    await settle(page);
    const sentBefore = env.fake.framesOf("chat.send").length;
    expect(await stop(box), "at its opening").not.toMatch(/^outside/);
    const own = await controls(box);
    const stops: string[] = [];
    for (const key of [...Array<string>(20).fill("Tab"), ...Array<string>(20).fill("Shift+Tab")]) {
      await page.keyboard.press(key);
      stops.push(await stop(box));
    }
    expect(stops.filter((s) => s.startsWith("outside"))).toEqual([]);
    // Each of its own controls takes its turn.
    expect(new Set(stops)).toEqual(new Set(own));
    await page.screenshot({ path: join(artifactsDir(), `keys-${name.replaceAll(" ", "-")}.png`) });

    await page.keyboard.type("leak");
    await page.keyboard.press("Enter");
    await settle(page);
    // Over a view, the chat is not drawn at all.
    if (await chatInput(page).count()) expect(await chatInput(page).inputValue()).toBe("");
    // Escape closes one overlay (or view) at a time, the top one first, until the chat shows.
    for (let i = 0; i < 5 && ((await page.locator('[aria-modal="true"]').count()) > 0 || !(await chatInput(page).isVisible())); i++) {
      await page.keyboard.press("Escape");
      await settle(page);
    }
    expect(await page.locator('[aria-modal="true"]').count()).toBe(0);
    await page.keyboard.type("hello");
    expect(await chatInput(page).inputValue()).toBe("hello");
    expect(env.fake.framesOf("chat.send").length).toBe(sentBefore);
    expect(env.pageErrors).toEqual([]);
  });

  it("stays in the vault box over the version notice, and only Escape by Escape goes back to the chat", async () => {
    env.fake.script({
      method: "GET",
      path: "/api/changelog",
      times: 1,
      body: { versions: [{ version: "3.1.0", force_update: false, changelog: { zh: ["更快"] } }], should_show_pre: true, should_show_post: false },
    });
    const page = await chat();
    const notice = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await notice.waitFor();
    env.fake.push("vault.password.request", { isFirstTime: false });
    const vault = page.getByRole("dialog", { name: "输入秘洞密码" });
    await vault.getByPlaceholder("输入密码").waitFor();
    for (const [box, others] of [
      [vault, notice],
      [notice, vault],
    ] as const) {
      if (box === notice) {
        await page.keyboard.press("Escape");
        await vault.waitFor({ state: "detached" });
      }
      expect(await others.count()).toBe(box === vault ? 1 : 0);
      const stops: string[] = [];
      for (const key of [...Array<string>(10).fill("Tab"), ...Array<string>(10).fill("Shift+Tab")]) {
        await page.keyboard.press(key);
        stops.push(await stop(box));
      }
      expect(stops.filter((s) => s.startsWith("outside"))).toEqual([]);
      expect(new Set(stops)).toEqual(new Set(await controls(box)));
    }
    await page.keyboard.press("Escape");
    await notice.waitFor({ state: "detached" });
    await page.keyboard.type("hello");
    expect(await chatInput(page).inputValue()).toBe("hello");
    expect(env.fake.framesOf("chat.send")).toEqual([]);
    expect(env.pageErrors).toEqual([]);
  });

  it("presses nothing with the rest of a sentence typed on as the notice shows: its space and Enter neither acknowledge it nor send the chat's text", async () => {
    const page = await chat();
    const sent = env.fake.framesOf("chat.send").length;
    await chatInput(page).focus();
    await page.keyboard.type("half of a");
    // It arrives unasked: the refresh that comes with the window's focus.
    env.fake.script({
      method: "GET",
      path: "/api/changelog",
      times: 1,
      body: { versions: [{ version: "3.1.0", force_update: false, changelog: { zh: ["更快"] } }], should_show_pre: false, should_show_post: true },
    });
    await page.clock.fastForward("05:01");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const box = page.getByRole("dialog", { name: "泽朵升级了，看看新功能" });
    await box.waitFor();
    await settle(page);
    await page.keyboard.type(" sentence");
    await page.keyboard.press("Enter");
    await settle(page);
    expect(await box.isVisible()).toBe(true);
    expect(await chatInput(page).inputValue()).toBe("half of a");
    // Closed on purpose, the chat has the keyboard and its text again.
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });
    await page.keyboard.type("!");
    expect(await chatInput(page).inputValue()).toBe("half of a!");
    expect(env.fake.requestsTo("/api/changelog/ack")).toEqual([]);
    expect(env.fake.framesOf("chat.send").length).toBe(sent);
    expect(env.pageErrors).toEqual([]);
  });

  it("keeps the keyboard when the page beneath asks for it", async () => {
    const page = await chat();
    env.fake.push("vault.password.request", { isFirstTime: true });
    const field = page.getByRole("dialog", { name: "设置秘洞密码" }).getByPlaceholder("设置密码（至少4位）");
    await field.waitFor();
    // As the chat's input does when its connection comes back.
    await chatInput(page).evaluate((el) => el.focus());
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(env.pageErrors).toEqual([]);
  });
});
