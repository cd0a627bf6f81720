#!/usr/bin/env node
// The chat under load: a 20,000-character reply streamed in 2,000 chunks, with
// 50, 500 (the most a conversation keeps) and 2,000 messages on screen, each
// long conversation loaded and scrolled through first. The real page
// with a measuring harness in front (chat_bench_entry.ts) runs against the fake
// platform, in Debian's Chromium (native calls through quorvik-host) and in
// the program's own window (bench_chat_window under Xvfb). Each run prints the
// page's own figures plus the main-thread (Chromium) or web-process (window)
// CPU time per chunk.
//
//   node bench/page/chat_stream.mjs --host build/quorvik-host [--window build/bench/bench_chat_window]
//        [--window-only] [--runs N] [--profile]
//   (BENCH_VERBOSE=1 passes on every line the window's program writes)
//   node bench/page/chat_stream.mjs --build-only OUTDIR      (the harness page, for bench_chat_window)

import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..", "..");
const web = join(repo, "web");
const require = createRequire(join(web, "package.json"));

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const runs = Number(option("--runs") ?? 3);

/** Builds the harness page into `out`: index.html, assets/, avatar/. */
async function buildPage(out) {
  const { build, loadConfigFromFile } = await import(require.resolve("vite"));
  const react = (await import(require.resolve("@vitejs/plugin-react"))).default;
  // The page's own aliases (its views rendered by Preact) and constants.
  const page = (await loadConfigFromFile({ command: "build", mode: "production" }, join(web, "vite.config.ts"))).config;
  rmSync(out, { recursive: true, force: true });
  await build({
    configFile: false,
    logLevel: "warn",
    root: web,
    plugins: [react()],
    resolve: page.resolve,
    define: { ...page.define, "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      outDir: join(out, "assets"),
      emptyOutDir: true,
      // A profile names the page's own functions.
      minify: !args.includes("--profile"),
      cssCodeSplit: false,
      assetsInlineLimit: 0,
      lib: { entry: join(here, "chat_bench_entry.ts"), formats: ["es"], fileName: () => "bench.js", cssFileName: "bench" },
    },
  });
  cpSync(join(web, "public", "avatar"), join(out, "avatar"), { recursive: true });
  const css = readdirSync(join(out, "assets")).find((f) => f.endsWith(".css"));
  writeFileSync(
    join(out, "index.html"),
    '<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>ZALTO Desktop</title>' +
      (css ? `<link rel="stylesheet" href="/assets/${css}">` : "") +
      '</head><body><div id="root"></div><script type="module" src="/assets/bench.js"></script></body></html>',
  );
}

if (option("--build-only")) {
  await buildPage(resolve(option("--build-only")));
  process.exit(0);
}

const host = option("--host") ?? join(repo, "build", "quorvik-host");
const windowProgram = option("--window");
if (!existsSync(host)) {
  console.error(`no quorvik-host at ${host}: build it first (cmake --build build --target quorvik-host)`);
  process.exit(2);
}

const scratch = mkdtempSync(join(tmpdir(), "chat-bench-"));
const pageDir = join(scratch, "page");
await buildPage(pageDir);
const { FakePlatform } = await import(join(web, "tests", "e2e", "fake_platform.mjs"));

const profile = args.includes("--profile");

// With --profile: where the renderer's main thread spent each stream phase, by trace event.
let traceEvents = [];
// The phase being traced; the scroll phase reports a result without a start.
let tracing = null;
async function startTrace(cdp) {
  traceEvents = [];
  const collect = ({ value }) => traceEvents.push(...value);
  tracing = collect;
  cdp.on("Tracing.dataCollected", collect);
  await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
}

/** The functions that took most of a CPU profile's samples themselves. */
function printProfile(cpu) {
  const self = new Map();
  const byId = new Map(cpu.nodes.map((n) => [n.id, n]));
  const counts = new Map();
  for (const id of cpu.samples) counts.set(id, (counts.get(id) ?? 0) + 1);
  const total = cpu.samples.length || 1;
  const span = (cpu.endTime - cpu.startTime) / 1000;
  for (const [id, n] of counts) {
    const f = byId.get(id).callFrame;
    const name = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + n);
  }
  console.log("  JavaScript profile, self time:");
  for (const [name, n] of [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 20)) {
    console.log(`  ${((n / total) * span).toFixed(1).padStart(8)} ms  ${name}`);
  }
}
async function stopTrace(cdp, resultLine) {
  if (!tracing) return;
  const collect = tracing;
  tracing = null;
  const { profile: cpu } = await cdp.send("Profiler.stop");
  const done = new Promise((ok) => cdp.once("Tracing.tracingComplete", ok));
  await cdp.send("Tracing.end");
  await done;
  cdp.off("Tracing.dataCollected", collect);
  const totals = new Map();
  for (const e of traceEvents) {
    if (e.ph !== "X" || !e.dur) continue;
    totals.set(e.name, (totals.get(e.name) ?? 0) + e.dur / 1000);
  }
  const phase = JSON.parse(resultLine.slice(resultLine.indexOf("bench result ") + "bench result ".length)).phase;
  console.log(`trace of "${phase}", total time by event (nested events count in their parents too):`);
  for (const [name, ms] of [...totals.entries()].sort((a, b) => b[1] - a[1]).slice(0, 16)) {
    console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${name}`);
  }
  printProfile(cpu);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function report(name, results) {
  console.log(`\n== ${name} (${results.length} runs, medians; every run below) ==`);
  for (const phase of [...new Set(results.flat().map((r) => r.phase))]) {
    const rs = results.flat().filter((r) => r.phase === phase);
    if (phase.startsWith("scroll")) {
      console.log(
        `${phase}: ${rs[0].rows} rows; loading ${median(rs.map((r) => r.loadMs))} ms, longest frame ${median(rs.map((r) => r.load.longest))} ms, frames over 50 ms ${rs.map((r) => r.load.over50).join("/")}; ` +
          `scrolling ${median(rs.map((r) => r.scrollMs))} ms, longest frame ${median(rs.map((r) => r.scroll.longest))} ms, frames over 50 ms ${rs.map((r) => r.scroll.over50).join("/")}` +
          (rs[0].drawn
            ? `; the drawn rows again: frames ${median(rs.map((r) => r.drawn.median))} ms typical, ${median(rs.map((r) => r.drawn.p90))} ms the slowest tenth, ` +
              `longest ${median(rs.map((r) => r.drawn.longest))} ms, over 50 ms ${rs.map((r) => r.drawn.over50).join("/")} of ${rs[0].drawn.frames}`
            : ""),
      );
    } else {
      console.log(
        // At a model's pace the last words show within 100 ms; sent all at once, within 200.
        `${phase}: shown ${median(rs.map((r) => r.shownAfterLastChunkMs))} ms after the last chunk was sent (goal <= ${phase.startsWith("paced") ? 100 : 200}), ` +
          `${median(rs.map((r) => r.streamMs))} ms in all; drawn ${median(rs.map((r) => r.commits))} times in ${median(rs.map((r) => r.framesWithCommits))} frames, ` +
          `at most ${Math.max(...rs.map((r) => r.maxCommitsPerFrame))} per frame; longest frame ${median(rs.map((r) => r.longest))} ms; ` +
          `${rs[0].cpuLabel} ${median(rs.map((r) => r.cpuPerChunkMs)).toFixed(3)} ms per chunk`,
      );
    }
  }
  for (const r of results.flat()) console.log("  " + JSON.stringify(r));
}

// A run that neither finishes nor fails (a page that hangs) ends after this.
const RUN_LIMIT_MS = 15 * 60_000;

/** Collects "bench result {...}" lines until "bench done". */
function collector() {
  const results = [];
  let finish;
  const done = new Promise((ok, fail) => (finish = { ok, fail }));
  const limit = setTimeout(
    () => finish.fail(new Error(`no "bench done" within ${RUN_LIMIT_MS / 60_000} minutes`)),
    RUN_LIMIT_MS,
  );
  void done.then(() => clearTimeout(limit), () => clearTimeout(limit));
  return {
    results,
    done,
    fail: (error) => finish.fail(error),
    line(text) {
      const at = text.indexOf("bench result ");
      if (at >= 0) results.push(JSON.parse(text.slice(at + "bench result ".length)));
      else if (text.includes("bench done")) finish.ok();
      else if (text.includes("bench failed")) finish.fail(new Error(text));
    },
  };
}

// --- Chromium, with quorvik-host behind the page ---

async function chromiumRun() {
  const { chromium } = require("playwright-core");
  const files = createServer((req, res) => {
    let path = new URL(req.url, "http://x").pathname;
    if (path === "/") path = "/index.html";
    const file = join(pageDir, path);
    if (!file.startsWith(pageDir) || !existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".jpg": "image/jpeg" };
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => files.listen(0, "127.0.0.1", ok));
  const origin = `http://127.0.0.1:${files.address().port}`;
  const fake = await new FakePlatform({ origins: [origin] }).start();
  const relay = spawn(process.execPath, [join(repo, "tests", "host", "page-bridge.mjs")], {
    env: { ...process.env, QUORVIK_HOST: host, HOME: join(scratch, "home") },
    stdio: ["ignore", "pipe", "pipe"],
  });
  relay.stderr.resume();
  const relayPort = await new Promise((ok) => {
    let out = "";
    relay.stdout.on("data", (d) => {
      out += d;
      const m = /PAGE_BRIDGE_PORT=(\d+)/.exec(out);
      if (m) ok(Number(m[1]));
    });
  });
  const browser = await chromium.launchPersistentContext(join(scratch, "chromium"), {
    executablePath: process.env.QUORVIK_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking"],
    viewport: { width: 1200, height: 800 },
  });
  // The context's own first tab: a second one may count as hidden and have its frames throttled.
  const page = browser.pages()[0] ?? (await browser.newPage());
  await page.bringToFront();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const c = collector();
  let before = 0;
  // One tracing at a time: a phase's start waits for the last one's end.
  let traces = Promise.resolve();
  await page.addInitScript((url) => {
    Object.defineProperty(window, "__QUORVIK_PLATFORM_URL__", { value: url, writable: false });
  }, fake.wsUrl);
  const relayLines = [];
  relay.stderr.on("data", (d) => relayLines.push(...String(d).split("\n")));
  const watch = setInterval(() => {
    for (const l of relayLines.splice(0)) {
      if (!l.includes("[Frontend] bench")) continue;
      if (l.includes("bench start")) {
        void taskSeconds().then((now) => (before = now));
        if (profile) traces = traces.then(() => startTrace(cdp));
      } else if (l.includes("bench result")) {
        if (profile) traces = traces.then(() => stopTrace(cdp, l));
        void taskSeconds().then((now) => {
          c.line(l);
          const r = c.results.at(-1);
          r.cpuLabel = "main thread";
          if (!r.phase.startsWith("scroll")) r.cpuPerChunkMs = ((now - before) * 1000) / r.chunks;
          before = now;
        });
      } else c.line(l);
    }
  }, 20);
  await page.goto(`${origin}/?host=ws://127.0.0.1:${relayPort}`);
  await c.done;
  await new Promise((r) => setTimeout(r, 100));
  clearInterval(watch);
  await traces;
  await browser.close();
  relay.kill("SIGTERM");
  await fake.close();
  files.close();
  return c.results;
}

// --- the program's own window (WebKitGTK) ---

function webProcessCpuMs(rootPid) {
  // CPU time (user + system) of the program's WebKit web processes, in ms.
  let total = 0;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;
    }
    const close = stat.lastIndexOf(")");
    const comm = stat.slice(stat.indexOf("(") + 1, close);
    const fields = stat.slice(close + 2).split(" ");
    if (!comm.startsWith("WebKitWebProces")) continue;
    // Only ours: a descendant of the program.
    let pid = Number(entry);
    let ours = false;
    for (let depth = 0; depth < 8 && pid > 1; depth++) {
      if (pid === rootPid) {
        ours = true;
        break;
      }
      try {
        const s = readFileSync(`/proc/${pid}/stat`, "utf8");
        pid = Number(s.slice(s.lastIndexOf(")") + 2).split(" ")[1]);
      } catch {
        break;
      }
    }
    if (ours) total += ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
  }
  return total;
}

async function windowRun() {
  const fake = await new FakePlatform({}).start();
  const home = join(scratch, `home-${Date.now()}`);
  mkdirSync(home, { recursive: true });
  const child = spawn(
    "xvfb-run",
    ["-a", "-s", "-screen 0 1400x1000x24 -nolisten tcp", "dbus-run-session", "--", windowProgram],
    {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), QUORVIK_PLATFORM_URL: fake.wsUrl },
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    },
  );
  child.stderr.resume();
  const c = collector();
  child.on("exit", (code, signal) => c.fail(new Error(`the window ended before the bench was done (${signal ?? code})`)));
  let before = 0;
  let programPid = 0;
  let buffered = "";
  child.stdout.on("data", (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf("\n")) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      if (process.env.BENCH_VERBOSE) process.stderr.write(`${line}\n`);
      const m = /^\[Bench\] pid=(\d+)/.exec(line);
      if (m) programPid = Number(m[1]);
      if (line.includes("bench start")) {
        before = webProcessCpuMs(programPid);
      } else if (line.includes("bench result")) {
        const now = webProcessCpuMs(programPid);
        c.line(line);
        const r = c.results.at(-1);
        r.cpuLabel = "web process";
        if (!r.phase.startsWith("scroll")) r.cpuPerChunkMs = (now - before) / r.chunks;
        before = now;
      } else c.line(line);
    }
  });
  try {
    await c.done;
  } finally {
    process.kill(-child.pid, "SIGTERM");
    await fake.close();
  }
  return c.results;
}

if (!args.includes("--window-only")) {
  const chromiumResults = [];
  for (let i = 0; i < runs; i++) chromiumResults.push(await chromiumRun());
  report("Chromium (headless), quorvik-host behind the page", chromiumResults);
}

if (windowProgram) {
  const windowResults = [];
  for (let i = 0; i < runs; i++) windowResults.push(await windowRun());
  report("the program's window (WebKitGTK under Xvfb)", windowResults);
}
rmSync(scratch, { recursive: true, force: true });
