// Registering, logging in and out against the fake platform, in Chromium with
// the real native core behind the page.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifactsDir, startEnvironment, storageOf, storedWhen, type Environment } from "./harness";

let env: Environment;

beforeAll(async () => {
  env = await startEnvironment();
});

afterAll(async () => {
  await env?.stop();
});

const PHONE = "13800138000";
/** How the sidebar shows the logged-in phone number. */
const SHOWN_PHONE = "138****8000";
const PASSWORD = "pass-word-1";

async function freshApp(): Promise<Page> {
  const page = await env.openApp();
  await page.getByRole("heading", { name: "ZALTO" }).waitFor();
  return page;
}

/** Nothing in the page's layout is cut off or spills out of its box. */
async function overflowing(page: Page, selector: string): Promise<string[]> {
  return page.$$eval(selector, (elements) =>
    elements
      .filter((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)
      .map((e) => `${e.tagName}.${e.className}: ${e.textContent}`),
  );
}

describe("login screen", () => {
  it("registers, lands in the app, and keeps the login across a reload", async () => {
    const page = await freshApp();
    await page.getByRole("tab", { name: "注册" }).click();
    await page.getByLabel("手机号").fill(PHONE);
    await page.getByLabel("密码", { exact: true }).fill(PASSWORD);
    await page.getByLabel("确认密码").fill(PASSWORD);

    await page.getByRole("button", { name: "获取验证码" }).click();
    await expect.poll(() => env.fake.requestsTo("/auth/send-code").length, { timeout: 10_000 }).toBe(1);
    expect(env.fake.requestsTo("/auth/send-code")[0].body).toEqual({ phone: PHONE });
    const resend = page.getByRole("button", { name: /秒后重发/ });
    await resend.waitFor();
    expect(await resend.isDisabled()).toBe(true);
    expect(await resend.textContent()).toMatch(/^(60|59)秒后重发$/);

    await page.getByLabel("验证码").fill("123456");
    const invite = page.getByLabel("邀请码（选填）");
    await invite.fill("12ab34 5");
    expect(await invite.inputValue()).toBe("12345");
    const submit = page.getByRole("button", { name: "注册", exact: true }).last();
    expect(await submit.isDisabled()).toBe(true);
    await page.getByLabel("我已阅读并同意").check();
    await submit.click();

    await page.getByText(SHOWN_PHONE).waitFor();
    const register = env.fake.requestsTo("/auth/register");
    expect(register).toHaveLength(1);
    expect(register[0].body).toEqual({ phone: PHONE, password: PASSWORD, code: "123456", inviteCode: "12345" });
    // Through the native side: no browser origin, the JSON header http_fetch always sends.
    expect(register[0].headers.origin).toBeUndefined();
    expect(register[0].headers["content-type"]).toBe("application/json");

    const user = env.fake.users.get(PHONE)!;
    let items = await storedWhen(page, (i) => `quorvik-settings-${user.userId}` in i, "the user's settings copy");
    expect(JSON.parse(items["quorvik-auth"])).toMatchObject({
      state: { userId: user.userId, phone: PHONE, authToken: user.token, isLoggedIn: true },
      version: 0,
    });
    expect(JSON.parse(items[`quorvik-settings-${user.userId}`]).version).toBe(11);

    await page.reload();
    await page.getByText(SHOWN_PHONE).waitFor();
    await page.getByRole("button", { name: "设置" }).click();
    await page.getByRole("button", { name: "登出" }).waitFor();
    items = await storageOf(page);
    expect(JSON.parse(items["quorvik-auth"]).state.isLoggedIn).toBe(true);
    await page.screenshot({ path: join(artifactsDir(), "main-zh.png") });
    await page.close();
  });

  it("logs out without leaving the user's key or token in the logged-out settings", async () => {
    const page = await freshApp();
    const user = env.fake.users.get(PHONE)!;
    await page.getByLabel("手机号").fill(PHONE);
    await page.getByLabel("密码", { exact: true }).fill(PASSWORD);
    await page.getByRole("button", { name: "登录", exact: true }).last().click();
    await page.getByText(SHOWN_PHONE).waitFor();

    // The user keeps an API key and an agent token in their settings.
    const key = `quorvik-settings-${user.userId}`;
    const record = JSON.parse((await storedWhen(page, (i) => key in i, "the user's settings copy"))[key]);
    record.state.apiKey = "sk-secret-of-the-user";
    record.state.agentToken = "agent-token-of-the-user";
    await env.restartApp(page, { [key]: JSON.stringify(record) });
    await page.getByRole("button", { name: "设置" }).click();
    await page.getByRole("button", { name: "登出" }).click();
    await page.getByRole("tab", { name: "登录" }).waitFor();

    const items = await storedWhen(
      page,
      (i) => JSON.parse(i["quorvik-auth"] ?? "{}").state?.isLoggedIn === false,
      "the stored login to say logged out",
    );
    for (const [name, value] of Object.entries(items)) {
      if (name === key) continue;
      expect(value, name).not.toContain("sk-secret-of-the-user");
      expect(value, name).not.toContain("agent-token-of-the-user");
      expect(value, name).not.toContain(user.token);
    }
    expect(items[key]).toContain("sk-secret-of-the-user");
    expect(JSON.parse(items["quorvik-auth"]).state).toMatchObject({ isLoggedIn: false, authToken: "", userId: "" });
    await page.close();
  });

  it("is used with the keyboard alone: type, Tab, Enter", async () => {
    const page = await freshApp();
    // The cursor starts in the phone field.
    expect(await page.evaluate(() => document.activeElement?.getAttribute("type"))).toBe("tel");
    await page.keyboard.type(PHONE);
    await page.keyboard.press("Tab");
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press("Enter");
    await page.getByText(SHOWN_PHONE).waitFor();
    expect(env.fake.requestsTo("/auth/login").at(-1)!.body).toEqual({ phone: PHONE, password: PASSWORD });
    await page.close();
  });

  it("checks the fields in order before any request, pointing at the field", async () => {
    const page = await freshApp();
    // The screen's own start-up requests may still arrive; none may be a login's.
    const logins = () => env.fake.requests.filter((r) => r.path.startsWith("/auth/")).length;
    const before = logins();
    await page.getByRole("button", { name: "登录", exact: true }).last().click();
    await page.getByRole("alert").getByText("请输入手机号").waitFor();
    const phone = page.getByLabel("手机号");
    expect(await phone.getAttribute("aria-invalid")).toBe("true");
    expect(await phone.evaluate((e) => e === document.activeElement)).toBe(true);

    await phone.fill("138");
    await page.keyboard.press("Enter");
    await page.getByRole("alert").getByText("请输入密码").waitFor();
    expect(await phone.getAttribute("aria-invalid")).toBeNull();
    expect(logins()).toBe(before);

    // The phone field takes 11 characters at most.
    await phone.fill("");
    await phone.pressSequentially("1380013800012345");
    expect(await phone.inputValue()).toBe("13800138000");
    await page.close();
  });

  it("resets the password and returns to the login view", async () => {
    const page = await freshApp();
    await page.getByRole("button", { name: "忘记密码？" }).click();
    await page.getByRole("heading", { name: "重置密码" }).waitFor();
    await page.getByLabel("手机号").fill(PHONE);
    await page.getByRole("button", { name: "获取验证码" }).click();
    await page.getByRole("button", { name: /秒后重发/ }).waitFor();
    expect(env.fake.requestsTo("/auth/send-reset-code").at(-1)!.body).toEqual({ phone: PHONE });

    await page.getByLabel("新密码", { exact: true }).fill("12345");
    await page.getByLabel("确认新密码").fill("12345");
    await page.getByRole("button", { name: "重置密码" }).click();
    await page.getByRole("alert").getByText("请输入密码").waitFor();

    await page.getByLabel("新密码", { exact: true }).fill("new-pass-2");
    await page.getByLabel("确认新密码").fill("new-pass-2");
    await page.getByRole("button", { name: "重置密码" }).click();
    // The code is checked as registration checks it.
    await page.getByRole("alert").getByText("请输入验证码").waitFor();
    expect(env.fake.requestsTo("/auth/reset-password")).toHaveLength(0);

    await page.getByLabel("验证码").fill("123456");
    await page.getByRole("button", { name: "重置密码" }).click();
    await page.getByRole("status").getByText("密码已重置，请重新登录").waitFor();
    expect(env.fake.requestsTo("/auth/reset-password")[0].body).toEqual({
      phone: PHONE,
      code: "123456",
      newPassword: "new-pass-2",
    });
    await page.getByRole("tab", { name: "登录" }).waitFor();
    expect(await page.getByRole("status").count()).toBe(0);
    env.fake.users.get(PHONE)!.password = PASSWORD;
    await page.close();
  });

  it("leaves the cursor where the user went on typing while the code was on its way", async () => {
    const page = await freshApp();
    await page.getByRole("button", { name: "忘记密码？" }).click();
    await page.getByLabel("手机号").fill(PHONE);
    env.fake.script({ method: "POST", path: "/auth/send-reset-code", body: { ok: true }, delayMs: 1500, times: 1 });
    await page.getByRole("button", { name: "获取验证码" }).click();
    const password = page.getByLabel("新密码", { exact: true });
    await password.click();
    await page.keyboard.type("new-");
    await page.getByRole("button", { name: /秒后重发/ }).waitFor();
    await page.keyboard.type("pass-2");
    expect(await password.inputValue()).toBe("new-pass-2");
    expect(await page.getByLabel("验证码").inputValue()).toBe("");
    await page.close();
    // With nowhere else to be, the cursor goes to the code.
    const next = await freshApp();
    await next.getByRole("button", { name: "忘记密码？" }).click();
    await next.getByLabel("手机号").fill(PHONE);
    await next.getByRole("button", { name: "获取验证码" }).click();
    await next.getByRole("button", { name: /秒后重发/ }).waitFor();
    expect(await next.getByLabel("验证码").evaluate((el) => el === document.activeElement)).toBe(true);
    await next.close();
  });

  it("speaks English when the settings say so, and every text fits in both languages", async () => {
    const page = await freshApp();
    // The document's language when the first screen enters the page: its
    // first frame's text is drawn with that language's faces.
    await page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (!document.getElementById("root")?.firstElementChild) return;
        (window as unknown as { langAtFirstRender: string }).langAtFirstRender = document.documentElement.lang;
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    });
    for (const [language, register] of [["zh", "注册"], ["en", "Register"]] as const) {
      await env.restartApp(page, { "quorvik-settings": JSON.stringify({ state: { locale: language }, version: 11 }) });
      await page.getByRole("heading", { name: "ZALTO" }).waitFor();
      expect(await page.evaluate(() => document.documentElement.lang)).toBe(language === "zh" ? "zh-CN" : "en");
      expect(await page.evaluate(() => (window as unknown as { langAtFirstRender?: string }).langAtFirstRender)).toBe(
        language === "zh" ? "zh-CN" : "en",
      );
      await page.screenshot({ path: join(artifactsDir(), `login-${language}.png`) });
      expect(await overflowing(page, ".login-card button, .login-card label")).toEqual([]);

      await page.getByRole("tab", { name: register }).click();
      await page.getByRole("button", { name: language === "zh" ? "获取验证码" : "Send Code" }).waitFor();
      expect(await overflowing(page, ".login-card button, .login-card label")).toEqual([]);
      await page.screenshot({ path: join(artifactsDir(), `register-${language}.png`) });
    }
    await page.getByRole("tab", { name: "Log In" }).waitFor();
    await page.close();
  });

  it("threw nothing and logged no password or token", async () => {
    expect(env.pageErrors).toEqual([]);
    const log = env.relay.log();
    expect(log).toContain("[Frontend] first screen: login");
    expect(log).not.toContain(PASSWORD);
    for (const user of env.fake.users.values()) expect(log).not.toContain(user.token);
  });
});
