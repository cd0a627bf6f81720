// The version notices and the update dialog, in Chromium with the real test
// host behind the page: a release feed and its artifact served on 127.0.0.1,
// signed by a throwaway key of the real `minisign`, installed into a program
// folder of the test's own, and a real restart into the new program.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifactsDir, hostBinary, startEnvironment, storedLogin, type Environment } from "./harness";

let env: Environment;
let scratch: string;
let feedServer: Server;
let feedUrl: string;
let feed: unknown;
let artifact: Buffer;
let goodSignature: string;
let otherSignature: string;
/** Set while a test holds the next feed answer back (as the feed stood when asked). */
let holdFeed: Promise<void> | null = null;
let feedRequests = 0;
/** Set while a test holds the artifact's last bytes back. */
let holdTail: Promise<void> | null = null;
let releaseTail: () => void = () => {};

const PROGRAM = () => join(scratch, "apps/quorvik-desktop");
const PHONE = "13900139000";
const OTHER_PHONE = "13900139001";

function minisign(...args: string[]): void {
  execFileSync("minisign", args, { stdio: "ignore" });
}

function setFeed(signature: string): void {
  feed = {
    version: "3.1.0",
    notes: "Faster start",
    pub_date: "2026-12-01T00:00:00Z",
    platforms: {
      "linux-x86_64": { url: `${feedUrl}/update.tar.gz`, signature: Buffer.from(signature).toString("base64") },
    },
  };
}

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), "quorvik-update-e2e-"));
  mkdirSync(PROGRAM(), { recursive: true });
  writeFileSync(join(PROGRAM(), "VERSION"), "3.0.10\n");
  writeFileSync(join(PROGRAM(), "quorvik-host"), "old program\n");
  const release = join(scratch, "release");
  mkdirSync(release);
  writeFileSync(join(release, "VERSION"), "3.1.0\n");
  writeFileSync(join(release, "quorvik-host"), `#!/bin/sh\nexec '${hostBinary()}' "$@"\n`);
  chmodSync(join(release, "quorvik-host"), 0o755);
  // Incompressible bytes, so that the download takes several progress events.
  writeFileSync(join(release, "payload.bin"), randomBytes(3_000_000));
  execFileSync("tar", ["-czf", join(scratch, "update.tar.gz"), "-C", release, "."]);
  artifact = readFileSync(join(scratch, "update.tar.gz"));
  for (const name of ["release", "other"]) {
    minisign("-G", "-W", "-p", join(scratch, `${name}.pub`), "-s", join(scratch, `${name}.key`));
    minisign("-S", "-s", join(scratch, `${name}.key`), "-m", join(scratch, "update.tar.gz"),
      "-x", join(scratch, `${name}.minisig`), "-t", "quorvik 3.1.0");
  }
  goodSignature = readFileSync(join(scratch, "release.minisig"), "utf8");
  otherSignature = readFileSync(join(scratch, "other.minisig"), "utf8");

  feedServer = createServer((req, res) => {
    if (req.url?.startsWith("/feed")) {
      feedRequests += 1;
      const body = JSON.stringify(feed);
      const held = holdFeed ?? Promise.resolve();
      holdFeed = null;
      void held.then(() => {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(body);
      });
      return;
    }
    if (req.url === "/update.tar.gz") {
      res.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": artifact.length });
      const split = artifact.length - 1000;
      res.write(artifact.subarray(0, split));
      void (holdTail ?? Promise.resolve()).then(() => res.end(artifact.subarray(split)));
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise<void>((ok) => feedServer.listen(0, "127.0.0.1", ok));
  const address = feedServer.address();
  if (!address || typeof address === "string") throw new Error("no address");
  feedUrl = `http://127.0.0.1:${address.port}`;

  env = await startEnvironment({
    hostArgs: [
      "--update-endpoint",
      `${feedUrl}/feed?target={{target}}&arch={{arch}}&current_version={{current_version}}`,
      "--update-pubkey",
      readFileSync(join(scratch, "release.pub"), "utf8"),
      "--program-dir",
      PROGRAM(),
    ],
  });
});

afterAll(async () => {
  releaseTail();
  await env?.stop();
  if (feedServer) {
    feedServer.closeAllConnections();
    await new Promise((ok) => feedServer.close(ok));
  }
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

/** The app, logged in, with this changelog answer waiting for its first fetch. */
async function appWithNotice(
  answer: unknown,
  locale = "zh",
  beforeStart?: (tab: Page) => Promise<void>,
  storage: Record<string, string> = {},
): Promise<Page> {
  const user = env.fake.users.get(PHONE) ?? env.fake.addUser(PHONE, "pass-word-1");
  env.fake.script({ method: "GET", path: "/api/changelog", status: 200, body: answer, times: 1 });
  return env.openApp({
    storage: {
      "quorvik-auth": storedLogin({ ...user, createdAt: null }, PHONE),
      [`quorvik-settings-${user.userId}`]: JSON.stringify({ state: { locale }, version: 11 }),
      ...storage,
    },
    beforeStart,
  });
}

const entry = (force = false) => ({
  version: "3.1.0",
  force_update: force,
  changelog: {
    zh: [{ title: "启动更快", detail: "冷启动时间减半" }, "修复若干问题"],
    en: [{ title: "Faster start", detail: "Cold start takes half the time" }, "Several fixes"],
  },
  mohuan_message: { zh: "这次更新我很满意！", en: "I like this one!" },
});

function acks() {
  return env.fake.requestsTo("/api/changelog/ack").map((r) => r.body);
}

describe("version notices and the update dialog", () => {
  it("shows what the installed version brought, and acknowledges it", async () => {
    const fetchesBefore = env.fake.requestsTo("/api/changelog").length;
    const page = await appWithNotice({ versions: [entry()], should_show_pre: false, should_show_post: true }, "en");
    const dialog = page.getByRole("dialog", { name: "What's New in This Version" });
    await dialog.waitFor();
    await expect(dialog.textContent()).resolves.toContain("Cold start takes half the time");
    await page.screenshot({ path: join(artifactsDir(), "changelog-post-en.png") });
    await dialog.getByRole("button", { name: "Got It" }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(acks).toContainEqual({ version: "3.1.0", platform: "desktop", mode: "post", action: "dismissed" });
    // The acknowledgement asks for the changelog again: that request must not
    // take the answer the next test sets up.
    await expect.poll(() => env.fake.requestsTo("/api/changelog").length).toBeGreaterThanOrEqual(fetchesBefore + 2);
    await page.close();
  });

  it.each(["zh", "en"] as const)("gives each item one bullet, its amber dot, and no marker of the list's own (%s)", async (locale) => {
    const page = await appWithNotice({ versions: [entry()], should_show_pre: true, should_show_post: false }, locale);
    const dialog = page.getByRole("dialog", { name: locale === "zh" ? "泽朵有新版本啦" : "New Version Available" });
    await dialog.waitFor();
    const items = await dialog.locator(".changelog-item").evaluateAll((lis) =>
      lis.map((li) => {
        const s = getComputedStyle(li);
        const bullets = [...li.querySelectorAll<HTMLElement>(".changelog-item-bullet")].filter((b) => b.getBoundingClientRect().width > 0);
        return {
          listMarker: s.display === "list-item" && s.listStyleType !== "none",
          bullets: bullets.map((b) => [b.textContent, getComputedStyle(b).color]),
        };
      }),
    );
    expect(items).toEqual([
      { listMarker: false, bullets: [["·", "rgb(245, 158, 11)"]] },
      { listMarker: false, bullets: [["·", "rgb(245, 158, 11)"]] },
    ]);
    await dialog.screenshot({ path: join(artifactsDir(), `changelog-items-${locale}.png`) });
    await page.close();
  });

  it("a release signed by another key is refused with the signature text, and nothing is installed", async () => {
    setFeed(otherSignature);
    const page = await appWithNotice({ versions: [entry()], should_show_pre: true, should_show_post: false });
    const dialog = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await dialog.waitFor();
    await page.screenshot({ path: join(artifactsDir(), "changelog-pre-zh.png") });
    await dialog.getByRole("button", { name: "立即更新" }).click();
    const failed = page.getByRole("dialog", { name: "更新失败" });
    await failed.waitFor();
    await expect(failed.textContent()).resolves.toContain("更新包签名验证失败，已中止安装。请联系支持。");
    await page.screenshot({ path: join(artifactsDir(), "update-error-zh.png") });
    expect(readFileSync(join(PROGRAM(), "VERSION"), "utf8")).toBe("3.0.10\n");
    await expect.poll(acks).toContainEqual({ version: "3.1.0", platform: "desktop", mode: "pre", action: "triggered_update" });
    await failed.getByRole("button", { name: "关闭" }).click();
    await failed.waitFor({ state: "detached" });
    await page.close();
  });

  it("Escape closes a failed update that is not forced, also once a retry has taken the focus with it", async () => {
    setFeed(otherSignature);
    const page = await appWithNotice({ versions: [entry()], should_show_pre: true, should_show_post: false });
    const notice = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await notice.getByRole("button", { name: "立即更新" }).click();
    const failed = page.getByRole("dialog", { name: "更新失败" });
    const retry = failed.getByRole("button", { name: "重试" });
    await retry.waitFor();
    const failures: string[] = [];
    page.on("console", (m) => m.text().startsWith("[UpdateModal] error:") && failures.push(m.text()));
    await retry.click();
    // The retry button goes while it runs, and the focus with it.
    await expect.poll(() => failures.length).toBe(1);
    await retry.waitFor();
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
    await page.keyboard.press("Escape");
    await failed.waitFor({ state: "detached" });
    // Closed as its close button closes it: the notice does not come back.
    expect(await notice.count()).toBe(0);
    await page.close();
  });

  it("holds the keyboard while it is open: Tab stays in it, nothing typed reaches the chat, which has the keyboard after Escape", async () => {
    setFeed(otherSignature);
    const sent = env.fake.framesOf("chat.send").length;
    // On the chat, past the day's greeting.
    const page = await appWithNotice({ versions: [entry()], should_show_pre: true, should_show_post: false }, "zh", undefined, {
      "quorvik-lastGreetingDate": new Date().toISOString().slice(0, 10),
    });
    await page.locator(".status-indicator.connected").waitFor({ timeout: 15_000 });
    await page.getByRole("dialog", { name: "泽朵有新版本啦" }).getByRole("button", { name: "立即更新" }).click();
    const failed = page.getByRole("dialog", { name: "更新失败" });
    await failed.getByRole("button", { name: "重试" }).waitFor();
    const stops: string[] = [];
    for (const key of [...Array<string>(10).fill("Tab"), ...Array<string>(10).fill("Shift+Tab")]) {
      await page.keyboard.press(key);
      stops.push(
        await failed.evaluate((el) => {
          const at = document.activeElement;
          return at && el.contains(at) ? (at.textContent ?? "") : `outside: ${at?.tagName ?? "nothing"}`;
        }),
      );
    }
    expect(stops.filter((s) => s.startsWith("outside"))).toEqual([]);
    expect(new Set(stops)).toEqual(new Set(["关闭", "重试"]));
    const input = page.getByRole("textbox", { name: "输入消息..." });
    await page.keyboard.type("leak");
    expect(await input.inputValue()).toBe("");
    await page.keyboard.press("Escape");
    await failed.waitFor({ state: "detached" });
    await page.keyboard.type("hello");
    expect(await input.inputValue()).toBe("hello");
    expect(env.fake.framesOf("chat.send").length).toBe(sent);
    await page.close();
  });

  it("a forced update that failed over a view keeps Escape from both", async () => {
    setFeed(otherSignature);
    const page = await appWithNotice({ versions: [], should_show_pre: false, should_show_post: false }, "zh", (tab) =>
      tab.clock.install({ time: Date.now() }),
    );
    await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "会员中心" }).click();
    const heading = page.getByRole("heading", { name: "会员中心" });
    await heading.waitFor();
    // The next refresh, on the window's focus once five minutes have passed, brings the notice.
    env.fake.script({ method: "GET", path: "/api/changelog", status: 200, body: { versions: [entry(true)], should_show_pre: true, should_show_post: false }, times: 1 });
    await page.clock.fastForward("05:01");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByRole("dialog", { name: "泽朵有新版本啦" }).getByRole("button", { name: "立即更新" }).click();
    const failed = page.getByRole("dialog", { name: "更新失败" });
    await failed.waitFor();
    for (const focus of ["inside it", "after a click on its text"]) {
      if (focus !== "inside it") await failed.getByText("更新包签名验证失败，已中止安装。请联系支持。").click();
      await page.keyboard.press("Escape");
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      expect(await failed.isVisible(), focus).toBe(true);
      expect(await heading.isVisible(), focus).toBe(true);
    }
    await page.close();
  });

  it("a forced notice whose release has nothing for Linux says why and lets the user go on", async () => {
    feed = { version: "3.1.0", platforms: { "windows-x86_64": { url: `${feedUrl}/setup.exe`, signature: "c2ln" } } };
    const page = await appWithNotice({ versions: [entry(true)], should_show_pre: true, should_show_post: false }, "en");
    const dialog = page.getByRole("dialog", { name: "New Version Available" });
    await dialog.waitFor();
    const alert = new Promise<string>((ok) =>
      page.once("dialog", (d) => {
        ok(d.message());
        void d.accept();
      }),
    );
    const acksBefore = acks().length;
    await dialog.getByRole("button", { name: "Update Now" }).click();
    const text = await alert;
    expect(text).toContain("Updater check failed:\n\nthe release feed has no release for linux-x86_64");
    expect(text).toMatch(/\n\nFalling back to website download page\.$/);
    await dialog.waitFor({ state: "detached" });
    // Nothing was triggered, so nothing is acknowledged.
    expect(acks()).toHaveLength(acksBefore);
    await page.close();
  });

  it("a check that answers after its user has gone acknowledges nothing with the next user's token", async () => {
    setFeed(goodSignature);
    let answerFeed: () => void = () => {};
    holdFeed = new Promise((ok) => (answerFeed = ok));
    const asked = feedRequests;
    const page = await appWithNotice({ versions: [entry()], should_show_pre: true, should_show_post: false });
    const dialog = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "立即更新" }).click();
    await expect.poll(() => feedRequests).toBe(asked + 1);
    // While the check waits, the user leaves the notice and logs out; another user logs in.
    await page.locator(".changelog-overlay").click({ position: { x: 5, y: 5 } });
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("group", { name: "账户与助手" }).getByRole("button", { name: "设置" }).click();
    await page.locator(".settings-panel").getByRole("button", { name: "登出" }).click();
    await page.getByRole("heading", { name: "ZALTO" }).waitFor();
    const other = env.fake.users.get(OTHER_PHONE) ?? env.fake.addUser(OTHER_PHONE, "pass-word-1");
    env.fake.script({
      method: "GET",
      path: "/api/changelog",
      status: 200,
      body: { versions: [entry()], should_show_pre: true, should_show_post: false },
      // Also for the refresh that a wrong acknowledgement would bring.
      times: 2,
    });
    await page.getByLabel("手机号").fill(OTHER_PHONE);
    await page.getByLabel("密码", { exact: true }).fill("pass-word-1");
    await page.getByRole("button", { name: "登录", exact: true }).last().click();
    const notice = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await notice.waitFor();
    // The first check answers now. The next user's own check then fails (nothing
    // for Linux): its alert comes after the first answer was handled.
    feed = { version: "3.1.0", platforms: { "windows-x86_64": { url: `${feedUrl}/setup.exe`, signature: "c2ln" } } };
    answerFeed();
    const alert = new Promise<string>((ok) =>
      page.once("dialog", (d) => {
        ok(d.message());
        void d.accept();
      }),
    );
    await notice.getByRole("button", { name: "立即更新" }).click();
    expect(await alert).toContain("no release for linux-x86_64");
    const othersAcks = env.fake
      .requestsTo("/api/changelog/ack")
      .filter((r) => r.headers.authorization?.includes(other.token));
    env.fake.scripts = env.fake.scripts.filter((r) => r.path !== "/api/changelog");
    expect(othersAcks).toEqual([]);
    expect(readFileSync(join(PROGRAM(), "VERSION"), "utf8")).toBe("3.0.10\n");
    await page.close();
  });

  it("Update Now downloads with progress, installs, and restarts into the new program", async () => {
    setFeed(goodSignature);
    holdTail = new Promise((ok) => (releaseTail = ok));
    const page = await appWithNotice({ versions: [entry(true)], should_show_pre: true, should_show_post: false });
    const dialog = page.getByRole("dialog", { name: "泽朵有新版本啦" });
    await dialog.waitFor();
    // A forced update: no "Later".
    expect(await dialog.getByRole("button", { name: "稍后" }).count()).toBe(0);
    await dialog.getByRole("button", { name: "立即更新" }).click();
    const progress = page.getByRole("progressbar");
    await progress.waitFor();
    // All but the held-back tail has arrived (reported in steps, so not quite all of it).
    await expect.poll(async () => Number(await progress.getAttribute("aria-valuenow"))).toBeGreaterThanOrEqual(90);
    expect(await page.getByRole("heading", { name: /^正在下载 \d+%$/ }).count()).toBe(1);
    await page.screenshot({ path: join(artifactsDir(), "update-progress-zh.png") });
    // A download in progress does not give way to Escape.
    await page.getByRole("heading", { name: /^正在下载 \d+%$/ }).click();
    await page.keyboard.press("Escape");
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await progress.isVisible()).toBe(true);
    releaseTail();
    await page
      .getByRole("heading", { name: "更新完成，正在重启应用" })
      .waitFor()
      .catch(async (e: unknown) => {
        throw new Error(`${String(e)}\n${await page.locator(".update-dialog").textContent()}\n${env.relay.log().slice(-3000)}`);
      });
    // The restart: a new host process, running from the installed folder.
    await env.relay.waitForLog("removed the previous program folder", 30_000);
    const pids = [...env.relay.log().matchAll(/\[Host\] pid (\d+)/g)].map((m) => m[1]);
    expect(new Set(pids).size).toBeGreaterThan(1);
    expect(readFileSync(join(PROGRAM(), "VERSION"), "utf8")).toBe("3.1.0\n");
    await page.close();
  });
});
