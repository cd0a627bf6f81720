// The bridge's WebSocket transport through tests/host/page-bridge.mjs to the
// real quorvik-host.
import { spawn, type ChildProcess } from "node:child_process";
import { accessSync, constants } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import WebSocket from "ws";
import { Bridge, Channel, webSocketTransport } from "../src/native/bridge";

const relayScript = fileURLToPath(new URL("../../tests/host/page-bridge.mjs", import.meta.url));

function hostBinary(): string {
  const path = process.env.QUORVIK_HOST;
  if (!path) {
    throw new Error(
      "QUORVIK_HOST is not set: it must name the quorvik-host binary " +
        "(make test sets it; by hand: QUORVIK_HOST=$PWD/../build/quorvik-host npm test)",
    );
  }
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(`QUORVIK_HOST=${path} is not an executable file: build quorvik-host first`);
  }
  return path;
}

let relay: ChildProcess;
let relayStderr = "";
const stderrWaiters: Array<() => void> = [];
let port: number;
let socket: WebSocket;
let bridge: Bridge;

function startRelay(host: string): Promise<number> {
  relay = spawn(process.execPath, [relayScript], {
    env: { ...process.env, QUORVIK_HOST: host },
    stdio: ["ignore", "pipe", "pipe"],
  });
  relay.stderr!.setEncoding("utf8").on("data", (chunk: string) => {
    relayStderr += chunk;
    for (const wake of stderrWaiters.splice(0)) wake();
  });
  return new Promise((resolve, reject) => {
    let out = "";
    relay.stdout!.setEncoding("utf8").on("data", (chunk: string) => {
      out += chunk;
      const m = /^PAGE_BRIDGE_PORT=(\d+)$/m.exec(out);
      if (m) resolve(Number(m[1]));
    });
    relay.on("exit", (code) =>
      reject(new Error(`page-bridge.mjs exited (${code}) before listening:\n${relayStderr}`)),
    );
  });
}

/** Resolves once the relay's stderr (the host's log) holds `line`. */
async function logLine(line: string): Promise<void> {
  while (!relayStderr.split("\n").includes(line)) {
    await new Promise<void>((wake) => stderrWaiters.push(wake));
  }
}

beforeAll(async () => {
  port = await startRelay(hostBinary());
  bridge = new Bridge(
    webSocketTransport(`ws://127.0.0.1:${port}`, (url) => (socket = new WebSocket(url))),
  );
});

afterAll(async () => {
  socket?.close();
  if (relay && relay.exitCode === null) {
    const exited = new Promise((resolve) => relay.once("exit", resolve));
    relay.kill("SIGTERM");
    await exited;
  }
});

describe("bridge through page-bridge.mjs to quorvik-host", () => {
  it("prints the port it chose", () => {
    expect(port).toBeGreaterThan(0);
  });

  it("frontend_log answers null and the host logs the message", async () => {
    await expect(bridge.invoke("frontend_log", { msg: "page loaded" })).resolves.toBeNull();
    await logLine("[Frontend] page loaded");
  });

  it("a string cut inside an emoji crosses with U+FFFD for the lone half", async () => {
    // JSON.stringify writes the lone half as its escape, which strict JSON refuses.
    const cut = "cut \u{1F600}".slice(0, -1);
    await expect(bridge.invoke("frontend_log", { msg: cut })).resolves.toBeNull();
    await logLine("[Frontend] cut \uFFFD");
  });

  it.each([
    ["nope", {}, "Command nope not found"],
    [
      "frontend_log",
      { msg: 5 },
      "invalid args `msg` for command `frontend_log`: invalid type: integer `5`, expected a string",
    ],
    [
      "frontend_log",
      {},
      "invalid args `msg` for command `frontend_log`: command frontend_log missing required key msg",
    ],
    [
      "frontend_log",
      new Uint8Array([1, 2, 3]),
      "invalid args `msg` for command `frontend_log`: " +
        "command frontend_log expected a value for key msg but the IPC call used a bytes payload",
    ],
    [
      "connect_server",
      { url: "ws://127.0.0.1:1", mode: "platform", onEvent: "__CHANNEL__:x" },
      "invalid args `onEvent` for command `connect_server`: " +
        "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format",
    ],
  ] as const)("%s %j rejects with the native text", async (cmd, args, text) => {
    await expect(bridge.invoke(cmd, args as Record<string, unknown> | Uint8Array)).rejects.toBe(
      text,
    );
  });

  it("a Channel in the args is read by the host as a channel", async () => {
    const call = bridge.invoke("connect_server", {
      url: "ws://127.0.0.1:1",
      mode: "platform",
      onEvent: new Channel(),
    });
    // Whatever the connect does, the argument itself must have been accepted.
    const error = await call.then(
      () => "",
      (e: unknown) => String(e),
    );
    expect(error).not.toMatch(/^invalid (args|channel)/);
  });

  it("matches many concurrent answers to their calls", async () => {
    const calls = Array.from({ length: 30 }, (_, i) =>
      i % 3 === 0
        ? bridge.invoke(`nope${i}`).then(
            () => `resolved ${i}`,
            (e: unknown) => String(e),
          )
        : bridge.invoke("frontend_log", { msg: `burst ${i}` }).then((v) => v),
    );
    const results = await Promise.all(calls);
    results.forEach((result, i) =>
      expect(result).toBe(i % 3 === 0 ? `Command nope${i} not found` : null),
    );
  });
});
