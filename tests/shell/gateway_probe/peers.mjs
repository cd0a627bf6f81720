#!/usr/bin/env node
// The window test's peers for the gateway probe: the fake LLM, the pinned
// OpenClaw gateway on token auth with the program's allowed origins, a
// WebSocket that records the Origin header of whoever connects, and an HTTP
// control that approves a pairing request with the openclaw command line.
//
//   node peers.mjs          (OPENCLAW_PEER_DIR and FAKE_LLM_SCRIPT set)
// prints "PEERS_READY <json>" with {gateway, token, origin, control}, then
// "ORIGIN=<header>" per recorded connection and "APPROVED ..." per approval.

import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..", "..", "..");
const require = createRequire(join(repo, "web", "package.json"));
const { WebSocketServer } = require("ws");
const { freeGatewayPort, startGateway, writeGatewayConfig } = await import(join(repo, "tests/peers/openclaw/gateway.mjs"));
const { startFakeLlm } = await import(process.env.FAKE_LLM_SCRIPT ?? join(repo, "tests/peers/fake_llm/fake-llm.mjs"));

const say = (line) => process.stdout.write(line + "\n");
const base = mkdtempSync(join(tmpdir(), "window-gateway-"));
const configDir = join(base, "openclaw");
const llm = await startFakeLlm({ script: { defaults: { text: "Hello from the fake LLM, in the window." } } });
const port = await freeGatewayPort();
const { token } = writeGatewayConfig(configDir, { port, llmBaseUrl: llm.url });
const gateway = await startGateway({ configDir, port, home: join(base, "home") });

const origins = createServer();
const recorder = new WebSocketServer({ server: origins });
recorder.on("connection", (ws, req) => {
  say(`ORIGIN=${req.headers.origin ?? "(none)"}`);
  ws.close();
});
await new Promise((ok) => origins.listen(0, "127.0.0.1", ok));

const control = createServer(async (req, res) => {
  const url = new URL(req.url, "http://x");
  const headers = { "Access-Control-Allow-Origin": "*", "Content-Type": "text/plain" };
  if (url.pathname !== "/approve") {
    res.writeHead(404, headers);
    return res.end("no such route");
  }
  try {
    const { stdout } = await gateway.cli("devices", "approve", url.searchParams.get("requestId") ?? "");
    say(`APPROVED ${stdout.trim().split("\n").join(" | ")}`);
    res.writeHead(200, headers);
    res.end(stdout.trim());
  } catch (error) {
    say(`APPROVE_FAILED ${String(error.stderr ?? error.message).split("\n")[0]}`);
    res.writeHead(500, headers);
    res.end(String(error.message));
  }
});
await new Promise((ok) => control.listen(0, "127.0.0.1", ok));

say(
  "PEERS_READY " +
    JSON.stringify({
      gateway: `ws://127.0.0.1:${port}`,
      token,
      origin: `ws://127.0.0.1:${origins.address().port}`,
      control: `http://127.0.0.1:${control.address().port}`,
    }),
);

async function stop() {
  await gateway.stop();
  await llm.close();
  recorder.close();
  origins.close();
  control.close();
  rmSync(base, { recursive: true, force: true });
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
// The test that started us may end without a word (SIGKILL): the gateway runs
// in a process group of its own and must not outlive us.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) void stop();
}, 1000).unref();
