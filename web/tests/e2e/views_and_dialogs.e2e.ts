// What lies over what, and what leads where: the quota dialog's upgrade, the
// sidebar over the service frames, the vault dialog over every other dialog,
// the membership view's clock, the days together as each view counts them,
// and a complaint whose answer the page may not read.
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeUser } from "./fake_platform.mjs";
import { artifactsDir, finishedReply, storedLogin, suiteEnvironment } from "./harness";

const env = suiteEnvironment();
let count = 0;


/** The app with a stored login, connected to the fake, on the chat; `before` sees the tab before the app starts. */
async function chat(before?: (page: Page) => Promise<void>): Promise<{ page: Page; user: FakeUser }> {
  count += 1;
  const user = env.fake.addUser(`1380000${String(count).padStart(4, "0")}`, "pw-123456");
  const page = await env.openApp({
    storage: { "quorvik-auth": storedLogin(user, "13800000000"), "quorvik-lastGreetingDate": new Date().toISOString().slice(0, 10) },
    beforeStart: before,
  });
  await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
  return { page, user };
}

async function send(page: Page, text: string) {
  const input = page.getByRole("textbox", { name: "输入消息..." });
  await input.fill(text);
  await input.press("Enter");
}

function sidebar(page: Page, entry: string) {
  return page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: entry });
}

/** Whether the element at the centre of `locator`'s box is inside it: nothing else lies over it. */
async function onTop(page: Page, selector: string): Promise<boolean> {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return false;
    const box = el.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit !== null && el.contains(hit);
  }, selector);
}

function rateLimitNextMessage() {
  env.fake.script({
    method: "WS",
    path: "chat.send",
    times: 1,
    reply: [{ type: "error", payload: { message: "今日免费额度已用完，明天再来吧", code: "RATE_LIMITED" } }],
  });
}

describe("the quota dialog", () => {
  it("upgrades: the dialog closes and membership opens", async () => {
    const { page } = await chat();
    rateLimitNextMessage();
    await send(page, "one more");
    const dialog = page.getByRole("alertdialog", { name: "额度已用完" });
    await dialog.getByRole("button", { name: "升级会员" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.locator(".membership-panel").getByText("免费版").waitFor();
    await page.screenshot({ path: join(artifactsDir(), "quota-upgrade-membership.png") });
    // Back on the chat, the dialog stays closed and the chat goes on.
    await page.locator(".panel-close").click();
    await send(page, "after the upgrade");
    await finishedReply(page, "echo: after the upgrade").waitFor();
    expect(await dialog.count()).toBe(0);
    expect(env.pageErrors).toEqual([]);
  });
});

describe("the keyboard under the quota dialog", () => {
  it.each([
    ["Escape", (page: Page) => page.keyboard.press("Escape")],
    ["its button", (page: Page) => page.getByRole("alertdialog").getByRole("button", { name: "稍后再说" }).click()],
  ])("stays out of the chat while it is open, and goes back there when it closes by %s", async (_how, close) => {
    const { page } = await chat();
    rateLimitNextMessage();
    await send(page, "one more");
    const dialog = page.getByRole("alertdialog", { name: "额度已用完" });
    await dialog.waitFor();
    const input = page.getByRole("textbox", { name: "输入消息..." });
    await page.keyboard.type("typed");
    expect(await input.inputValue()).toBe("");
    await close(page);
    await dialog.waitFor({ state: "detached" });
    await page.keyboard.type("hello");
    expect(await input.inputValue()).toBe("hello");
    expect(env.fake.framesOf("chat.send").map((f) => f.payload?.content)).toEqual(["one more"]);
    expect(env.pageErrors).toEqual([]);
  });
});

describe("the sidebar over a service frame", () => {
  const openCs = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event("open-cs")));
  const openTrading = async (page: Page) => {
    await sidebar(page, "Skills").click();
    await page.locator(".skills-pro-card").click();
  };
  it.each([
    ["customer service", "Skills", ".skills-panel", "泽朵客服", openCs],
    ["customer service", "设置", ".settings-panel", "泽朵客服", openCs],
    ["trading analysis", "泽朵对你的了解", ".memory-panel", "ZALTO 交易分析助手", openTrading],
    ["trading analysis", "会员中心", ".membership-panel", "ZALTO 交易分析助手", openTrading],
  ])("the %s frame gives way to the view the sidebar's %s opens", async (_name, entry, view, frameTitle, open) => {
    const { page } = await chat();
    await open(page);
    const frame = page.locator(`iframe[title="${frameTitle}"]`);
    await frame.waitFor({ state: "attached" });
    await sidebar(page, entry).click();
    await page.locator(view).waitFor();
    await frame.waitFor({ state: "detached" });
    expect(env.pageErrors).toEqual([]);
  });
});

describe("my skills", () => {
  it("shows in the main panel beside the sidebar, and gives way to the chat on its back button and on Escape", async () => {
    const { page, user } = await chat();
    user.installed.add("weather");
    const input = page.getByRole("textbox", { name: "输入消息..." });
    const open = async () => {
      await page.getByRole("button", { name: "已具备的技能" }).click();
      await page.locator(".main-panel").getByText("天气查询").waitFor();
    };
    await open();
    expect(await page.locator(".main-panel").getByRole("heading", { name: "已具备的技能" }).count()).toBe(1);
    expect(await sidebar(page, "Skills").isVisible()).toBe(true);
    expect(await input.count()).toBe(0);
    await page.screenshot({ path: join(artifactsDir(), "my-skills-zh.png") });

    await page.getByRole("button", { name: "← 返回对话" }).click();
    await input.waitFor();
    await open();
    await page.keyboard.press("Escape");
    await input.waitFor();
    expect(await page.getByText("天气查询").count()).toBe(0);
    expect(env.pageErrors).toEqual([]);
  });
});

describe("the vault dialog", () => {
  it.each([
    [
      "the changelog dialog",
      ".changelog-dialog",
      async () => {
        env.fake.script({
          method: "GET",
          path: "/api/changelog",
          body: { versions: [{ version: "3.1.0", force_update: false, changelog: { zh: ["更快"] } }], should_show_pre: false, should_show_post: true },
        });
      },
      async () => {},
    ],
    [
      "the quota dialog",
      ".quota-modal",
      async () => rateLimitNextMessage(),
      async (page: Page) => send(page, "one more"),
    ],
  ])("lies over %s", async (name, under, prepare, show) => {
    await prepare();
    const { page } = await chat();
    await show(page);
    await page.locator(under).waitFor();
    env.fake.push("vault.password.request", { isFirstTime: true });
    const vault = page.getByRole("dialog", { name: "设置秘洞密码" });
    await vault.waitFor();
    expect(await onTop(page, '[aria-labelledby="vault-title"]')).toBe(true);
    expect(await page.locator(under).count()).toBe(1);
    await page.screenshot({ path: join(artifactsDir(), `vault-over-${name.split(" ")[1]}.png`) });
    // It takes the pointer: its own button closes it.
    await vault.getByRole("button", { name: "取消" }).click();
    await vault.waitFor({ state: "detached" });
    expect(env.pageErrors).toEqual([]);
  });
});

describe("the keyboard in the vault box", () => {
  it("stays there when Ctrl+N closes the view beneath it", async () => {
    const { page } = await chat();
    await sidebar(page, "设置").click();
    await page.locator(".settings-panel").waitFor();
    env.fake.push("vault.password.request", { isFirstTime: false });
    const vault = page.getByRole("dialog", { name: "输入秘洞密码" });
    const field = vault.getByPlaceholder("输入密码");
    await field.waitFor();
    await page.keyboard.type("se");
    await page.keyboard.press("Control+n");
    await page.locator(".settings-panel").waitFor({ state: "detached" });
    await page.keyboard.type("cret");
    await page.keyboard.press("Enter");
    // The whole password went to the vault, none of it to the chat.
    await expect.poll(() => env.fake.framesOf("vault.password").map((f) => f.payload?.password)).toEqual(["secret"]);
    expect(await page.getByRole("textbox", { name: "输入消息..." }).inputValue()).toBe("");
    expect(env.fake.framesOf("chat.send")).toEqual([]);
    expect(env.pageErrors).toEqual([]);
  });

  it.each([
    ["Escape", (page: Page) => page.keyboard.press("Escape")],
    ["its cancel button", (page: Page) => page.getByRole("dialog", { name: "输入秘洞密码" }).getByRole("button", { name: "取消" }).click()],
  ])("goes to the chat when the box closes by %s after Ctrl+N closed the view beneath it", async (_how, close) => {
    const { page } = await chat();
    await sidebar(page, "设置").click();
    await page.locator(".settings-panel").waitFor();
    env.fake.push("vault.password.request", { isFirstTime: false });
    const vault = page.getByRole("dialog", { name: "输入秘洞密码" });
    await vault.getByPlaceholder("输入密码").waitFor();
    await page.keyboard.press("Control+n");
    await page.locator(".settings-panel").waitFor({ state: "detached" });
    await close(page);
    await vault.waitFor({ state: "detached" });
    // What was opened beneath the box has gone: the chat it went back to takes the keyboard.
    await page.keyboard.type("hello");
    expect(await page.getByRole("textbox", { name: "输入消息..." }).inputValue()).toBe("hello");
    expect(env.pageErrors).toEqual([]);
  });
});

describe("Escape over the version notice", () => {
  const notice = (force: boolean) => ({
    versions: [{ version: "3.1.0", force_update: force, changelog: { zh: ["更快的启动"] } }],
    should_show_pre: true,
    should_show_post: false,
  });
  const settle = (page: Page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  /** The next refresh, on the window's focus once five minutes have passed (the page's clock installed), brings the notice. */
  async function bringNotice(page: Page, force: boolean) {
    env.fake.script({ method: "GET", path: "/api/changelog", body: notice(force), times: 1 });
    await page.clock.fastForward("05:01");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  }
  /** The refresh after the next five minutes no longer flags a notice. */
  async function noticeGoes(page: Page) {
    env.fake.script({ method: "GET", path: "/api/changelog", body: { versions: [], should_show_pre: false, should_show_post: false }, times: 1 });
    await page.clock.fastForward("05:01");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  }
  const chatInput = (page: Page) => page.getByRole("textbox", { name: "输入消息..." });
  /**
   * Escape closes the vault box, the notice beneath it stays and takes the
   * keyboard (nothing typed reaches the chat under it); the next Escape closes the notice.
   */
  async function escapeInTurn(page: Page, vault: Locator, dialog: Locator) {
    await page.keyboard.press("Escape");
    await vault.waitFor({ state: "detached" });
    await settle(page);
    expect(await dialog.isVisible()).toBe(true);
    expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await page.keyboard.type("hi");
    expect(await chatInput(page).inputValue()).toBe("");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // The last one closed: the chat has the keyboard.
    await page.keyboard.type("hello");
    expect(await chatInput(page).inputValue()).toBe("hello");
    expect(env.pageErrors).toEqual([]);
  }

  it("hands the keyboard to the chat when the notice shown at start closes", async () => {
    env.fake.script({ method: "GET", path: "/api/changelog", body: notice(false), times: 1 });
    const { page } = await chat();
    const dialog = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.keyboard.type("hello");
    expect(await chatInput(page).inputValue()).toBe("hello");
    expect(env.pageErrors).toEqual([]);
  });

  it("closes the notice after a click on its text, as a click beside it does: nothing acknowledged", async () => {
    env.fake.script({ method: "GET", path: "/api/changelog", body: notice(false), times: 1 });
    const { page } = await chat();
    const dialog = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await dialog.getByText("更快的启动").click();
    // No control took the click: the keyboard is on the notice itself.
    expect(await dialog.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(env.fake.requestsTo("/api/changelog/ack")).toEqual([]);
    expect(env.pageErrors).toEqual([]);
  });

  it("closes the vault box over the notice first, then the notice", async () => {
    env.fake.script({ method: "GET", path: "/api/changelog", body: notice(false), times: 1 });
    const { page } = await chat();
    const dialog = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await dialog.waitFor();
    env.fake.push("vault.password.request", { isFirstTime: true });
    const vault = page.getByRole("dialog", { name: "设置秘洞密码" });
    await vault.getByRole("heading", { name: "设置秘洞密码" }).click();
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
    await escapeInTurn(page, vault, dialog);
  });

  it("closes the vault box first when the notice comes while the box is open, beneath it", async () => {
    const { page } = await chat(async (tab) => {
      await tab.clock.install({ time: Date.now() });
    });
    env.fake.push("vault.password.request", { isFirstTime: true });
    const vault = page.getByRole("dialog", { name: "设置秘洞密码" });
    const field = vault.getByPlaceholder("设置密码（至少4位）");
    await field.waitFor();
    await field.pressSequentially("ab");
    await bringNotice(page, false);
    const dialog = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await dialog.waitFor();
    // Drawn beneath the box, it leaves the typing where it was.
    await field.pressSequentially("cd");
    expect(await field.inputValue()).toBe("abcd");
    await escapeInTurn(page, vault, dialog);
  });

  it("keeps the typing in the vault box when the notice beneath it goes away", async () => {
    const { page } = await chat(async (tab) => {
      await tab.clock.install({ time: Date.now() });
    });
    await bringNotice(page, false);
    const dialog = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await dialog.waitFor();
    env.fake.push("vault.password.request", { isFirstTime: true });
    const vault = page.getByRole("dialog", { name: "设置秘洞密码" });
    const field = vault.getByPlaceholder("设置密码（至少4位）");
    await field.waitFor();
    await page.keyboard.type("se");
    await noticeGoes(page);
    await dialog.waitFor({ state: "detached" });
    await page.keyboard.type("cret");
    await page.keyboard.press("Enter");
    // The whole password is the box's: none of it went to the chat, nor as a message.
    expect(await field.inputValue()).toBe("secret");
    expect(await chatInput(page).inputValue()).toBe("");
    expect(env.fake.framesOf("chat.send")).toEqual([]);
    expect(env.pageErrors).toEqual([]);
  });

  it("leaves a forced notice open, and the view beneath it too", async () => {
    const { page } = await chat(async (tab) => {
      await tab.clock.install({ time: Date.now() });
    });
    await sidebar(page, "会员中心").click();
    const heading = page.getByRole("heading", { name: "会员中心" });
    await heading.waitFor();
    await bringNotice(page, true);
    const dialog = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await dialog.waitFor();
    for (const focus of ["inside it", "outside it"]) {
      if (focus === "outside it") await dialog.getByText("更快的启动").click();
      await page.keyboard.press("Escape");
      await settle(page);
      expect(await dialog.isVisible(), focus).toBe(true);
      expect(await heading.isVisible(), focus).toBe(true);
    }
    expect(env.pageErrors).toEqual([]);
  });
});

describe("the membership view", () => {
  it("stops offering a refund once 72 hours have passed since the payment, while it stays open", async () => {
    const { page, user } = await chat(async (tab) => {
      await tab.clock.install({ time: Date.now() });
    });
    const now = await page.evaluate(() => Date.now());
    user.orders.push({
      id: "order-72h",
      duration: "month",
      created_at: now - 72 * 3_600_000 + 120_000,
      paid_at: now - 72 * 3_600_000 + 120_000,
      amount: 2900,
      status: "paid",
      channel: "WECHAT",
    });
    await sidebar(page, "会员中心").click();
    await page.getByRole("button", { name: /^订单记录/ }).click();
    const refund = page.getByRole("button", { name: "申请退款" });
    await refund.waitFor();
    // Three minutes later, without anything else happening on the page.
    await page.clock.fastForward("03:00");
    await refund.waitFor({ state: "detached" });
    await page.locator(".mem-order-row").getByText("已支付").waitFor();
    expect(env.pageErrors).toEqual([]);
  });
});

describe("the days together", () => {
  const TEXT = {
    zh: { group: "账户与助手", memory: "泽朵对你的了解", today: "陪伴你第 350 天", inMemory: "已陪伴你 350 天" },
    en: { group: "Account and assistant", memory: "What ZALTO Knows", today: "Day 350 together", inMemory: "Day 350 together" },
  } as const;

  it.each(["zh", "en"] as const)("are the same number in the sidebar, on the today screen and in the memory view (%s)", async (locale) => {
    count += 1;
    const user = env.fake.addUser(`1380000${String(count).padStart(4, "0")}`, "pw-123456");
    // Half way through the account's 350th day: a count that rounds one way
    // here and the other way there is a day apart.
    const now = user.createdAt + 349 * 86_400_000 + 12 * 3_600_000;
    const storage: Record<string, string> = { "quorvik-auth": storedLogin(user, "13800000000") };
    if (locale === "en") storage["quorvik-settings"] = JSON.stringify({ state: { locale }, version: 11 });
    const page = await env.openApp({ storage, beforeStart: (tab) => tab.clock.install({ time: now }) });
    await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });

    expect(await page.locator(".sidebar-days").innerText()).toBe("陪伴你第 350 天");
    expect(await page.locator(".today-screen .today-companion").innerText()).toBe(TEXT[locale].today);
    await page.screenshot({ path: join(artifactsDir(), `days-today-${locale}.png`) });
    await page.getByRole("group", { name: TEXT[locale].group }).getByRole("button", { name: TEXT[locale].memory }).click();
    const since = page.locator(".memory-panel .memory-since");
    await since.waitFor();
    expect(await since.innerText()).toBe(TEXT[locale].inMemory);
    await page.screenshot({ path: join(artifactsDir(), `days-memory-${locale}.png`) });
  });
});

describe("a complaint whose answer the page may not read", () => {
  it("is sent once, and the form shows the failure", async () => {
    const { page } = await chat();
    await sidebar(page, "设置").click();
    await page.getByRole("button", { name: /投诉与举报/ }).click();
    const dialog = page.getByRole("dialog", { name: "投诉与举报" });
    await dialog.getByLabel(/详细描述/).fill("有人在群里发布诈骗链接");
    // The platform takes the POST, but answers it without the page's CORS headers.
    env.fake.script({ method: "POST", path: "/api/safety/complaint", times: 1, noCors: true, body: { ok: true, message: "举报已收到" } });
    await dialog.getByRole("button", { name: "提交" }).click();
    await dialog.getByRole("alert").waitFor();
    const posts = env.fake.requestsTo("/api/safety/complaint").filter((r) => r.method === "POST");
    expect(posts).toHaveLength(1);
    expect(env.fake.complaints).toEqual([]);
    expect(await dialog.getByLabel(/详细描述/).inputValue()).toBe("有人在群里发布诈骗链接");
    expect(env.pageErrors).toEqual([]);
  });
});
