#!/usr/bin/env node
// The window tests' peers: the fake LLM, the pinned OpenClaw gateway on token
// auth with the program's allowed origins, a WebSocket that records the Origin
// header of whoever connects, and an HTTP control that approves a pairing
// request with the openclaw command line.
//
//   node peers.mjs [--walk]    (OPENCLAW_PEER_DIR and FAKE_LLM_SCRIPT set)
// prints "PEERS_READY <json>" with {gateway, token, origin, control}, then
// "ORIGIN=<header>" per recorded connection and "APPROVED ..." per approval.
//
// --walk adds what a walk through the whole program needs (PELMO_WHEEL_DIR
// set): a proxy in front of the gateway that approves each pairing request it
// sees go by, and the pelmo stand-in (allowing the window's origin). The JSON
// then also has {proxy, pelmo, pelmoRecord}, and these lines follow:
//   LLM_TURN <json text>           the user text of each model request
//   PAIRING <requestId>            a refusal seen; then APPROVED or APPROVE_FAILED
//   GATEWAY_OPEN origin=<header>   a client opened a socket through the proxy
//   GATEWAY_REFUSED <code> <text>  a request of a client was refused
//   GATEWAY_CONNECTED              a client through the proxy was let in
//   GATEWAY_CHAT_SEND <json text>  a "chat.send" through the proxy
//   GATEWAY_FINAL <json text>      a reply's end on its way back
//   PELMO <line>                   the stand-in's output (one line per request)

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..", "..", "..");
const require = createRequire(join(repo, "web", "package.json"));
const { WebSocket, WebSocketServer } = require("ws");
const { freeGatewayPort, GatewayClient, startGateway, writeGatewayConfig } = await import(join(repo, "tests/peers/openclaw/gateway.mjs"));
const { startFakeLlm, turnText } = await import(process.env.FAKE_LLM_SCRIPT ?? join(repo, "tests/peers/fake_llm/fake-llm.mjs"));
const walk = process.argv.includes("--walk");

const say = (line) => process.stdout.write(line + "\n");
const base = mkdtempSync(join(tmpdir(), "window-gateway-"));
const configDir = join(base, "openclaw");
const llm = await startFakeLlm({
  script: { defaults: { text: walk ? "Hello from the gateway's model." : "Hello from the fake LLM, in the window." } },
  onRequest: walk
    ? (entry) => {
        if (entry.path.split("?")[0].endsWith("/chat/completions")) say(`LLM_TURN ${JSON.stringify(turnText(entry.body))}`);
      }
    : undefined,
});
const port = await freeGatewayPort();
const { token } = writeGatewayConfig(configDir, { port, llmBaseUrl: llm.url });
const gateway = await startGateway({ configDir, port, home: join(base, "home") });
// Healthy is not ready: the gateway answers "gateway starting; retry shortly"
// for a while, and a client that meets that backs off for long.
await GatewayClient.connectWhenReady(`ws://127.0.0.1:${port}`, { token, WebSocketImpl: WebSocket }).then((client) => client.close());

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
    const { stdout } = await gateway.approve(url.searchParams.get("requestId") ?? "");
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

// --- the walk's extras ---

const parse = (text) => {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
};

// Approves one pairing request after the other, each once.
const asked = new Set();
let approvals = Promise.resolve();
function approve(requestId) {
  if (asked.has(requestId)) return;
  asked.add(requestId);
  say(`PAIRING ${requestId}`);
  approvals = approvals.then(async () => {
    try {
      const { stdout } = await gateway.approve(requestId);
      say(`APPROVED ${stdout.trim().split("\n").join(" | ")}`);
    } catch (error) {
      say(`APPROVE_FAILED ${String(error.stderr ?? error.message).split("\n")[0]}`);
    }
  });
}

// Hands frames on both ways unchanged (the Origin header too), watching them.
async function startPairingProxy() {
  const server = createServer();
  const wss = new WebSocketServer({ server });
  // What a close frame may carry on; the others are not sent on the wire.
  const sendable = (code) => (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  wss.on("connection", (client, req) => {
    say(`GATEWAY_OPEN origin=${req.headers.origin ?? "(none)"}`);
    const upstream = new WebSocket(`ws://127.0.0.1:${port}`, { headers: req.headers.origin ? { origin: req.headers.origin } : {} });
    const queued = [];
    upstream.on("open", () => {
      for (const text of queued.splice(0)) upstream.send(text);
    });
    client.on("message", (data) => {
      const text = data.toString("utf8");
      const frame = parse(text);
      if (frame?.type === "req" && frame.method === "chat.send") say(`GATEWAY_CHAT_SEND ${JSON.stringify(frame.params?.message ?? null)}`);
      if (upstream.readyState === WebSocket.OPEN) upstream.send(text);
      else queued.push(text);
    });
    upstream.on("message", (data) => {
      const text = data.toString("utf8");
      const frame = parse(text);
      if (frame?.type === "res" && frame.ok === false) {
        say(`GATEWAY_REFUSED ${frame.error?.code ?? "?"} ${frame.error?.message ?? ""}`);
        if (frame.error?.code === "NOT_PAIRED" && frame.error.details?.requestId) approve(frame.error.details.requestId);
      }
      if (frame?.type === "res" && frame.ok === true && frame.payload?.type === "hello-ok") say("GATEWAY_CONNECTED");
      if (frame?.type === "event" && frame.event === "chat" && frame.payload?.state === "final") {
        const content = frame.payload.message?.content;
        const textOf = Array.isArray(content) ? content.map((part) => part?.text ?? "").join("") : (content ?? "");
        say(`GATEWAY_FINAL ${JSON.stringify(textOf)}`);
      }
      if (client.readyState === WebSocket.OPEN) client.send(text);
    });
    upstream.on("close", (code, reason) => {
      if (client.readyState === WebSocket.OPEN) client.close(sendable(code) ? code : 1000, reason);
    });
    client.on("close", () => {
      if (upstream.readyState === WebSocket.OPEN) upstream.close(1000);
      else upstream.terminate();
    });
    upstream.on("error", () => client.terminate());
    client.on("error", () => upstream.terminate());
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return server;
}

function freePort() {
  return new Promise((ok, fail) => {
    const probe = createServer();
    probe.once("error", fail);
    probe.listen(0, "127.0.0.1", () => {
      const { port: free } = probe.address();
      probe.close(() => ok(free));
    });
  });
}

// `pelmo app` from the built wheel, in a process group of its own.
async function startPelmo() {
  const pelmoPort = await freePort();
  const record = join(base, "pelmo-record.jsonl");
  const child = spawn("python3", ["-m", "pelmo", "app", "--host", "127.0.0.1", "--port", String(pelmoPort)], {
    env: {
      ...process.env,
      PYTHONPATH: join(process.env.PELMO_WHEEL_DIR ?? "", "pelmo-0.1.0-py3-none-any.whl"),
      HOME: join(base, "pelmo-home"),
      PELMO_FAKE_CORS: "quorvik://localhost",
      PELMO_FAKE_RECORD: record,
    },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  await new Promise((ok, fail) => {
    let rest = "";
    const onData = (data) => {
      rest += data.toString("utf8");
      const lines = rest.split("\n");
      rest = lines.pop();
      for (const line of lines) {
        say(`PELMO ${line}`);
        if (line.includes("listening on")) ok();
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.once("exit", (code) => fail(new Error(`pelmo exited (${code})`)));
  });
  return { child, url: `http://127.0.0.1:${pelmoPort}`, record };
}

const proxy = walk ? await startPairingProxy() : null;
const pelmo = walk ? await startPelmo() : null;

say(
  "PEERS_READY " +
    JSON.stringify({
      gateway: `ws://127.0.0.1:${port}`,
      token,
      origin: `ws://127.0.0.1:${origins.address().port}`,
      control: `http://127.0.0.1:${control.address().port}`,
      ...(walk ? { proxy: `ws://127.0.0.1:${proxy.address().port}`, pelmo: pelmo.url, pelmoRecord: pelmo.record } : {}),
    }),
);

async function stop() {
  if (pelmo) {
    try {
      process.kill(-pelmo.child.pid, "SIGTERM");
    } catch {}
  }
  proxy?.close();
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
