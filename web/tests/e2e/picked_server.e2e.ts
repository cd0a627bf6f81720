// A page handed no address, as the program starts for a user who set none:
// the server pick chooses the platform's secure endpoint, and every account
// call and every connect goes there, also after a logout and a change of
// user. A recorder stands where the plain default points.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { FAKE_CODE } from "./fake_platform.mjs";
import { startEnvironment, storedLogin, type Environment, type StorageItems } from "./harness";
import { PLAIN_SERVER_URL, SECURE_SERVER_URL } from "./platform_address";

let env: Environment;
const PASSWORD = "picked-pass-1";
// The platform's own port 443 and quorvik-host's mount namespace need root (as CI runs).
const asRoot = process.getuid?.() === 0;

beforeAll(async () => {
  if (asRoot) env = await startEnvironment({ platformAtItsAddress: true });
});

afterAll(async () => {
  await env?.stop();
});

afterEach(async () => {
  if (!env) return;
  for (const page of env.browser.pages()) await page.close();
  env.fake.dropDesktops();
  expect(env.pageErrors).toEqual([]);
});

let phones = 0;
function newPhone(): string {
  phones += 1;
  return `1370000${String(phones).padStart(4, "0")}`;
}

const plain = () => env.platformAddress!.plain;

/**
 * Waits until `arrived` holds or anything reached the plain default, within
 * the suite's bound; then nothing may have reached it. A time-out says what
 * the fake and the plain default received.
 */
async function arrives(what: string, arrived: () => boolean, timeoutMs = 30_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!arrived() && plain().length === 0) {
    if (Date.now() > deadline) {
      const received = env.fake.requests.map((r) => `${r.method} ${r.path}`).slice(-30);
      const hostLines = env.relay.log().split("\n").slice(-30).join("\n");
      throw new Error(`timed out waiting for ${what}\nthe fake received: ${JSON.stringify(received)}\nthe host's last lines:\n${hostLines}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  expect(plain(), `what reached ${PLAIN_SERVER_URL}`).toEqual([]);
}

/** Runs `act`; the request to `path` it makes reaches the fake. */
async function toPicked(path: string, act: () => Promise<void>): Promise<void> {
  const before = env.fake.requestsTo(path).length;
  await act();
  await arrives(path, () => env.fake.requestsTo(path).length > before);
}

const connects = () => env.fake.framesOf("connect");
const connectsWith = (token: string) => connects().filter((f) => f.payload?.authToken === token).length;

async function logIn(page: Page, phone: string, password = PASSWORD) {
  await toPicked("/auth/login", async () => {
    await page.getByLabel("手机号").fill(phone);
    await page.getByLabel("密码", { exact: true }).fill(password);
    await page.getByRole("button", { name: "登录", exact: true }).last().click();
  });
  await page.getByRole("group", { name: "账户与助手" }).waitFor();
}

async function logOut(page: Page) {
  await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "设置" }).click();
  await page.locator(".settings-panel").getByRole("button", { name: "登出" }).click();
  await page.getByRole("heading", { name: "ZALTO" }).waitFor();
}

async function register(page: Page, phone: string) {
  await page.getByRole("tab", { name: "注册" }).click();
  await page.getByLabel("手机号").fill(phone);
  await page.getByLabel("密码", { exact: true }).fill(PASSWORD);
  await page.getByLabel("确认密码").fill(PASSWORD);
  await toPicked("/auth/send-code", () => page.getByRole("button", { name: "获取验证码" }).click());
  await page.getByLabel("验证码").fill(FAKE_CODE);
  await page.getByLabel("我已阅读并同意").check();
  await toPicked("/auth/register", () => page.getByRole("button", { name: "注册", exact: true }).last().click());
  await page.getByRole("group", { name: "账户与助手" }).waitFor();
}

async function resetPassword(page: Page, phone: string, password: string) {
  await page.getByRole("button", { name: "忘记密码？" }).click();
  await page.getByLabel("手机号").fill(phone);
  await toPicked("/auth/send-reset-code", () => page.getByRole("button", { name: "获取验证码" }).click());
  await page.getByLabel("验证码").fill(FAKE_CODE);
  await page.getByLabel("新密码", { exact: true }).fill(password);
  await page.getByLabel("确认新密码").fill(password);
  await toPicked("/auth/reset-password", () => page.getByRole("button", { name: "重置密码" }).click());
  await page.getByRole("status").getByText("密码已重置，请重新登录").waitFor();
  await page.getByRole("tab", { name: "登录" }).waitFor();
}

describe.skipIf(!asRoot)("with no address handed in (as root)", () => {
  it.each([
    ["a fresh start, logged out", false],
    ["a restart logged in, the user's copy naming the picked address already", true],
  ] as const)(
    "%s: every account call and connect goes to the picked address, across logouts and changes of user",
    async (_name, storedIn) => {
      const logFrom = env.relay.log().length;
      const phoneA = newPhone();
      const userA = env.fake.addUser(phoneA, PASSWORD);
      const phoneB = newPhone();
      const userB = env.fake.addUser(phoneB, PASSWORD);
      const storage: StorageItems = {
        // B's copy as an older release left it: the plain address.
        [`quorvik-settings-${userB.userId}`]: JSON.stringify({ state: { serverUrl: PLAIN_SERVER_URL, mode: "builtin" }, version: 10 }),
      };
      if (storedIn) {
        storage["quorvik-auth"] = storedLogin(userA, phoneA);
        storage[`quorvik-settings-${userA.userId}`] = JSON.stringify({ state: { serverUrl: SECURE_SERVER_URL }, version: 11 });
      }
      const connectsBefore = connects().length;
      const page = await env.openApp({ platformUrl: null, storage });
      if (!storedIn) {
        await page.getByRole("heading", { name: "ZALTO" }).waitFor();
        await arrives("the logged-out page's connect", () => connects().length > connectsBefore);
        await logIn(page, phoneA);
      }
      await arrives("a connect with A's token", () => connectsWith(userA.token) > 0);

      const connectsIn = connects().length;
      await logOut(page);
      // The logged-out page connects again, without a token. (Later logouts
      // come soon after a connect, and the back-off makes that one wait.)
      await arrives("the connect after the logout", () => connects().length > connectsIn);
      await logIn(page, phoneB);
      await arrives("a connect with B's token", () => connectsWith(userB.token) > 0);

      await logOut(page);
      const c = newPhone();
      await register(page, c);
      const userC = env.fake.users.get(c)!;
      await arrives("a connect with C's token", () => connectsWith(userC.token) > 0);

      await logOut(page);
      await resetPassword(page, phoneA, "picked-pass-2");
      const connectsOfA = connectsWith(userA.token);
      await logIn(page, phoneA, "picked-pass-2");
      await arrives("A's new connect", () => connectsWith(userA.token) > connectsOfA);

      expect(plain()).toEqual([]);
      // Every native connect of the run went to the picked address.
      const targets = [...env.relay.log().slice(logFrom).matchAll(/\[WsClient\] Connecting to: (\S+)/g)].map((m) => m[1]);
      expect(targets.length).toBeGreaterThan(0);
      expect(new Set(targets)).toEqual(new Set([SECURE_SERVER_URL]));
    },
    240_000,
  );
});
