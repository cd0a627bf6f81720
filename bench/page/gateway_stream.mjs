#!/usr/bin/env node
// The gateway route's page-side cost: the page's own OpenClaw client in
// Debian's Chromium against the real gateway (pinned openclaw) and the fake
// LLM. For each piece of a reply: the time from the frame's arrival on the
// page's socket to the client handing the piece over, and to the piece on
// screen (appended in the next animation frame, as a chat view does, and laid out). Goal: the first visible token within 5 ms of its
// arrival; a 20,000-character reply shown without falling behind.
//
//   OPENCLAW_PEER_DIR=build/peers/openclaw node bench/page/gateway_stream.mjs [--runs N]

import { createServer } from "node:http";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..", "..");
const web = join(repo, "web");
const require = createRequire(join(web, "package.json"));
const { build } = await import(require.resolve("vite"));
const { chromium } = require("playwright-core");
const { freeGatewayPort, startGateway, writeGatewayConfig, TEST_ORIGINS } = await import(join(repo, "tests/peers/openclaw/gateway.mjs"));
const { startFakeLlm } = await import(join(repo, "tests/peers/fake_llm/fake-llm.mjs"));

const runs = Number(process.argv[process.argv.indexOf("--runs") + 1]) || 10;
const scratch = mkdtempSync(join(tmpdir(), "gateway-bench-"));

await build({
  configFile: false,
  logLevel: "warn",
  root: web,
  publicDir: false,
  build: {
    outDir: scratch,
    emptyOutDir: false,
    minify: true,
    lib: { entry: join(here, "gateway_stream_entry.ts"), formats: ["iife"], name: "GatewayBench", fileName: () => "bench.js" },
  },
});
const script = readFileSync(join(scratch, "bench.js"));
const server = createServer((req, res) => {
  if (req.url === "/bench.js") {
    res.writeHead(200, { "Content-Type": "text/javascript" });
    return res.end(script);
  }
  res.writeHead(200, { "Content-Type": "text/html" });
  res.end('<!doctype html><meta charset="utf-8"><div id="reply" style="white-space:pre-wrap;width:700px;font:15px sans-serif"></div><script src="/bench.js"></script>');
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const pageOrigin = `http://127.0.0.1:${server.address().port}`;

// 20,000 characters in pieces of 20, one every 2 ms: faster than a real model.
const long = Array.from({ length: 1000 }, (_, i) => `${String(i).padStart(4, "0")} 字符 text, more... `.slice(0, 20));
const llm = await startFakeLlm({
  script: {
    answers: [{ match: "long reply", chunks: long, chunkDelayMs: 2 }],
    defaults: { chunks: ["First", " token", " and", " a", " few", " more."], chunkDelayMs: 20 },
  },
});
const port = await freeGatewayPort();
const configDir = join(scratch, "openclaw");
const { token } = writeGatewayConfig(configDir, { port, llmBaseUrl: llm.url, allowedOrigins: [...TEST_ORIGINS, pageOrigin] });
const gateway = await startGateway({ configDir, port, home: join(scratch, "home") });
console.log(`gateway healthy after ${gateway.healthyAfterMs} ms`);

const browser = await chromium.launchPersistentContext(join(scratch, "profile"), {
  executablePath: process.env.QUORVIK_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage();
await page.goto(`${pageOrigin}/`);

const url = `ws://127.0.0.1:${port}`;
for (let approved = false, deadline = Date.now() + 120_000; ; ) {
  const result = await page.evaluate(([u, t]) => window.gatewayBench.connect(u, t), [url, token]);
  if (result.ok) break;
  if (result.requestId && !approved) {
    await gateway.cli("devices", "approve", result.requestId);
    approved = true;
  } else if (Date.now() > deadline) throw new Error(`cannot connect: ${result.error}`);
  await new Promise((r) => setTimeout(r, 500));
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (v) => `${v.toFixed(2)} ms`;

// The first chat warms the gateway's model path up (15-22 s the first time).
await page.evaluate(() => window.gatewayBench.chat("warm up"));

const first = { toClient: [], toFrame: [] };
for (let r = 0; r < runs; r++) {
  const { samples } = await page.evaluate(() => window.gatewayBench.chat("short reply"));
  for (const k of Object.keys(first)) first[k].push(samples[0][k]);
  await new Promise((resolve) => setTimeout(resolve, 1500));
}
console.log(`first token of a short reply, ${runs} replies (arrival on the page's socket ->):`);
for (const [k, label] of [["toClient", "handed over by the client"], ["toFrame", "on screen (in the DOM, laid out, in its frame)"]]) {
  console.log(`  ${label}: median ${ms(quantile(first[k], 0.5))}, max ${ms(Math.max(...first[k]))}`);
}
console.log("  goal: visible within 5 ms of arrival");

const longRuns = Math.max(3, Math.round(runs / 3));
for (let r = 0; r < longRuns; r++) {
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const { samples, flushes, text, shown, endLagMs } = await page.evaluate(() => window.gatewayBench.chat("long reply"));
  const work = flushes.map((f) => f.work);
  const client = samples.map((s) => s.toClient);
  const frame = samples.map((s) => s.toFrame);
  console.log(
    `long reply ${r + 1}: ${text.length} characters in ${samples.length} pieces, shown ${shown}; ` +
      `handed over p50 ${ms(quantile(client, 0.5))} p99 ${ms(quantile(client, 0.99))} max ${ms(Math.max(...client))}; ` +
      `on screen p50 ${ms(quantile(frame, 0.5))} p99 ${ms(quantile(frame, 0.99))} max ${ms(Math.max(...frame))}; ` +
      `reply ended ${ms(endLagMs)} after its last frame arrived; ` +
      `${flushes.length} frames, DOM + layout per frame p50 ${ms(quantile(work, 0.5))} max ${ms(Math.max(...work))}`,
  );
}

await browser.close();
await gateway.stop();
await llm.close();
server.close();
rmSync(scratch, { recursive: true, force: true });
