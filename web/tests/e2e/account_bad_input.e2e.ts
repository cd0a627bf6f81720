// The account views against a platform that answers badly: missing fields,
// wrong types, HTML instead of JSON, 401, 500 or too late. Each shows an
// error, stores nothing wrong, and the page throws nothing.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { defaultLibrary, type FakeUser, type ScriptRule } from "./fake_platform.mjs";
import { startEnvironment, storageOf, type Environment } from "./harness";

let env: Environment;
const PASSWORD = "bad-input-1";
let count = 0;

beforeAll(async () => {
  env = await startEnvironment();
});

afterAll(async () => {
  await env?.stop();
});

beforeEach(() => {
  env.fake.requests = [];
  env.fake.scripts = [];
  env.fake.library = defaultLibrary();
});

const HTML = { status: 502, contentType: "text/html", body: "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>" };

async function loggedIn(): Promise<{ page: Page; user: FakeUser }> {
  count += 1;
  const phone = `1360000${String(count).padStart(4, "0")}`;
  const user = env.fake.addUser(phone, PASSWORD);
  const page = await env.openApp();
  await page.getByLabel("手机号").fill(phone);
  await page.getByLabel("密码", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "登录", exact: true }).last().click();
  await page.getByRole("group", { name: "账户与助手" }).waitFor();
  return { page, user };
}

async function open(page: Page, entry: string) {
  await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: entry }).click();
}

function script(method: string, path: string, rule: Partial<ScriptRule>) {
  env.fake.script({ method, path, times: 1, ...rule });
}

async function authState(page: Page) {
  return JSON.parse((await storageOf(page))["quorvik-auth"]).state;
}

describe("memory", () => {
  it.each([
    ["an HTML page", HTML, "502 Bad Gateway"],
    ["a 401", { status: 401, body: { ok: false, error: "Unauthorized" } }, "Unauthorized"],
    ["content of the wrong type", { body: { ok: true, data: { content: 42 } } }, "无法识别"],
    ["an answer without ok", { body: { content: "x" } }, "无法识别"],
  ])("%s: an error, no editing, the memory untouched", async (_name, rule, shown) => {
    const { page, user } = await loggedIn();
    user.memory = { content: "真正的记忆", updatedAt: "2026-01-01T00:00:00Z" };
    script("GET", "/memory", rule);
    await open(page, "泽朵对你的了解");
    await page.getByRole("alert").filter({ hasText: shown }).waitFor();
    expect(await page.getByRole("button", { name: "+ 告诉泽朵更多关于你" }).isDisabled()).toBe(true);
    expect(env.fake.requestsTo("/memory").filter((r) => r.method === "PUT")).toHaveLength(0);
    expect(user.memory.content).toBe("真正的记忆");
    await page.close();
  });

  it("a save refused keeps the editor and the text", async () => {
    const { page, user } = await loggedIn();
    await open(page, "泽朵对你的了解");
    await page.getByRole("button", { name: "+ 告诉泽朵更多关于你" }).click();
    await page.getByRole("textbox").fill("新的内容");
    script("PUT", "/memory", { status: 500, body: { statusCode: 500, message: "boom" } });
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await page.getByRole("alert").filter({ hasText: "保存失败" }).waitFor();
    expect(await page.getByRole("textbox").inputValue()).toBe("新的内容");
    expect(user.memory).toBeNull();
    await page.close();
  });
});

describe("membership", () => {
  it.each([
    ["a 401 body without ok", { status: 401, body: { message: "Unauthorized" } }],
    ["an HTML page", HTML],
    ["a plan of the wrong type", { body: { plan: 1, quota: { msg: 1, search: 1 } } }],
  ])("a usage answer that is %s changes no plan", async (_name, rule) => {
    const { page, user } = await loggedIn();
    Object.assign(user, { plan: "member", planTier: "month", planExpires: Date.now() + 10 * 86_400_000 });
    await open(page, "会员中心");
    await page.getByText("★ 月度会员").waitFor();
    expect((await authState(page)).plan).toBe("member");
    await page.getByRole("button", { name: "关闭" }).click();

    script("GET", "/api/usage", rule);
    await open(page, "会员中心");
    await page.getByText("用量加载失败，请稍后再试").waitFor();
    expect((await authState(page)).plan).toBe("member");
    // Still a member; the tier came only with the usage answer, which is missing now.
    await page.getByText("★ 泽朵会员").waitFor();
    await page.close();
  });

  it.each([
    ["orders that are not a list", { body: { orders: { id: 1 } } }],
    ["an HTML page", HTML],
  ])("%s: the order list says it could not load", async (_name, rule) => {
    const { page } = await loggedIn();
    script("GET", "/api/subscription/orders", rule);
    await open(page, "会员中心");
    await page.getByRole("button", { name: /订单记录/ }).click();
    await page.getByText("订单加载失败，请稍后再试").waitFor();
    await page.close();
  });

  it.each([
    ["an HTML page", HTML, "网络错误，请重试"],
    ["a refusal", { body: { error: "今日下单次数过多" } }, "今日下单次数过多"],
    ["neither a pay URL nor an error", { body: { id: 3 } }, "下单失败，请重试"],
  ])("an order answered with %s", async (_name, rule, toast) => {
    const { page } = await loggedIn();
    await open(page, "会员中心");
    script("POST", "/api/subscription/create", rule);
    await page.getByRole("button", { name: "立即升级 - ¥29" }).click();
    await page.getByRole("status").filter({ hasText: toast }).waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(await page.getByRole("button", { name: "立即升级 - ¥29" }).isEnabled()).toBe(true);
    await page.close();
  });
});

describe("skills", () => {
  it.each([
    ["skills that are not a list", { body: { skills: "all of them" } }],
    ["an HTML page", HTML],
    ["a 401", { status: 401, body: { ok: false, error: "Unauthorized" } }],
  ])("a library answered with %s says so", async (_name, rule) => {
    const { page } = await loggedIn();
    script("GET", "/api/skill-library", rule);
    await open(page, "Skills");
    await page.getByRole("alert").filter({ hasText: "加载失败" }).waitFor();
    await page.getByText("暂无可用技能").waitFor();
    // The refresh button asks again.
    await page.getByRole("button", { name: "刷新" }).click();
    await page.locator(".skill-card").first().waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
    await page.close();
  });

  it("an uninstall answered with HTML puts the skill back", async () => {
    const { page, user } = await loggedIn();
    await open(page, "Skills");
    await page.getByRole("button", { name: "translator", exact: true }).click();
    script("POST", "/api/skill-library/uninstall", HTML);
    await page.getByRole("button", { name: "卸载" }).click();
    await page.getByRole("alert").filter({ hasText: "502 Bad Gateway" }).waitFor();
    await page.getByRole("button", { name: "卸载" }).waitFor();
    expect(user.installed.has("translator")).toBe(true);
    await page.close();
  });

  it("a library item missing its fields still shows", async () => {
    env.fake.library = [{ name: "bare" }, { description: "no name" }, "junk", { name: "odd", functions: "x", permissions: [1], locales: "zh" }];
    const { page } = await loggedIn();
    await open(page, "Skills");
    await page.getByRole("button", { name: "bare", exact: true }).waitFor();
    await page.getByRole("button", { name: "odd", exact: true }).click();
    await page.getByText("未审核", { exact: true }).waitFor();
    await page.close();
  });
});

describe("invite and complaint", () => {
  it.each([
    ["an HTML page", HTML, "获取邀请信息失败"],
    ["a 401", { status: 401, body: { ok: false, error: "Unauthorized" } }, "获取邀请信息失败"],
    ["no code", { body: { monthly: { used: 1, limit: 10 } } }, "获取邀请信息失败"],
  ])("an invite status that is %s shows the load error", async (_name, rule, shown) => {
    const { page } = await loggedIn();
    script("GET", "/auth/invite-status", rule);
    await open(page, "设置");
    await page.getByRole("button", { name: /邀请好友送会员/ }).click();
    await page.getByRole("dialog").getByRole("alert").filter({ hasText: shown }).waitFor();
    await page.close();
  });

  it("rewards that are not a list count as none", async () => {
    const { page, user } = await loggedIn();
    script("GET", "/auth/invite-status", { body: { inviteCode: user.inviteCode, rewards: "lots", monthly: "x" } });
    await open(page, "设置");
    await page.getByRole("button", { name: /邀请好友送会员/ }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText(user.inviteCode, { exact: true }).waitFor();
    await dialog.getByText("0 天", { exact: true }).waitFor();
    await dialog.getByText("0 / 10").waitFor();
    await page.close();
  });

  it.each([
    ["an HTML page", HTML, "服务器返回了无法识别的内容（502 Bad Gateway）。"],
    ["a refusal without text", { status: 500, body: { ok: false } }, "提交失败，请稍后重试"],
    ["a 401", { status: 401, body: { ok: false, error: "Unauthorized" } }, "Unauthorized"],
  ])("a complaint answered with %s keeps the form and says why", async (_name, rule, shown) => {
    const { page } = await loggedIn();
    script("POST", "/api/safety/complaint", rule);
    await open(page, "设置");
    await page.getByRole("button", { name: /投诉与举报/ }).click();
    const dialog = page.getByRole("dialog", { name: "投诉与举报" });
    await dialog.getByLabel(/详细描述/).fill("内容");
    await dialog.getByRole("button", { name: "提交" }).click();
    await dialog.getByRole("alert").filter({ hasText: shown }).waitFor();
    expect(await dialog.getByLabel(/详细描述/).inputValue()).toBe("内容");
    expect(env.fake.complaints.filter((c) => c.description === "内容")).toHaveLength(0);
    await page.close();
  });

  it("a personalization read that is HTML leaves the switch as it is, silently", async () => {
    const { page } = await loggedIn();
    script("GET", "/api/user/settings/personalization", HTML);
    await open(page, "设置");
    await expect.poll(() => env.fake.requestsTo("/api/user/settings/personalization").length).toBe(1);
    expect(await page.getByRole("switch", { name: "个性化推荐" }).getAttribute("aria-checked")).toBe("true");
    expect(await page.getByRole("alert").count()).toBe(0);
    await page.close();
  });
});

describe("the page", () => {
  it("threw nothing through all of it", () => {
    expect(env.pageErrors).toEqual([]);
  });
});
