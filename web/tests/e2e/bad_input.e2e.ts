// What the page does with a platform that answers badly or not at all, and
// with broken storage: a clear message, nothing lost, nothing thrown.
import { createServer } from "node:net";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startEnvironment, storageOf, type Environment } from "./harness";

let env: Environment;

beforeAll(async () => {
  env = await startEnvironment();
  env.fake.addUser("13900000000", "right-password");
});

afterAll(async () => {
  await env?.stop();
});

beforeEach(() => {
  env.fake.requests = [];
});

async function app(options?: { platformUrl?: string }): Promise<Page> {
  const page = await env.openApp(options);
  await page.getByRole("heading", { name: "ZALTO" }).waitFor();
  return page;
}

async function tryLogin(page: Page, password = "right-password") {
  await page.getByLabel("手机号").fill("13900000000");
  await page.getByLabel("密码", { exact: true }).fill(password);
  await page.getByRole("button", { name: "登录", exact: true }).last().click();
}

async function alertText(page: Page): Promise<string> {
  const alert = page.getByRole("alert");
  await expect.poll(async () => (await alert.textContent()) ?? "", { timeout: 10_000 }).not.toBe("");
  return (await alert.textContent())!;
}

/** A port on which nothing listens. */
async function closedPort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const port = (server.address() as { port: number }).port;
  await new Promise((ok) => server.close(ok));
  return port;
}

describe("a platform that answers badly", () => {
  it.each([
    ["an HTML error page", { status: 502, contentType: "text/html", body: "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>" }, "服务器返回了无法识别的内容（502 Bad Gateway）。"],
    ["a 500 with a JSON message", { status: 500, body: { statusCode: 500, message: "Internal Server Error" } }, "Internal Server Error"],
    ["a login answer without a token", { body: { ok: true, data: { userId: "u-9", phone: "13900000000" } } }, "Login failed"],
    ["a login answer without a user id", { body: { ok: true, data: { token: "t-9" } } }, "Login failed"],
    ["its own refusal", { body: { ok: false, error: "账号已被冻结" } }, "账号已被冻结"],
  ])("shows %s clearly and stays logged out", async (_name, rule, shown) => {
    const page = await app();
    env.fake.script({ method: "POST", path: "/auth/login", times: 1, ...rule });
    await tryLogin(page);
    expect(await alertText(page)).toBe(shown);
    expect(JSON.parse((await storageOf(page))["quorvik-auth"] ?? '{"state":{}}').state.isLoggedIn ?? false).toBe(false);
    // The form keeps what was typed: nothing to type again.
    expect(await page.getByLabel("手机号").inputValue()).toBe("13900000000");
    expect(await page.getByRole("button", { name: "登录", exact: true }).last().isEnabled()).toBe(true);
    await page.close();
  });

  it("says so when the server cannot be reached", async () => {
    const page = await app({ platformUrl: `ws://127.0.0.1:${await closedPort()}/ws` });
    await tryLogin(page);
    expect(await alertText(page)).toMatch(/^无法连接服务器（.+），请检查网络后重试。$/);
    await page.close();
  });

  it("shows the busy state while a slow answer is on its way, then goes on", async () => {
    const page = await app();
    env.fake.script({ method: "POST", path: "/auth/login", times: 1, delayMs: 1500, body: { ok: false, error: "slow no" } });
    await tryLogin(page);
    const busy = page.getByRole("button", { name: "登录中..." });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    expect(await page.locator("form[aria-busy=true]").count()).toBe(1);
    expect(await alertText(page)).toBe("slow no");
    await page.close();
  });

  it("reports a failed code request with the server's text", async () => {
    const page = await app();
    await page.getByRole("tab", { name: "注册" }).click();
    env.fake.script({ method: "POST", path: "/auth/send-code", times: 1, body: { ok: false } });
    await page.getByLabel("手机号").fill("13900000001");
    await page.getByRole("button", { name: "获取验证码" }).click();
    expect(await alertText(page)).toBe("Failed");
    // No countdown after a failure: the user can ask again.
    expect(await page.getByRole("button", { name: "获取验证码" }).isEnabled()).toBe(true);
    await page.close();
  });
});

describe("broken storage", () => {
  it("starts on the login screen with unreadable values kept aside", async () => {
    const page = await env.openApp({ storage: { "quorvik-auth": "{broken", "quorvik-settings": "[[" } });
    await page.getByRole("tab", { name: "登录" }).waitFor();
    // Set aside before the first screen: nothing read or wrote them before.
    const keys = Object.keys(await storageOf(page));
    expect(keys.filter((k) => k.startsWith("quorvik-auth.corrupt-"))).toHaveLength(1);
    expect(keys.filter((k) => k.startsWith("quorvik-settings.corrupt-"))).toHaveLength(1);
    await page.close();
  });

  it("does not let in a stored login without a token, nor one of wrong types", async () => {
    const page = await app();
    for (const state of [
      { userId: "u1", authToken: "", isLoggedIn: true },
      { userId: "u1", authToken: "t", isLoggedIn: "yes" },
    ]) {
      await env.restartApp(page, { "quorvik-auth": JSON.stringify({ state, version: 0 }) });
      await page.getByRole("tab", { name: "登录" }).waitFor();
    }
    await page.close();
  });

  it("threw nothing into the page", () => {
    expect(env.pageErrors).toEqual([]);
  });
});
