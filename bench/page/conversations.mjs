#!/usr/bin/env node
// 1,000 stored conversations of 500 messages: the time to open the list of a
// user's conversations and one conversation's newest page, with the page's own
// ConversationStorage in Debian's Chromium. Goal: under 50 ms for both.
//
// Chromium keeps about 10 MB of localStorage per origin, far less than 1,000 x
// 500 messages take (~90 MB), so the full set runs on an in-memory storage
// with localStorage's interface, and the real localStorage holds the 1,000
// conversation records plus as many 500-message conversations as fit.
//
//   node bench/page/conversations.mjs [--runs N]

import { createServer } from "node:http";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..", "..", "web");
const require = createRequire(join(web, "package.json"));
const { build } = await import(require.resolve("vite"));
const { chromium } = require("playwright-core");

const runs = Number(process.argv[process.argv.indexOf("--runs") + 1]) || 30;
const scratch = mkdtempSync(join(tmpdir(), "conv-bench-"));

await build({
  configFile: false,
  logLevel: "warn",
  root: web,
  build: {
    outDir: scratch,
    emptyOutDir: false,
    minify: true,
    lib: { entry: join(here, "conversations_entry.ts"), formats: ["iife"], name: "ConversationBench", fileName: () => "bench.js" },
  },
});

const script = readFileSync(join(scratch, "bench.js"));
const server = createServer((req, res) => {
  if (req.url === "/bench.js") {
    res.writeHead(200, { "Content-Type": "text/javascript" });
    return res.end(script);
  }
  res.writeHead(200, { "Content-Type": "text/html" });
  res.end('<!doctype html><meta charset="utf-8"><script src="/bench.js"></script>');
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));

const browser = await chromium.launchPersistentContext(join(scratch, "profile"), {
  executablePath: process.env.QUORVIK_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/`);

function stats(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${sorted.at(-1).toFixed(2)} ms`;
}

async function measure(label, kind, conversations) {
  const list = [];
  const one = [];
  const both = [];
  for (let r = 0; r < runs; r++) {
    const c = conversations[r % conversations.length];
    const t = await page.evaluate(([k, n]) => window.conversationBench[k](n), [kind, c]);
    list.push(t.list);
    one.push(t.conversation);
    both.push(t.both);
  }
  console.log(`${label}`);
  console.log(`  list of a user's conversations: ${stats(list)}`);
  console.log(`  one conversation, newest page:  ${stats(one)}`);
  console.log(`  both:                           ${stats(both)}  (goal < 50 ms)`);
}

const filled = await page.evaluate(() => window.conversationBench.fillMemory(1000, 500));
const spread = Array.from({ length: runs }, (_, i) => (i * 337) % 1000).map((c) => (c % 2 ? c : c + 1));
await measure(`in-memory storage: 1,000 conversations, ${filled} x 500 messages`, "openMemory", spread);

const fitted = await page.evaluate(() => window.conversationBench.fillLocal(1000, 500));
const inLocal = Array.from({ length: fitted }, (_, i) => i).filter((c) => c % 2);
await measure(`localStorage: 1,000 conversation records, ${fitted} of them with 500 messages (the rest did not fit)`, "openLocal", inLocal);

await browser.close();
server.close();
rmSync(scratch, { recursive: true, force: true });
