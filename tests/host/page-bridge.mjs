#!/usr/bin/env node
// Relays WebSocket connections to quorvik-host, so that the page can run in an
// ordinary browser against the real native core.
//
//   node tests/host/page-bridge.mjs [--host PATH] [--port N] [-- host args...]
//
// PATH defaults to $QUORVIK_HOST; N to 0 (any free port). Prints
// "PAGE_BRIDGE_PORT=<n>" once listening on 127.0.0.1. Each connection gets its
// own host: every text message becomes one line on the host's stdin, every
// line of the host's stdout one message. The host's stderr goes to ours.

import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";

// `ws` lives in the page project's dependencies.
const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { WebSocketServer } = require("ws");

function usage(message) {
  process.stderr.write(
    `page-bridge: ${message}\n` +
      "usage: page-bridge.mjs [--host PATH] [--port N] [-- host args...]\n",
  );
  process.exit(2);
}

let hostPath = process.env.QUORVIK_HOST ?? "";
let port = 0;
let hostArgs = [];
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; ++i) {
  const arg = argv[i];
  if (arg === "--") {
    hostArgs = argv.slice(i + 1);
    break;
  } else if (arg === "--host" && i + 1 < argv.length) {
    hostPath = argv[++i];
  } else if (arg === "--port" && i + 1 < argv.length) {
    port = Number(argv[++i]);
    if (!Number.isInteger(port) || port < 0 || port > 65535) usage(`bad port ${argv[i]}`);
  } else {
    usage(`unknown argument ${arg}`);
  }
}
if (!hostPath) usage("no host binary: set QUORVIK_HOST or pass --host");

const hosts = new Set();

function serve(socket) {
  const host = spawn(hostPath, hostArgs, { stdio: ["pipe", "pipe", "inherit"] });
  hosts.add(host);
  let exited = false;

  host.on("error", (error) => {
    process.stderr.write(`page-bridge: cannot run ${hostPath}: ${error.message}\n`);
  });
  host.on("close", (code, signal) => {
    exited = true;
    hosts.delete(host);
    // 1011: the server ended the session because of a condition on its side.
    if (socket.readyState === socket.OPEN || socket.readyState === socket.CONNECTING) {
      socket.close(1011, `host exited (${signal ?? code})`);
    }
  });
  // A host that dies while we write is reported through "close"; the write error adds nothing.
  host.stdin.on("error", () => {});

  createInterface({ input: host.stdout, crlfDelay: Infinity }).on("line", (line) => {
    if (socket.readyState === socket.OPEN) socket.send(line);
  });

  socket.on("message", (data, isBinary) => {
    if (isBinary || exited) return;
    // One message is one line: a raw line break can only be JSON white space here.
    host.stdin.write(data.toString("utf8").replace(/[\r\n]/g, " ") + "\n");
  });
  // The host answers the commands in flight, then leaves when its stdin ends.
  socket.on("close", () => {
    if (!exited) host.stdin.end();
  });
}

const server = new WebSocketServer({ host: "127.0.0.1", port });
server.on("connection", serve);
server.on("error", (error) => {
  process.stderr.write(`page-bridge: ${error.message}\n`);
  process.exit(1);
});
server.on("listening", () => {
  process.stdout.write(`PAGE_BRIDGE_PORT=${server.address().port}\n`);
});

function stop() {
  for (const host of hosts) host.kill("SIGTERM");
  server.close();
  process.exit(0);
}
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
