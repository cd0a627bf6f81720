// The end-to-end harness: the built page in Debian's Chromium (through
// playwright-core), its native calls carried to the real quorvik-host by
// tests/host/page-bridge.mjs, and the fake platform server.
//
//   const env = await startEnvironment();          // fake + page server + relay + browser
//   const page = await env.openApp();               // the app, logged out, fresh storage
//   const page = await env.openApp({ storage });    // the app started on these storage items
//   await env.restartApp(page, { key: "value" });    // quit, change storage, start again
//   env.fake.script({method: "POST", path: "/auth/login", status: 500, body: "..."});
//   const env = await startEnvironment({ platformAtItsAddress: true });
//   const page = await env.openApp({ platformUrl: null });  // handed no address, as for a user
//                                                   // who set none (platform_address.ts)
//   ...
//   await env.stop();
//
// Needs QUORVIK_HOST (the quorvik-host binary); takes the page from
// QUORVIK_PAGE_DIR (the CMake build's web-dist) or builds it once itself.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Locator, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, expect } from "vitest";
import { FakePlatform } from "./fake_platform.mjs";
import { platformAtItsAddress, type PlatformAddress } from "./platform_address";

const webDir = fileURLToPath(new URL("../..", import.meta.url));
const repoDir = resolve(webDir, "..");
const relayScript = join(repoDir, "tests", "host", "page-bridge.mjs");

export const CHROMIUM = process.env.QUORVIK_CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function hostBinary(): string {
  const path = process.env.QUORVIK_HOST;
  if (!path) {
    throw new Error(
      "QUORVIK_HOST is not set: it must name the quorvik-host binary " +
        "(make test sets it; by hand: QUORVIK_HOST=$PWD/../build/quorvik-host npm run test:e2e)",
    );
  }
  accessSync(path, constants.X_OK);
  return path;
}

/** Where screenshots go: QUORVIK_ARTIFACTS, else build/artifacts/e2e. */
export function artifactsDir(): string {
  const dir = process.env.QUORVIK_ARTIFACTS ?? join(repoDir, "build", "artifacts", "e2e");
  mkdirSync(dir, { recursive: true });
  return dir;
}

let builtPage: string | null = null;

/** The built page: QUORVIK_PAGE_DIR, else one build of our own per run. */
export function pageDir(): string {
  const given = process.env.QUORVIK_PAGE_DIR;
  if (given) {
    if (!existsSync(join(given, "index.html"))) throw new Error(`QUORVIK_PAGE_DIR=${given} has no index.html`);
    return given;
  }
  if (builtPage) return builtPage;
  const out = mkdtempSync(join(tmpdir(), "page-e2e-"));
  const run = spawnSync("npm", ["run", "--silent", "build", "--", "--outDir", out, "--logLevel", "warn"], {
    cwd: webDir,
    encoding: "utf8",
    // The page as the program ships it: vitest's NODE_ENV=test would build React's development mode.
    env: { ...process.env, NODE_ENV: "production" },
  });
  if (run.status !== 0) throw new Error(`page build failed:\n${run.stdout}${run.stderr}`);
  builtPage = out;
  return out;
}

/** The Content-Security-Policy the program sends with the page, asked of the test host. */
export function pagePolicy(host: string = hostBinary()): string {
  const run = spawnSync(host, ["--page-policy"], { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`quorvik-host --page-policy failed: ${run.stderr}`);
  return run.stdout.trim();
}

const BLANK_PATH = "/__blank";

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".jpg": "image/jpeg",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

/** Serves the built page as the program does: its files, with the program's policy header. */
export async function startPageServer(dir: string, policy: string): Promise<{ server: Server; url: string }> {
  const root = resolve(dir);
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    if (path === "/") path = "/index.html";
    if (path === BLANK_PATH) {
      // A page of the app's origin that runs nothing: its storage can be set up
      // while no app is alive to write over it.
      res.writeHead(200, { "Content-Type": "text/html", "Cache-Control": "no-store" });
      return res.end("<!doctype html><title>blank</title>");
    }
    const file = normalize(join(root, path));
    if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      return res.end("not found");
    }
    res.writeHead(200, {
      "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": policy,
      "Cache-Control": "no-store",
    });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no address");
  return { server, url: `http://127.0.0.1:${address.port}` };
}

export interface Relay {
  port: number;
  process: ChildProcess;
  /** Everything the hosts wrote to stderr (their log lines, "[Frontend] ..." included). */
  log(): string;
  /** Resolves once the log holds `text`. */
  waitForLog(text: string, timeoutMs?: number): Promise<void>;
  stop(): Promise<void>;
}

export interface HostOptions {
  /** Arguments of every quorvik-host (for example --dialogs with the save dialog's answers). */
  hostArgs?: string[];
  /** Variables added to the hosts' environment (for example a PATH with a stand-in xdg-open). */
  env?: Record<string, string>;
  /** A command the relay, and so every host, runs under. */
  prefix?: string[];
}

/** page-bridge.mjs with its own HOME, so the host never touches the real one. */
export async function startRelay(host: string, home: string, options: HostOptions = {}): Promise<Relay> {
  const args = options.hostArgs?.length ? [relayScript, "--", ...options.hostArgs] : [relayScript];
  const [command, ...prefixed] = [...(options.prefix ?? []), process.execPath, ...args];
  const child = spawn(command, prefixed, {
    env: { ...process.env, QUORVIK_HOST: host, HOME: home, XDG_DATA_HOME: join(home, ".local/share"), ...options.env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  const waiters: Array<() => void> = [];
  child.stderr!.setEncoding("utf8").on("data", (chunk: string) => {
    stderr += chunk;
    for (const wake of waiters.splice(0)) wake();
  });
  const port = await new Promise<number>((ok, fail) => {
    let out = "";
    child.stdout!.setEncoding("utf8").on("data", (chunk: string) => {
      out += chunk;
      const m = /^PAGE_BRIDGE_PORT=(\d+)$/m.exec(out);
      if (m) ok(Number(m[1]));
    });
    child.on("exit", (code) => fail(new Error(`page-bridge.mjs exited (${code}):\n${stderr}`)));
  });
  return {
    port,
    process: child,
    log: () => stderr,
    async waitForLog(text, timeoutMs = 10_000) {
      const deadline = Date.now() + timeoutMs;
      while (!stderr.includes(text)) {
        if (Date.now() > deadline) throw new Error(`no "${text}" in the host log:\n${stderr}`);
        await new Promise<void>((wake) => {
          waiters.push(wake);
          setTimeout(wake, 200);
        });
      }
    },
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((ok) => child.once("exit", ok));
      child.kill("SIGTERM");
      await exited;
    },
  };
}

export interface Environment {
  fake: FakePlatform;
  pageUrl: string;
  relay: Relay;
  /** The hosts' home folder (their ~/.quorvik and ~/.local/share). */
  home: string;
  browser: BrowserContext;
  /** With `platformAtItsAddress`: where the platform's own name leads, and what reached the plain default. */
  platformAddress: PlatformAddress | null;
  /**
   * The app in a new tab, as the program shows it at start: its storage holds
   * only `storage` (nothing by default), written before any of its scripts run.
   * `platformUrl` defaults to the fake's; null hands the page no address, as
   * for a user who set none. `beforeStart` is called with the tab before the
   * app starts (listeners that must see its first moments).
   */
  openApp(options?: { platformUrl?: string | null; storage?: StorageItems; beforeStart?: (tab: Page) => void | Promise<void> }): Promise<Page>;
  /**
   * Starts the app in `tab` again as a person restarts the program: the running
   * page ends first, then `changes` are applied to its storage (null removes a
   * key), then the app starts on it.
   */
  restartApp(tab: Page, changes?: StorageItems): Promise<void>;
  /** Errors the page's scripts threw (none expected). */
  pageErrors: string[];
  stop(): Promise<void>;
}

/** Storage items to set (a text) or remove (null). */
export type StorageItems = Record<string, string | null>;

/** The stored login of `user` as the page keeps it after logging in. */
export function storedLogin(user: { userId: string; token: string; createdAt: number | null }, phone: string): string {
  return JSON.stringify({
    state: {
      userId: user.userId,
      phone,
      authToken: user.token,
      isLoggedIn: true,
      createdAt: user.createdAt,
      plan: "free",
      planExpires: null,
      planTier: null,
      isByok: false,
    },
    version: 0,
  });
}

/**
 * The environment of a file's tests, started once for the file: the fake
 * platform's script is reset before each test, and each test's pages (with
 * their hosts and connections) end after it. With `noPageErrors`, a test whose
 * page threw fails. Read it only inside hooks and tests: it starts in `beforeAll`.
 */
export function suiteEnvironment(options: { noPageErrors?: boolean } = {}): Environment {
  let current: Environment | undefined;
  beforeAll(async () => {
    current = await startEnvironment();
  });
  afterAll(async () => {
    await current?.stop();
  });
  beforeEach(() => {
    current!.fake.reset();
  });
  afterEach(async () => {
    for (const page of current!.browser.pages()) await page.close();
    current!.fake.dropDesktops();
    if (options.noPageErrors) expect(current!.pageErrors).toEqual([]);
  });
  return new Proxy({} as Environment, {
    get(_, key) {
      if (!current) throw new Error("the environment starts in beforeAll: read it in a hook or a test");
      const value: unknown = Reflect.get(current, key);
      return typeof value === "function" ? value.bind(current) : value;
    },
  });
}

export interface EnvironmentOptions extends HostOptions {
  /** The platform's own name leads to the fake (platform_address.ts), for pages handed no address. */
  platformAtItsAddress?: boolean;
}

export async function startEnvironment(options: EnvironmentOptions = {}): Promise<Environment> {
  const host = hostBinary();
  const scratch = mkdtempSync(join(tmpdir(), "quorvik-e2e-"));
  const page = await startPageServer(pageDir(), pagePolicy(host));
  const fake = await new FakePlatform({ origins: [page.url] }).start();
  const platformAddress = options.platformAtItsAddress ? await platformAtItsAddress(fake.port, scratch) : null;
  const home = join(scratch, "home");
  const relay = await startRelay(host, home, { ...options, prefix: platformAddress?.relayPrefix ?? options.prefix });
  const browser = await chromium.launchPersistentContext(join(scratch, "chromium"), {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...(platformAddress?.chromiumArgs ?? [])],
    viewport: { width: 1200, height: 800 },
    locale: "zh-CN",
  });
  const pageErrors: string[] = [];

  // Storage is written from a blank page of the app's origin, never from a
  // running app: an app still starting would write its own values after
  // (or over) the test's.
  async function startApp(tab: Page, items: StorageItems, fresh: boolean) {
    await tab.goto(`${page.url}${BLANK_PATH}`);
    await tab.evaluate(
      ([entries, clear]) => {
        if (clear) localStorage.clear();
        for (const [key, value] of entries) {
          if (value === null) localStorage.removeItem(key);
          else localStorage.setItem(key, value);
        }
      },
      [Object.entries(items), fresh] as const,
    );
    await tab.goto(`${page.url}/?host=ws://127.0.0.1:${relay.port}`);
  }

  return {
    fake,
    pageUrl: page.url,
    relay,
    home,
    browser,
    platformAddress,
    pageErrors,
    async openApp(options = {}) {
      const tab = await browser.newPage();
      tab.on("pageerror", (e) => pageErrors.push(String(e)));
      const platformUrl = options.platformUrl === undefined ? fake.wsUrl : options.platformUrl;
      if (platformUrl !== null) {
        await tab.addInitScript((url) => {
          Object.defineProperty(window, "__QUORVIK_PLATFORM_URL__", { value: url, writable: false });
        }, platformUrl);
      }
      await options.beforeStart?.(tab);
      await startApp(tab, options.storage ?? {}, true);
      return tab;
    },
    async restartApp(tab, changes = {}) {
      await startApp(tab, changes, false);
    },
    async stop() {
      await browser.close();
      await relay.stop();
      await platformAddress?.stop();
      await fake.close();
      page.server.closeAllConnections();
      await new Promise((ok) => page.server.close(ok));
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

/**
 * The page's storage once `holds` is true of it (polled; fails after
 * `timeoutMs` naming `what` and showing the keys it last saw).
 */
export async function storedWhen(
  page: Page,
  holds: (items: Record<string, string>) => boolean,
  what: string,
  timeoutMs = 10_000,
): Promise<Record<string, string>> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const items = await storageOf(page);
    if (holds(items)) return items;
    if (Date.now() > deadline) {
      throw new Error(`storage never held ${what} within ${timeoutMs} ms; keys: ${Object.keys(items).join(", ")}`);
    }
    await new Promise((wake) => setTimeout(wake, 50));
  }
}

/** Every localStorage item of the page. */
export async function storageOf(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() => {
    const out: Record<string, string> = {};
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i)!;
      out[key] = localStorage.getItem(key)!;
    }
    return out;
  });
}

/**
 * The assistant's reply holding `text`, once it has ended: Enter while a reply
 * streams sends nothing, so the next message waits for this, not for the
 * reply's first chunk.
 */
export function finishedReply(page: Page, text: string): Locator {
  return page.locator(".message-assistant:not([data-streaming])").getByText(text);
}
