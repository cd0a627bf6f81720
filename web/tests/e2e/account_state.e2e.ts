// The login across the whole page, in Chromium with the real quorvik-host
// against the fake platform: where the token goes and when (only after the
// server pick has answered), and what of one account the next one finds.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { FakeUser } from "./fake_platform.mjs";
import { artifactsDir, finishedReply, startEnvironment, storageOf, storedLogin, type Environment, type StorageItems } from "./harness";

let env: Environment;
const PASSWORD = "state-pass-1";
/** How long the scripted server pick takes to answer: what carries the token must come after. */
const PICK_MS = 1500;

beforeAll(async () => {
  env = await startEnvironment();
});

afterAll(async () => {
  await env?.stop();
});

beforeEach(() => {
  env.fake.requests = [];
  env.fake.frames = [];
  env.fake.scripts = [];
});

afterEach(async () => {
  for (const page of env.browser.pages()) await page.close();
  env.fake.dropDesktops();
  expect(env.pageErrors).toEqual([]);
});

let phones = 0;
function newUser(): { phone: string; user: FakeUser } {
  phones += 1;
  const phone = `1350000${String(phones).padStart(4, "0")}`;
  return { phone, user: env.fake.addUser(phone, PASSWORD) };
}

/**
 * Polls `read` until `ok` holds, within the bound a loaded 2-core machine
 * needs (as the suite's polls). The failure names what was awaited, with what
 * the fake received and the host's last lines, so a run elsewhere can be read.
 */
async function until<T>(what: string, read: () => T | Promise<T>, ok: (value: T) => boolean, timeoutMs = 30_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (ok(value)) return value;
    if (Date.now() > deadline) {
      const received = env.fake.requests.map((r) => `${r.method} ${r.path}`).slice(-30);
      const hostLines = env.relay.log().split("\n").slice(-40).join("\n");
      throw new Error(
        `timed out waiting for ${what}; last: ${JSON.stringify(value)}\nthe fake received: ${JSON.stringify(received)}\nthe host's last lines:\n${hostLines}`,
      );
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Today as the page's greeting counts it: the chat shows, not the today screen. */
function greetedToday(): string {
  const d = new Date();
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** The app started on `storage`, greeted today; `beforeStart` sees the tab first. */
function appWith(storage: StorageItems = {}, beforeStart?: (tab: Page) => void): Promise<Page> {
  return env.openApp({ storage: { ...storage, "quorvik-lastGreetingDate": greetedToday() }, beforeStart });
}

async function logIn(page: Page, phone: string) {
  await page.getByLabel("手机号").fill(phone);
  await page.getByLabel("密码", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "登录", exact: true }).last().click();
  await page.getByRole("group", { name: "账户与助手" }).waitFor();
}

async function logOutFromSettings(page: Page) {
  await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "设置" }).click();
  await page.locator(".settings-panel").getByRole("button", { name: "登出" }).click();
  await page.getByRole("heading", { name: "ZALTO" }).waitFor();
}

async function connected(page: Page) {
  await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
}

/**
 * Connected as `user` after a login from the form. The login screen may have
 * connected without a token, and that session shows as connected until its
 * end is answered: what the server then sends goes to the session that ends.
 */
async function connectedAs(page: Page, user: FakeUser) {
  await until(
    "a connect with the user's token",
    () => env.fake.framesOf("connect").some((f) => f.payload?.authToken === user.token),
    (seen) => seen,
    30_000,
  );
  await connected(page);
}

/** What reached the fake carrying `token` (HTTP and WebSocket), with when it arrived. */
function tokenTraffic(token: string): Array<{ what: string; at: number }> {
  const http = env.fake.requests
    .filter((r) => JSON.stringify([r.headers.authorization, r.query, r.body]).includes(token))
    .map((r) => ({ what: `${r.method} ${r.path}`, at: r.receivedAt }));
  const ws = env.fake.frames
    .filter((f) => JSON.stringify(f.payload ?? null).includes(token))
    .map((f) => ({ what: `ws ${f.type}`, at: f.receivedAt }));
  return [...http, ...ws];
}

/** The server pick that the fake answered late, as scripted. */
function scriptedPick() {
  const pick = env.fake.requestsTo("/api/health").find((r) => r.answeredAt !== undefined);
  if (!pick) throw new Error("no scripted server pick was answered");
  return { receivedAt: pick.receivedAt, answeredAt: pick.answeredAt! };
}

/** Records, in the order the browser saw them, the pick's answers and the native calls that carry `token`. */
function recordOrder(page: Page, token: string): string[] {
  const order: string[] = [];
  page.on("response", (response) => {
    if (new URL(response.url()).pathname === "/api/health") order.push("pick answered");
  });
  page.on("websocket", (socket) => {
    socket.on("framesent", ({ payload }) => {
      const text = String(payload);
      if (!text.includes(token)) return;
      const command = /"cmd"\s*:\s*"([^"]+)"/.exec(text)?.[1] ?? "?";
      order.push(`native ${command}`);
    });
  });
  return order;
}

function openclawFolder(userId: string): string {
  return join(env.home, ".quorvik", "openclaw", "users", userId);
}

/** A local OpenClaw of `userId` whose model proxy still names an old plain address. */
function installedOpenclaw(userId: string) {
  const dir = openclawFolder(userId);
  mkdirSync(join(dir, "state", "agents", "main", "agent"), { recursive: true, mode: 0o700 });
  const config = {
    agents: { defaults: { model: { primary: "deepseek/deepseek-chat" } } },
    auth: { profiles: { "deepseek:default": { mode: "api_key", provider: "deepseek" } } },
    gateway: { auth: { mode: "token", token: "gw-token" }, mode: "local", port: 18789 },
    models: {
      providers: {
        deepseek: { api: "openai-completions", baseUrl: "http://old-release.invalid:3100/api/llm-proxy/v1", models: [] },
      },
    },
  };
  writeFileSync(join(dir, "openclaw.json"), JSON.stringify(config, null, 2), { mode: 0o600 });
}

function proxyOf(userId: string): string | null {
  const file = join(openclawFolder(userId), "openclaw.json");
  if (!existsSync(file)) return null;
  try {
    return JSON.parse(readFileSync(file, "utf8")).models?.providers?.deepseek?.baseUrl ?? null;
  } catch {
    return null; // being rewritten
  }
}

describe("the token and the server pick", () => {
  it("at a start with a stored login: nothing carrying the token before the pick, the local OpenClaw rewritten after it", async () => {
    const { phone, user } = newUser();
    installedOpenclaw(user.userId);
    env.fake.script({ method: "HEAD", path: "/api/health", delayMs: PICK_MS, times: 1 });
    const logFrom = env.relay.log().length;
    let order: string[] = [];
    const page = await appWith(
      {
        "quorvik-auth": storedLogin(user, phone),
        [`quorvik-settings-${user.userId}`]: JSON.stringify({ state: { localOpenclawInstalled: true, deployModelMode: "default" }, version: 11 }),
      },
      (tab) => void (order = recordOrder(tab, user.token)),
    );
    await connected(page);
    const picked = `${env.fake.url}/api/llm-proxy/v1`;
    await until("the local OpenClaw's model proxy to be rewritten", () => proxyOf(user.userId), (url) => url === picked);
    await until(
      "the hosted status and the changelog, with the token",
      () => tokenTraffic(user.token).map((t) => t.what),
      (seen) => seen.includes("GET /hosted/status") && seen.includes("GET /api/changelog"),
    );

    const pick = scriptedPick();
    const traffic = tokenTraffic(user.token);
    expect(traffic.filter((t) => t.at < pick.answeredAt)).toEqual([]);
    expect(traffic.map((t) => t.what)).toContain("ws connect");
    // The native calls with the token came after the browser had the pick's answer.
    expect(order.indexOf("native update_local_openclaw_config")).toBeGreaterThan(order.indexOf("pick answered"));
    expect(order.slice(0, order.indexOf("pick answered"))).toEqual([]);
    const authProfiles = readFileSync(join(openclawFolder(user.userId), "state", "agents", "main", "agent", "auth-profiles.json"), "utf8");
    expect(authProfiles).toContain(user.token);
    // The native connection went to the picked server only, and no token reached the log.
    const log = env.relay.log().slice(logFrom);
    const targets = [...log.matchAll(/\[WsClient\] Connecting to: (\S+)/g)].map((m) => m[1]);
    expect(targets.length).toBeGreaterThan(0);
    expect(new Set(targets)).toEqual(new Set([env.fake.wsUrl]));
    expect(env.relay.log()).not.toContain(user.token);
  });

  it("at a login: the pick runs again first, and the user's stored copy is migrated", async () => {
    const { phone, user } = newUser();
    // The user's copy as an older release left it.
    const page = await appWith({
      [`quorvik-settings-${user.userId}`]: JSON.stringify({ state: { mode: "desktop", apiKey: "sk-old-release" }, version: 9 }),
    });
    await page.getByRole("heading", { name: "ZALTO" }).waitFor();
    const picksBefore = await until("the app's server pick at start", () => env.fake.requestsTo("/api/health").length, (n) => n >= 1);
    env.fake.script({ method: "HEAD", path: "/api/health", delayMs: PICK_MS, times: 1 });
    await logIn(page, phone);
    await connectedAs(page, user);

    expect(env.fake.requestsTo("/api/health").length).toBe(picksBefore + 1);
    const pick = scriptedPick();
    expect(pick.receivedAt).toBeGreaterThanOrEqual(env.fake.requestsTo("/auth/login").at(-1)!.receivedAt);
    const traffic = await until(
      "the connect with the token",
      () => tokenTraffic(user.token),
      (t) => t.some((x) => x.what === "ws connect"),
    );
    expect(traffic.filter((t) => t.at < pick.answeredAt)).toEqual([]);
    // Connected as the migrated copy says: the old desktop mode is the built-in one with the user's key.
    const connect = env.fake.framesOf("connect").find((f) => f.payload?.authToken === user.token)!;
    expect(connect.payload).toMatchObject({ mode: "builtin", apiKey: "sk-old-release" });
    const copy = JSON.parse((await storageOf(page))[`quorvik-settings-${user.userId}`]);
    expect(copy).toMatchObject({ version: 11, state: { mode: "builtin", builtinSubMode: "byok", serverUrl: env.fake.wsUrl } });
  });
});

describe("each account's state", () => {
  it.each([
    [
      "a dropped connection (a new session)",
      async (page: Page) => {
        const sessions = env.fake.framesOf("connect").length;
        env.fake.dropDesktops();
        await until("a new session", () => env.fake.framesOf("connect").length, (n) => n > sessions);
        await connected(page);
      },
    ],
    [
      "a logout and another user's login",
      async (page: Page) => {
        await logOutFromSettings(page);
        const { phone, user } = newUser();
        await logIn(page, phone);
        await connectedAs(page, user);
      },
    ],
  ])("vault mode ends with %s, and the next message is stored", async (_name, next) => {
    const { phone, user } = newUser();
    const page = await appWith();
    await logIn(page, phone);
    await connectedAs(page, user);
    env.fake.push("vault.unlocked", { message: "秘洞已开启" });
    await page.locator(".vault-banner").waitFor();

    await next(page);
    await page.locator(".vault-banner").waitFor({ state: "detached" });
    const input = page.getByRole("textbox", { name: "输入消息..." });
    await input.fill("after the vault");
    await input.press("Enter");
    await finishedReply(page, "echo: after the vault").waitFor();
    const stored = Object.values(await storageOf(page)).join("\n");
    expect(stored).toContain("after the vault");
    expect(stored).toContain("echo: after the vault");
  });

  it("the next user finds no trial banner, changelog dot or notice, nor quota state of the last", async () => {
    const a = newUser();
    const b = newUser();
    const page = await appWith();
    env.fake.script({
      method: "POST",
      path: "/auth/login",
      times: 1,
      body: { ok: true, data: { userId: a.user.userId, phone: a.phone, token: a.user.token, createdAt: a.user.createdAt, plan: "free", trialGranted: true } },
    });
    env.fake.script({
      method: "GET",
      path: "/api/changelog",
      times: 1,
      body: {
        versions: [{ version: "3.1.0", force_update: false, changelog: { zh: ["更快的回复"], en: ["Faster replies"] }, mohuan_message: { zh: "", en: "" } }],
        should_show_pre: false,
        should_show_post: true,
        latest_version: "3.1.0",
      },
    });
    await logIn(page, a.phone);
    await page.locator(".trial-banner-granted").waitFor();
    await page.getByText("泽朵升级了，看看新功能").waitFor();
    await page.locator(".changelog-red-dot").first().waitFor();
    await page.screenshot({ path: join(artifactsDir(), "account-a-notices-zh.png") });
    // Hidden for now: the dot stays until the notice is acknowledged.
    await page.locator(".changelog-overlay").click({ position: { x: 5, y: 5 } });
    await page.getByText("泽朵升级了，看看新功能").waitFor({ state: "detached" });
    await connectedAs(page, a.user);
    await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "设置" }).click();
    env.fake.push("error", { message: "今日额度已用完", code: "RATE_LIMITED" });
    await env.relay.waitForLog("[Frontend] channel error: 今日额度已用完");
    await page.locator(".settings-panel").getByRole("button", { name: "登出" }).click();
    await page.getByRole("heading", { name: "ZALTO" }).waitFor();

    await logIn(page, b.phone);
    await connectedAs(page, b.user);
    // B's own changelog is asked for (A's was not kept for B), and B can chat.
    await until("B's own changelog request", () => tokenTraffic(b.user.token).map((t) => t.what), (w) => w.includes("GET /api/changelog"));
    const input = page.getByRole("textbox", { name: "输入消息..." });
    await input.fill("hello as B");
    await input.press("Enter");
    await finishedReply(page, "echo: hello as B").waitFor();
    await page.screenshot({ path: join(artifactsDir(), "account-b-after-a-zh.png") });
    expect(await page.locator(".trial-banner").count()).toBe(0);
    expect(await page.locator(".changelog-red-dot").count()).toBe(0);
    expect(await page.getByText("额度已用完").count()).toBe(0);
    expect(await page.locator(".changelog-overlay").count()).toBe(0);
  });
});
