// The account views (settings, skills, memory, membership, invite, complaint)
// in Chromium, their native calls carried to the real quorvik-host, against
// the fake platform. The host's save dialog answers from --dialogs, and
// `open_url` reaches a stand-in xdg-open that writes down what it was given.
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { defaultLibrary, type FakeUser } from "./fake_platform.mjs";
import { artifactsDir, startEnvironment, storageOf, type Environment } from "./harness";

let env: Environment;
let scratch: string;
let posterPath: string;
let unwritablePath: string;
let openedRecord: string;

const PASSWORD = "pass-word-1";
let phones = 0;
function newUser(): { phone: string; user: FakeUser } {
  phones += 1;
  const phone = `1370000${String(phones).padStart(4, "0")}`;
  return { phone, user: env.fake.addUser(phone, PASSWORD) };
}

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), "account-views-"));
  posterPath = join(scratch, "saved-poster.png");
  unwritablePath = join(scratch, "no-such-folder", "poster.png");
  openedRecord = join(scratch, "opened");
  // Appends every URL it is handed, one per line, as the system's opener would receive it.
  writeFileSync(join(scratch, "xdg-open"), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done >> '${openedRecord}'\n`);
  chmodSync(join(scratch, "xdg-open"), 0o755);
  env = await startEnvironment({
    // Each page's host: the first save dialog is cancelled, the second picks
    // a path in no folder (the write fails), the third picks posterPath.
    hostArgs: ["--dialogs", JSON.stringify({ save: [null, unwritablePath, posterPath] })],
    env: { PATH: `${scratch}:${process.env.PATH}` },
  });
});

afterAll(async () => {
  await env?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

beforeEach(() => {
  env.fake.requests = [];
  env.fake.frames = [];
  env.fake.scripts = [];
  env.fake.library = defaultLibrary();
  expect(env.pageErrors).toEqual([]);
});

function opened(): string[] {
  return existsSync(openedRecord) ? readFileSync(openedRecord, "utf8").split("\n").filter(Boolean) : [];
}

/** The app, logged in as `phone` through the login screen, on the main screen. */
async function loggedIn(phone: string, beforeStart?: (tab: Page) => void): Promise<Page> {
  const page = await env.openApp({ beforeStart });
  await page.getByLabel("手机号").fill(phone);
  await page.getByLabel("密码", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "登录", exact: true }).last().click();
  await page.getByRole("group", { name: "账户与助手" }).waitFor();
  return page;
}

async function openView(page: Page, entry: string) {
  await page.getByRole("group", { name: /^(账户与助手|Account and assistant)$/ }).getByRole("button", { name: entry }).click();
}

/** A skill's card in the library, by its shown name. */
function card(page: Page, name: string) {
  return page.locator(".skill-card").filter({ has: page.getByRole("button", { name, exact: true }) });
}

/** Whether the middle of the element is drawn by it: no overlay lies over it. */
function drawnOnTop(locator: Locator): Promise<boolean> {
  return locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit !== null && el.contains(hit);
  });
}

async function shot(page: Page, name: string) {
  await page.screenshot({ path: join(artifactsDir(), `${name}.png`) });
}

async function settingsOf(page: Page, userId: string): Promise<Record<string, unknown>> {
  const items = await storageOf(page);
  return JSON.parse(items[`quorvik-settings-${userId}`] ?? '{"state":{}}').state;
}

describe("settings panel", () => {
  it("logs out of the panel to the login screen alone, and the next user does not get the previous user's API key", async () => {
    const a = newUser();
    const b = newUser();
    const page = await loggedIn(a.phone);
    await openView(page, "设置");
    await page.getByRole("button", { name: "自带 Key" }).click();
    await page.getByLabel("API Key（密钥）").fill("sk-user-a");
    await page.getByRole("button", { name: "保存设置" }).click();
    await page.getByRole("button", { name: "已保存！" }).waitFor();
    expect(await settingsOf(page, a.user.userId)).toMatchObject({ apiKey: "sk-user-a", builtinSubMode: "byok" });
    await shot(page, "settings-zh");

    // Logging out inside the panel closes it: while logged out only the login screen shows.
    await page.locator(".settings-panel").getByRole("button", { name: "登出" }).click();
    await page.locator(".settings-panel").waitFor({ state: "detached" });
    await page.getByRole("heading", { name: "ZALTO" }).waitFor();
    expect(await page.locator(".account-view-layer").count()).toBe(0);
    await shot(page, "logged-out-from-settings-zh");
    await page.getByLabel("手机号").fill(b.phone);
    await page.getByLabel("密码", { exact: true }).fill(PASSWORD);
    await page.getByRole("button", { name: "登录", exact: true }).last().click();
    await page.getByRole("group", { name: "账户与助手" }).waitFor();
    // The views of the last user are closed: the next one starts on the chat.
    expect(await page.locator(".settings-panel").count()).toBe(0);

    await openView(page, "设置");
    await page.getByRole("button", { name: "保存设置" }).click();
    await page.getByRole("button", { name: "已保存！" }).waitFor();
    const second = await settingsOf(page, b.user.userId);
    expect(second.apiKey).toBe("");
    expect(second.builtinSubMode).toBe("free");
    expect(await settingsOf(page, a.user.userId)).toMatchObject({ apiKey: "sk-user-a" });
    expect(JSON.parse((await storageOf(page))["quorvik-auth"]).state.userId).toBe(b.user.userId);
    await page.close();
  });

  it("a logout inside it closes it, back to the login screen with the cursor in the phone field", async () => {
    const { phone } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "设置");
    const panel = page.locator(".settings-panel");
    await panel.getByRole("button", { name: "登出" }).click();
    await panel.waitFor({ state: "detached" });
    // The login screen is the only screen, and typing goes straight into its phone field.
    const field = page.getByLabel("手机号");
    await expect.poll(() => field.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await page.getByLabel("手机号").count()).toBe(1);
    await shot(page, "login-after-settings-zh");
    await page.keyboard.type(phone);
    expect(await field.inputValue()).toBe(phone);
    // Escape finds no view to close on the login screen.
    await page.keyboard.press("Escape");
    expect(await field.inputValue()).toBe(phone);
    await page.close();
  });

  it("puts the personalization switch back when the platform answers {ok:false}", async () => {
    const { phone, user } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "设置");
    const toggle = page.getByRole("switch", { name: "个性化推荐" });
    await expect.poll(() => env.fake.requestsTo("/api/user/settings/personalization").length).toBe(1);
    expect(await toggle.getAttribute("aria-checked")).toBe("true");

    env.fake.script({ method: "PUT", path: "/api/user/settings/personalization", body: { ok: false }, delayMs: 300, times: 1 });
    await toggle.click();
    expect(await toggle.getAttribute("aria-checked")).toBe("false"); // at once, before the answer
    await page.getByRole("alert").filter({ hasText: "failed" }).waitFor();
    expect(await toggle.getAttribute("aria-checked")).toBe("true");
    expect(user.personalization).toBe(true);

    // From the page itself (its origin), with the bearer token.
    const put = env.fake.requestsTo("/api/user/settings/personalization").find((r) => r.method === "PUT")!;
    expect(put.body).toEqual({ enabled: false });
    expect(put.headers.origin).toBe(env.pageUrl);
    expect(put.headers.authorization).toBe(`Bearer ${user.token}`);

    await toggle.click();
    await expect.poll(() => user.personalization).toBe(false);
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    await page.close();
  });

  it("keeps the user's choice over a read that arrives late", async () => {
    const { phone, user } = newUser();
    const page = await loggedIn(phone);
    env.fake.script({ method: "GET", path: "/api/user/settings/personalization", body: { ok: true, enabled: true }, delayMs: 1500, times: 1 });
    const lateRead = page.waitForResponse(
      (r) => r.url().endsWith("/api/user/settings/personalization") && r.request().method() === "GET",
    );
    await openView(page, "设置");
    const toggle = page.getByRole("switch", { name: "个性化推荐" });
    await toggle.click();
    // The browser may hold the write until the read of the same address has answered.
    await expect.poll(() => user.personalization, { timeout: 10_000 }).toBe(false);
    await expect.poll(() => toggle.getAttribute("aria-disabled")).toBe("false");
    await (await lateRead).finished();
    // Two frames after the read's answer was handed to the page, its "enabled: true" is dropped.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    await page.close();
  });

  it("sends a complaint, through http_fetch when the page's origin is refused", async () => {
    const { phone, user } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "设置");
    await page.getByRole("button", { name: /投诉与举报/ }).click();
    const dialog = page.getByRole("dialog", { name: "投诉与举报" });
    const submit = dialog.getByRole("button", { name: "提交" });
    await dialog.getByLabel(/详细描述/).fill("   ");
    expect(await submit.isDisabled()).toBe(true);
    await dialog.getByLabel(/详细描述/).fill("x".repeat(2500));
    await dialog.getByText("2000 / 2000").waitFor();
    await dialog.getByLabel(/详细描述/).fill("有人在群里发布诈骗链接");
    await dialog.getByLabel("联系邮箱").fill("me@example");
    await submit.click();
    await dialog.getByRole("alert").filter({ hasText: "邮箱格式不正确" }).waitFor();
    await dialog.getByLabel("联系邮箱").fill(" me@example.com ");
    await shot(page, "complaint-zh");

    env.fake.origins.delete(env.pageUrl);
    try {
      await submit.click();
      await page.getByRole("dialog", { name: "提交成功" }).getByText("举报已收到").waitFor();
    } finally {
      env.fake.origins.add(env.pageUrl);
    }
    expect(env.fake.complaints.at(-1)).toEqual({
      userId: user.userId,
      description: "有人在群里发布诈骗链接",
      reporter_email: "me@example.com",
    });
    const sent = env.fake.requestsTo("/api/safety/complaint").at(-1)!;
    expect(sent.headers.origin).toBeUndefined(); // carried by the native side
    await page.close();
  });

  it("shows the invite code and saves the poster through the save dialog", async () => {
    const { phone, user } = newUser();
    user.rewards = [
      { reward_type: "register_inviter", status: "confirmed", days: 3 },
      { reward_type: "register_inviter", status: "confirmed", days: 3 },
      { reward_type: "register_inviter", status: "confirmed", days: 3 },
      { reward_type: "register_inviter", status: "pending", days: 3 },
      { reward_type: "first_purchase", status: "locked", days: 30 },
    ];
    // What the native side answered each poster save, in order.
    const sent = new Map<number, string>();
    const saveAnswers: unknown[] = [];
    const page = await loggedIn(phone, (tab) =>
      tab.on("websocket", (socket) => {
        socket.on("framesent", ({ payload }) => {
          const call = JSON.parse(String(payload)) as { id: number; cmd: string };
          sent.set(call.id, call.cmd);
        });
        socket.on("framereceived", ({ payload }) => {
          const answer = JSON.parse(String(payload)) as { id?: number };
          if (answer.id !== undefined && sent.get(answer.id) === "save_url_to_file") saveAnswers.push(answer);
        });
      }),
    );
    await openView(page, "设置");
    await page.getByRole("button", { name: /邀请好友送会员/ }).click();
    const dialog = page.getByRole("dialog", { name: "邀请好友送会员" });
    await dialog.getByText(user.inviteCode, { exact: true }).waitFor();
    await dialog.getByText("9 天").waitFor();
    await dialog.getByText("4 / 10").waitFor();
    await shot(page, "invite-zh");

    await env.browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.pageUrl });
    await dialog.getByRole("button", { name: "复制邀请码" }).click();
    await dialog.getByRole("button", { name: "已复制" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(user.inviteCode);
    await dialog.getByRole("button", { name: /复制邀请文案/ }).click();
    const share = await page.evaluate(() => navigator.clipboard.readText());
    expect(share).toContain(user.inviteCode);
    expect(share).toContain(`https://www.zalto.chat/invite/${user.inviteCode}`);

    // A new code after the question; refused, the old one stays.
    const oldCode = user.inviteCode;
    page.once("dialog", (d) => void d.dismiss());
    await dialog.getByRole("button", { name: "换一个" }).click();
    page.once("dialog", (d) => void d.accept());
    await dialog.getByRole("button", { name: "换一个" }).click();
    await expect.poll(() => env.fake.requestsTo("/auth/regenerate-invite-code").length).toBe(1);
    await dialog.getByText(user.inviteCode, { exact: true }).waitFor();
    expect(user.inviteCode).not.toBe(oldCode);

    await dialog.getByRole("button", { name: /生成海报/ }).click();
    const poster = page.getByRole("dialog", { name: "invite poster" });
    // Every notice the poster's save shows, as it shows.
    await page.evaluate(() => {
      const notices: string[] = [];
      Object.assign(window, { posterNotices: notices });
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('.invite-poster-saved, [role="alert"]')) {
          const notice = `${el.getAttribute("role")}: ${el.textContent}`;
          if (!notices.includes(notice)) notices.push(notice);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const notices = () => page.evaluate(() => (window as unknown as { posterNotices: string[] }).posterNotices);
    const save = poster.getByRole("button", { name: /保存到本地/ });

    // Cancelled: the native side answers "", and the page shows nothing.
    await save.click();
    await expect.poll(() => saveAnswers.length).toBe(1);
    expect(saveAnswers[0]).toMatchObject({ ok: "" });
    await env.relay.waitForLog(`[Host] save dialog: mohuan-invite-${user.inviteCode}.png PNG Image png`);
    // A path it cannot write: the failure, and no saved message. It shows
    // where the user is, over the poster: not hidden as a cancel would be.
    await save.click();
    const failure = page.getByRole("alert").filter({ hasText: "复制失败" });
    await failure.waitFor();
    expect(await drawnOnTop(failure)).toBe(true);
    await shot(page, "invite-poster-failed-zh");
    expect(saveAnswers[1]).toMatchObject({ err: expect.stringMatching(/^write failed: /) });
    expect(await notices()).toEqual(["alert: 复制失败"]);
    // Saved: the path it was saved to.
    await save.click();
    await poster.getByText(`✓ 已保存到 ${posterPath}`).waitFor();
    expect(await drawnOnTop(poster.getByText(`✓ 已保存到 ${posterPath}`))).toBe(true);
    expect(saveAnswers[2]).toMatchObject({ ok: posterPath });
    const bytes = readFileSync(posterPath);
    expect(bytes.subarray(1, 4).toString("ascii")).toBe("PNG");
    expect(await notices()).toEqual(["alert: 复制失败", `status: ✓ 已保存到 ${posterPath}`]);
    // The success stands alone: the earlier failure is gone.
    expect(await page.getByRole("alert").count()).toBe(0);
    await shot(page, "invite-poster-zh");
    // Cancelled after a success (the host's answers have run out): the saved notice goes, nothing shows.
    await save.click();
    await expect.poll(() => saveAnswers.length).toBe(4);
    expect(saveAnswers[3]).toMatchObject({ ok: "" });
    expect(await poster.getByText("✓ 已保存到").count()).toBe(0);
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(env.relay.log().split("[Host] save dialog").length - 1).toBe(4);
    // Escape closes the poster drawn over the invite box, and only it.
    await page.keyboard.press("Escape");
    await poster.waitFor({ state: "detached" });
    expect(await dialog.isVisible()).toBe(true);
    await dialog.getByRole("button", { name: /生成海报/ }).click();
    await poster.getByRole("button", { name: "close" }).click();
    expect(await poster.count()).toBe(0);
    expect(await dialog.isVisible()).toBe(true);
    await page.close();
  });
});

describe("skills", () => {
  it("asks before installing a skill with risky permissions and sends nothing when refused", async () => {
    const { phone, user } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "Skills");
    const fileCard = card(page, "文件整理");
    await fileCard.waitFor();
    await shot(page, "skills-zh");

    let question = "";
    page.once("dialog", (d) => {
      question = d.message();
      void d.dismiss();
    });
    await fileCard.getByRole("button", { name: "安装" }).click();
    await expect.poll(() => question).toContain('"file-organizer" requires the following permissions:');
    expect(question).toContain("filesystem, exec");
    expect(env.fake.requestsTo("/api/skill-library/install")).toHaveLength(0);
    expect(await fileCard.getByRole("button", { name: "安装" }).isVisible()).toBe(true);

    page.once("dialog", (d) => void d.accept());
    await fileCard.getByRole("button", { name: "安装" }).click();
    await fileCard.getByText("已安装", { exact: true }).waitFor();
    await expect.poll(() => user.installed.has("file-organizer")).toBe(true);
    expect(env.fake.requestsTo("/api/skill-library/install")[0].body).toEqual({ skillName: "file-organizer", agentType: "builtin" });
    await page.close();
  });

  it("offers one clear button in its search field, the page's ×: a click where the engine would draw its own leaves the search as typed", async () => {
    const { phone } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "Skills");
    await card(page, "天气查询").waitFor();
    const search = page.locator(".skills-search-input");
    await search.fill("weather");
    await expect.poll(() => page.locator(".skill-card").count()).toBe(1);
    await search.hover();
    expect(await search.evaluate((e) => e === document.activeElement)).toBe(true);

    // The engine's clear button lives in the field's own shadow tree, out of
    // the page's reach: the browser's protocol reads its computed style and box.
    const cdp = await page.context().newCDPSession(page);
    type Node = { nodeId: number; attributes?: string[]; children?: Node[]; shadowRoots?: Node[] };
    const { root } = (await cdp.send("DOM.getDocument", { depth: -1, pierce: true })) as { root: Node };
    const cancels: Node[] = [];
    const walk = (n: Node) => {
      const a = n.attributes ?? [];
      for (let i = 0; i < a.length; i += 2) if (a[i] === "pseudo" && a[i + 1] === "-webkit-search-cancel-button") cancels.push(n);
      for (const c of [...(n.children ?? []), ...(n.shadowRoots ?? [])]) walk(c);
    };
    walk(root);
    await cdp.send("CSS.enable");
    let engineShown = 0;
    for (const node of cancels) {
      const { computedStyle } = await cdp.send("CSS.getComputedStyleForNode", { nodeId: node.nodeId });
      const css = Object.fromEntries(computedStyle.map((p) => [p.name, p.value]));
      const boxed = await cdp.send("DOM.getBoxModel", { nodeId: node.nodeId }).then((b) => b.model.width > 0, () => false);
      if (css.display !== "none" && css.visibility === "visible" && css.opacity !== "0" && boxed) engineShown += 1;
    }
    await cdp.detach();
    const pageClear = page.getByRole("button", { name: "清除搜索" });
    expect({ page: await pageClear.isVisible(), engine: engineShown }).toEqual({ page: true, engine: 0 });
    await shot(page, "skills-search-zh");

    // Where the engine draws its button: the end of the field's text box.
    const spot = await search.evaluate((e) => {
      const box = e.getBoundingClientRect();
      const s = getComputedStyle(e);
      return { x: box.right - parseFloat(s.borderRightWidth) - parseFloat(s.paddingRight) - 7, y: box.top + box.height / 2 };
    });
    await page.mouse.click(spot.x, spot.y);
    expect(await search.inputValue()).toBe("weather");
    expect(await page.locator(".skill-card").count()).toBe(1);
    // The page's own × clears it.
    await pageClear.click();
    expect(await search.inputValue()).toBe("");
    await expect.poll(() => page.locator(".skill-card").count()).toBeGreaterThan(1);
    await page.close();
  });

  it("keeps the back button clear of the title in the add-skill menu and in each of its forms", async () => {
    const { phone } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "Skills");
    await card(page, "天气查询").waitFor();
    await page.getByRole("button", { name: "+ 添加技能" }).click();
    const menu = page.getByRole("dialog", { name: "添加技能" });
    /** The gap between the back button's box and the title's, on one row. */
    const header = () =>
      menu.locator(".register-skill-header").evaluate((h) => {
        const back = h.querySelector(".skills-back-btn")!.getBoundingClientRect();
        const title = h.querySelector(".skills-title")!;
        const box = title.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(title);
        const text = range.getBoundingClientRect();
        return {
          back: h.querySelector(".skills-back-btn")!.textContent,
          title: title.textContent,
          gap: Math.round(Math.min(box.left, text.left) - back.right),
          sameRow: box.top < back.bottom && back.top < box.bottom,
        };
      });
    const seen = [await header()];
    for (const option of [/HTTP 技能/, /SKILL\.md/, /AI 生成/]) {
      await menu.getByRole("button", { name: option }).click();
      await menu.locator(".register-skill-form").waitFor();
      seen.push(await header());
      if (option.source.startsWith("SKILL")) await shot(page, "add-skill-md-header-zh");
      await menu.locator(".skills-back-btn").click();
      await menu.getByRole("button", { name: /HTTP 技能/ }).waitFor();
    }
    await shot(page, "add-skill-menu-header-zh");
    expect(seen.map(({ back, title }) => [back, title])).toEqual([
      ["← 返回", "添加技能"],
      ["← Back", "Register External Skill"],
      ["← 返回", "导入 SKILL.md"],
      ["← Back", "AI 生成"],
    ]);
    for (const h of seen) {
      expect(h.sameRow, h.title!).toBe(true);
      expect(h.gap, h.title!).toBeGreaterThanOrEqual(8);
    }
    await page.close();
  });

  it("rolls back an install that the platform refuses, and says why", async () => {
    const { phone, user } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "Skills");
    const weather = card(page, "天气查询");
    await weather.waitFor();
    env.fake.script({ method: "POST", path: "/api/skill-library/install", status: 500, body: { error: "安装服务暂不可用" }, times: 1 });
    await weather.getByRole("button", { name: "安装" }).click();
    await page.getByRole("alert").filter({ hasText: "天气查询: 安装服务暂不可用" }).waitFor();
    expect(await weather.getByRole("button", { name: "安装" }).isVisible()).toBe(true);
    expect(user.installed.has("weather")).toBe(false);

    // The list kept for the next opening is the rolled-back one.
    await page.getByRole("button", { name: "← 返回" }).click();
    await openView(page, "Skills");
    await card(page, "天气查询").getByRole("button", { name: "安装" }).waitFor();
    expect(env.fake.requestsTo("/api/skill-library")).toHaveLength(1);
    await page.close();
  });

  it("sends an edited skill setting to the server as skill.config.set", async () => {
    const { phone } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "Skills");
    await page.getByRole("button", { name: "translator", exact: true }).click();
    const target = page.getByLabel("Target language");
    await target.waitFor();
    expect(await target.inputValue()).toBe("en");
    const key = page.getByLabel(/API Key/);
    expect(await key.getAttribute("type")).toBe("password");
    const save = page.getByRole("button", { name: "保存", exact: true });
    expect(await save.isDisabled()).toBe(true);
    await target.fill("ja");
    await target.fill("en");
    expect(await save.isDisabled()).toBe(true); // back to the first value: nothing to save
    await target.fill("ja");
    await save.click();
    await page.getByRole("button", { name: "已保存" }).waitFor();
    await expect
      .poll(() => env.fake.frames.find((f) => f.type === "skill.config.set")?.payload)
      .toEqual({ skillName: "translator", config: { apiKey: "tr-key-1", target: "ja" } });
    expect(env.fake.frames.find((f) => f.type === "skill.config.get")?.payload).toEqual({ skillName: "translator" });
    await shot(page, "skill-detail-zh");
    await page.close();
  });

  it("imports a SKILL.md, reloads the library and refuses a file over 1 MiB", async () => {
    const { phone } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "Skills");
    await card(page, "天气查询").waitFor();
    await page.getByRole("button", { name: "+ 添加技能" }).click();
    await page.getByRole("button", { name: /SKILL\.md/ }).click();
    await page.locator('input[type="file"]').setInputFiles({
      name: "huge.md",
      mimeType: "text/markdown",
      buffer: Buffer.alloc(1024 * 1024 + 1, "a"),
    });
    await page.getByRole("alert").filter({ hasText: "文件超过 1 MiB。" }).waitFor();
    await page.locator('input[type="file"]').setInputFiles({
      name: "notes.md",
      mimeType: "text/markdown",
      buffer: Buffer.from("# my-notes\nKeeps notes.\n"),
    });
    await page.getByText("notes.md").waitFor();
    await page.getByRole("button", { name: "导入技能" }).click();
    await expect.poll(() => env.fake.requestsTo("/api/skill-library").length).toBe(2);
    expect(env.fake.requestsTo("/skills/md/upload")[0].body).toEqual({ content: "# my-notes\nKeeps notes." });
    // Back on the menu; the new skill is in the reloaded list.
    const menu = page.getByRole("dialog", { name: "添加技能" });
    await menu.getByRole("button", { name: /SKILL\.md/ }).waitFor();
    await menu.getByRole("button", { name: "← 返回" }).click();
    await card(page, "my-notes").waitFor();
    await page.close();
  });

  it("registers an HTTP skill and imports a generated one exactly as generated, shown as text", async () => {
    const { phone } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "Skills");
    await card(page, "天气查询").waitFor();
    await page.getByRole("button", { name: "+ 添加技能" }).click();
    const menu = page.getByRole("dialog", { name: "添加技能" });
    await menu.getByRole("button", { name: /HTTP 技能/ }).click();
    await menu.getByLabel("Skill Name *").fill("my skill");
    await menu.getByLabel("Endpoint URL *").fill(" https://example.com/api/skill ");
    await menu.getByLabel("Function Name *").fill("lookup");
    await menu.getByRole("button", { name: "Register Skill" }).click();
    await menu.getByRole("alert").filter({ hasText: "Skill name must contain only lowercase letters, digits, and hyphens." }).waitFor();
    expect(env.fake.requestsTo("/skills/register")).toHaveLength(0);
    await menu.getByLabel("Skill Name *").fill("my-skill");
    await menu.getByRole("button", { name: "Register Skill" }).click();
    await menu.getByRole("button", { name: /HTTP 技能/ }).waitFor(); // back on the menu
    expect(env.fake.requestsTo("/skills/register")[0].body).toEqual({
      name: "my-skill",
      description: "",
      endpointUrl: "https://example.com/api/skill",
      functions: [
        {
          name: "lookup",
          description: "lookup",
          parameters: {
            type: "object",
            properties: { input: { type: "string", description: "Input for the function" } },
            required: ["input"],
          },
        },
      ],
    });
    await expect.poll(() => env.fake.requestsTo("/api/skill-library").length).toBe(2);

    await menu.getByRole("button", { name: /AI 生成|AI Generate/ }).click();
    await menu.getByLabel(/描述|Description/).fill('<img src=x onerror="window.__owned=1"> 记账助手');
    await menu.getByRole("button", { name: /生成技能|Generate Skill/ }).click();
    const preview = menu.locator("pre");
    await preview.waitFor();
    // The platform's text is shown as text: no element was made from it.
    expect(await preview.textContent()).toContain('<img src=x onerror="window.__owned=1">');
    expect(await menu.locator("pre img").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __owned?: number }).__owned)).toBeUndefined();
    const generated = env.fake.requestsTo("/skills/md/generate")[0].body as { description: string };
    await menu.getByLabel(/描述|Description/).fill("something else entirely");
    await shot(page, "add-skill-preview-zh");
    await menu.getByRole("button", { name: "确认导入" }).click();
    await expect.poll(() => env.fake.requestsTo("/skills/md/upload").length).toBe(1);
    expect(env.fake.requestsTo("/skills/md/upload")[0].body).toEqual({
      content: `# generated-skill\n${generated.description}\n\n## functions\n\n### run\nDoes what was asked.`,
    });
    // The added skill's reload, so that it cannot reach the platform in the next test.
    await expect.poll(() => env.fake.requestsTo("/api/skill-library").length).toBe(3);
    await page.close();
  });

  it("takes an answer with an error as a refusal, and any other as an added skill", async () => {
    const { phone } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "Skills");
    await page.getByRole("button", { name: "+ 添加技能" }).click();
    await page.getByRole("button", { name: /SKILL\.md/ }).click();
    await expect.poll(() => env.fake.requestsTo("/api/skill-library").length).toBe(1);
    env.fake.script({ method: "POST", path: "/skills/md/upload", body: { ok: true, error: "已有同名技能" }, times: 1 });
    await page.getByLabel(/SKILL\.md/).fill("# other-skill");
    await page.getByRole("button", { name: "导入技能" }).click();
    await page.getByRole("alert").filter({ hasText: "已有同名技能" }).waitFor();
    expect(env.fake.requestsTo("/api/skill-library")).toHaveLength(1);
    // The platform names no success shape: an answer without an error is one.
    env.fake.script({ method: "POST", path: "/skills/md/upload", body: { skill: { name: "other-skill" } }, times: 1 });
    await page.getByRole("button", { name: "导入技能" }).click();
    await expect.poll(() => env.fake.requestsTo("/api/skill-library").length).toBe(2);
    await page.getByRole("dialog", { name: "添加技能" }).getByRole("button", { name: /SKILL\.md/ }).waitFor();
    await page.close();
  });
});

describe("memory", () => {
  it("shows a failed read as an error and offers no edit", async () => {
    const { phone, user } = newUser();
    user.memory = { content: "喜欢爬山", updatedAt: "2026-03-01T08:00:00.000Z" };
    const page = await loggedIn(phone);
    env.fake.script({ method: "GET", path: "/memory", status: 500, body: { statusCode: 500, message: "Internal Server Error" }, times: 1 });
    await openView(page, "泽朵对你的了解");
    await page.getByRole("alert").filter({ hasText: "Internal Server Error" }).waitFor();
    expect(await page.getByRole("button", { name: "+ 告诉泽朵更多关于你" }).isDisabled()).toBe(true);
    expect(await page.getByText("泽朵还在了解你").count()).toBe(0);
    await shot(page, "memory-error-zh");

    // Read again at the next opening: now it works and can be edited.
    await page.getByRole("button", { name: "← Back" }).click();
    await openView(page, "泽朵对你的了解");
    await page.getByText("喜欢爬山").waitFor();
    await page.getByRole("button", { name: "+ 告诉泽朵更多关于你" }).click();
    await page.getByRole("textbox").fill("喜欢爬山和咖啡");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await page.getByText("保存成功").waitFor();
    expect(user.memory?.content).toBe("喜欢爬山和咖啡");
    await page.getByText("7 字").waitFor();
    await shot(page, "memory-zh");
    await page.close();
  });

  it("loses nothing typed while a save is on its way", async () => {
    const { phone, user } = newUser();
    user.memory = { content: "喜欢爬山", updatedAt: "2026-03-01T08:00:00.000Z" };
    const page = await loggedIn(phone);
    await openView(page, "泽朵对你的了解");
    await page.getByRole("button", { name: "+ 告诉泽朵更多关于你" }).click();
    const editor = page.getByRole("textbox");
    await editor.fill("喜欢爬山和咖啡");
    // The answer is held back long enough for the typing below to come first.
    env.fake.script({
      method: "PUT",
      path: "/memory",
      delayMs: 10_000,
      body: { ok: true, data: { updatedAt: "2026-03-02T08:00:00.000Z" } },
      times: 1,
    });
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await expect.poll(() => env.fake.requestsTo("/memory").filter((r) => r.method === "PUT").length).toBe(1);
    await editor.focus();
    await page.keyboard.press("End");
    await page.keyboard.type("和茶");
    const onScreen = await editor.inputValue();
    await page.getByText("保存成功").waitFor();
    // What the editor held when the save ended is what was saved and is shown.
    const [put] = env.fake.requestsTo("/memory").filter((r) => r.method === "PUT");
    expect(put.body).toEqual({ content: onScreen });
    expect(await page.locator(".memory-text").innerText()).toBe(onScreen);
    await page.close();
  });
});

describe("membership", () => {
  it("renews through the recorded pay URL, opened by the system's opener", async () => {
    const { phone, user } = newUser();
    Object.assign(user, { plan: "member", planTier: "month", planExpires: Date.now() + 7 * 86_400_000 });
    const page = await loggedIn(phone);
    await openView(page, "会员中心");
    await page.getByText("★ 月度会员").waitFor();
    await page.getByText("对话 不限").waitFor();
    await shot(page, "membership-zh");

    await page.getByRole("button", { name: "续费 - ¥29" }).click();
    // A member confirms the renewal first; nothing is ordered yet.
    await page.getByRole("alertdialog", { name: "确认续费" }).waitFor();
    expect(env.fake.requestsTo("/api/subscription/create")).toHaveLength(0);
    const before = opened().length;
    await page.getByRole("button", { name: "确认支付" }).click();
    await page.getByRole("dialog", { name: "请在浏览器中完成支付" }).waitFor();
    expect(env.fake.requestsTo("/api/subscription/create")[0].body).toEqual({ duration: "month", channel: "WECHAT" });
    const order = user.orders[0];
    await expect.poll(() => opened().slice(before)).toEqual([`https://pay.fake.test/checkout/${order.id}?channel=WECHAT`]);

    // The platform took the payment; the user says so.
    Object.assign(order, { status: "paid", paid_at: Date.now() });
    await page.getByRole("button", { name: "我已完成支付" }).click();
    await page.getByRole("dialog", { name: "请在浏览器中完成支付" }).waitFor({ state: "detached" });
    await page.getByRole("button", { name: /订单记录/ }).click();
    await page.getByText("已支付").waitFor();
    await page.getByRole("button", { name: "申请退款" }).waitFor();
    await page.close();
  });

  // Each inner overlay takes the keyboard when it shows; Escape closes it
  // alone, also pressed at once or after a click on its text has left the
  // focus on the page, and only the next one closes the view.
  const click = (name: string) => (page: Page) => page.getByRole("button", { name }).click();
  const overlays = [
    {
      overlay: "the payment dialog",
      plan: { plan: "free", planTier: null, planExpires: null },
      pay: "立即升级 - ¥29",
      open: click("立即升级 - ¥29"),
      shown: (page: Page) => page.getByRole("dialog", { name: "请在浏览器中完成支付" }),
      text: "已在系统浏览器打开支付页面。",
      orders: 1,
    },
    {
      overlay: "the renewal box",
      plan: { plan: "member", planTier: "month", planExpires: Date.now() + 7 * 86_400_000 },
      pay: "续费 - ¥29",
      open: click("续费 - ¥29"),
      shown: (page: Page) => page.getByRole("alertdialog", { name: "确认续费" }),
      text: "续费后会员将延期到",
      orders: 0,
    },
    {
      overlay: "the vault box",
      plan: { plan: "free", planTier: null, planExpires: null },
      pay: "立即升级 - ¥29",
      // The server asks for the password while the view is open.
      open: async (page: Page) => {
        await page.locator(".status-indicator.connected").waitFor({ timeout: 30_000 });
        env.fake.push("vault.password.request", { isFirstTime: false });
      },
      shown: (page: Page) => page.getByRole("dialog", { name: "输入秘洞密码" }),
      text: "输入秘洞密码",
      orders: 0,
    },
  ];
  it.each(overlays.flatMap((o) => [
    { ...o, focus: "inside it" },
    { ...o, focus: "outside it" },
  ]))("closes $overlay on Escape with the focus $focus and stays open for the next one", async ({ plan, pay, open, shown, text, orders, focus }) => {
    const { phone, user } = newUser();
    Object.assign(user, plan);
    const page = await loggedIn(phone);
    await openView(page, "会员中心");
    const payButton = page.getByRole("button", { name: pay });
    await payButton.waitFor();
    await open(page);
    await shown(page).waitFor();
    if (focus === "outside it") {
      await shown(page).getByText(text).click();
      expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
    }

    await page.keyboard.press("Escape");
    await shown(page).waitFor({ state: "detached" });
    const heading = page.getByRole("heading", { name: "会员中心" });
    expect(await heading.isVisible()).toBe(true);
    await payButton.waitFor();
    expect(env.fake.requestsTo("/api/subscription/create")).toHaveLength(orders);

    await page.keyboard.press("Escape");
    await heading.waitFor({ state: "detached" });
    expect(env.pageErrors).toEqual([]);
    await page.close();
  });

  it("never opens a pay URL that is not https", async () => {
    const { phone } = newUser();
    const page = await loggedIn(phone);
    await openView(page, "会员中心");
    await page.getByText("免费版").waitFor();
    env.fake.script({ method: "POST", path: "/api/subscription/create", body: { payUrl: "http://pay.evil.test/steal" }, times: 1 });
    const before = opened().length;
    await page.getByRole("button", { name: "立即升级 - ¥29" }).click();
    await page.getByRole("status").filter({ hasText: "支付链接无效" }).waitFor();
    expect(opened().length).toBe(before);
    await page.close();
  });

  it("reloads the usage after a refund instead of guessing the plan", async () => {
    const { phone, user } = newUser();
    Object.assign(user, { plan: "member", planTier: "year", planExpires: Date.now() + 300 * 86_400_000 });
    user.orders = [
      { id: "order-r1", duration: "year", created_at: Date.now() - 3_600_000, paid_at: Date.now() - 3_600_000, amount: 28800, status: "paid", channel: "WECHAT" },
      // A second paid year keeps the membership after the refund.
      { id: "order-r0", duration: "year", created_at: Date.now() - 40 * 86_400_000, paid_at: Date.now() - 40 * 86_400_000, amount: 28800, status: "paid", channel: "WECHAT" },
    ];
    env.fake.script({ method: "POST", path: "/api/subscription/refund", body: { ok: true }, times: 1 });
    const page = await loggedIn(phone);
    await openView(page, "会员中心");
    await page.getByText("★ 年度会员").waitFor();
    await page.getByRole("button", { name: /订单记录/ }).click();
    expect(await page.getByRole("button", { name: "申请退款" }).count()).toBe(1); // the 40-day-old one is past its window
    await page.getByRole("button", { name: "申请退款" }).click();
    await page.getByRole("button", { name: "确认退款" }).click();
    await page.getByRole("status").filter({ hasText: "退款成功" }).waitFor();
    await expect.poll(() => env.fake.requestsTo("/api/usage").length).toBe(2);
    await page.getByText("★ 年度会员").waitFor();
    expect(JSON.parse((await storageOf(page))["quorvik-auth"]).state.plan).toBe("member");
    await page.close();
  });
});

describe("both languages", () => {
  it("shows every view in English too", async () => {
    const { phone, user } = newUser();
    user.memory = { content: "Likes hiking and coffee.", updatedAt: "2026-03-01T08:00:00.000Z" };
    const page = await loggedIn(phone);
    await openView(page, "设置");
    await page.getByRole("button", { name: "English" }).click();
    await page.getByRole("button", { name: "保存设置" }).click();
    await page.getByRole("button", { name: "Saved!" }).waitFor();
    await shot(page, "settings-en");
    await page.getByRole("button", { name: "Close" }).click();
    await openView(page, "Skills");
    await card(page, "weather").waitFor();
    await shot(page, "skills-en");
    // A word of the Chinese name finds the skill while the page is in English.
    await page.getByLabel("Search skills...").fill("天气");
    await expect.poll(() => page.locator(".skill-card").count()).toBe(1);
    await card(page, "weather").waitFor();
    await page.getByRole("button", { name: "← Back" }).click();
    await openView(page, "What ZALTO Knows");
    await page.getByText("Likes hiking and coffee.").waitFor();
    await shot(page, "memory-en");
    await page.getByRole("button", { name: "← Back" }).click();
    await openView(page, "Membership");
    await page.getByText("免费版").waitFor();
    await shot(page, "membership-en");
    expect(env.pageErrors).toEqual([]);
    await page.close();
  });
});
