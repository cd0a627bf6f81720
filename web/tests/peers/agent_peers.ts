// The local agents' real peers for the page's tests: the pinned OpenClaw
// gateway behind the fake LLM (tests/peers/openclaw, tests/peers/fake_llm) and
// the pelmo stand-in (tests/peers/pelmo). `make test` gives their places in
// OPENCLAW_PEER_DIR, FAKE_LLM_SCRIPT and PELMO_WHEEL_DIR.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";
import type { SocketFactory, SocketLike } from "../../src/protocols/socket";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");

export const openclawPeer = process.env.OPENCLAW_PEER_DIR ?? "";
export const hasOpenClaw = openclawPeer !== "" && existsSync(join(openclawPeer, "global", "bin", "openclaw"));
export const hasPython = existsSync("/usr/bin/python3");

/** The window's own origin: the page's custom scheme. */
export const WINDOW_ORIGIN = "quorvik://localhost";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Loose = any;

async function gatewayModule(): Promise<Loose> {
  const path = join(repo, "tests", "peers", "openclaw", "gateway.mjs");
  return import(/* @vite-ignore */ path);
}

async function fakeLlmModule(): Promise<Loose> {
  const path = process.env.FAKE_LLM_SCRIPT ?? join(repo, "tests", "peers", "fake_llm", "fake-llm.mjs");
  return import(/* @vite-ignore */ path);
}

export interface OpenClawPeer {
  url: string;
  token: string;
  port: number;
  llm: Loose;
  gateway: Loose;
  tearDown(): Promise<void>;
}

/** A fake LLM and a gateway on files written for it (token auth unless `authMode`). */
export async function startOpenClaw(
  options: { script?: unknown; authMode?: string; extraOrigins?: string[] } = {},
): Promise<OpenClawPeer> {
  const { writeGatewayConfig, freeGatewayPort, startGateway, TEST_ORIGINS } = await gatewayModule();
  const { startFakeLlm } = await fakeLlmModule();
  const base = mkdtempSync(join(tmpdir(), "page-openclaw-"));
  const configDir = join(base, "openclaw");
  const llm = await startFakeLlm({ script: options.script ?? {} });
  const port: number = await freeGatewayPort();
  const { token } = writeGatewayConfig(configDir, {
    port,
    llmBaseUrl: llm.url,
    ...(options.authMode ? { authMode: options.authMode } : {}),
    ...(options.extraOrigins ? { allowedOrigins: [...TEST_ORIGINS, ...options.extraOrigins] } : {}),
  });
  // The gateway and its command line run as a user's would: not with the
  // variables of this test runner, which openclaw reads as its own test mode.
  const env: Record<string, string> = {};
  for (const name of Object.keys(process.env)) if (name.startsWith("VITEST")) env[name] = "";
  Object.assign(env, { NODE_ENV: "production", TEST: "" });
  let gateway: Loose;
  try {
    gateway = await startGateway({ configDir, port, home: join(base, "home"), env });
  } catch (error) {
    await llm.close();
    throw error;
  }
  return {
    url: `ws://127.0.0.1:${port}`,
    token: options.authMode === "none" ? "" : token,
    port,
    llm,
    gateway,
    async tearDown() {
      await gateway.stop();
      await llm.close();
      rmSync(base, { recursive: true, force: true });
    },
  };
}

/** A gateway answers "gateway starting; retry shortly" for a few seconds after /health. */
export async function whenReady<T>(attempt: () => Promise<T>, timeoutMs = 60_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await attempt();
    } catch (error) {
      if (!/starting|retry/i.test(String((error as Error).message)) || Date.now() > deadline) throw error;
    }
    await new Promise((r) => setTimeout(r, 500));
  }
}

export interface SocketLog {
  /** Frames the client received, parsed. */
  received: Loose[];
  /** Frames the client sent, parsed (after `rewrite`). */
  sent: Loose[];
  sockets: WebSocket[];
}

/**
 * Real WebSockets (the "ws" package) that send `origin` as a browser would,
 * with every frame recorded; `incoming`/`outgoing` may change frames on the way.
 */
export function loggedSockets(
  options: { origin?: string; incoming?: (frame: Loose) => Loose; outgoing?: (frame: Loose) => Loose } = {},
): { create: SocketFactory; log: SocketLog } {
  const log: SocketLog = { received: [], sent: [], sockets: [] };
  const create: SocketFactory = (url) => {
    const ws = new WebSocket(url, options.origin ? { headers: { origin: options.origin } } : undefined);
    log.sockets.push(ws);
    const socket: SocketLike = {
      get readyState() {
        return ws.readyState;
      },
      onopen: null,
      onmessage: null,
      onclose: null,
      onerror: null,
      send(data: string) {
        let frame: Loose = JSON.parse(data);
        if (options.outgoing) frame = options.outgoing(frame);
        log.sent.push(frame);
        ws.send(JSON.stringify(frame));
      },
      close() {
        ws.close();
      },
    };
    ws.on("open", () => socket.onopen?.({}));
    ws.on("message", (data) => {
      let text = data.toString("utf8");
      try {
        let frame: Loose = JSON.parse(text);
        if (options.incoming) frame = options.incoming(frame);
        log.received.push(frame);
        text = JSON.stringify(frame);
      } catch {
        // Not JSON: handed on as it came.
      }
      socket.onmessage?.({ data: text });
    });
    ws.on("error", () => socket.onerror?.({}));
    ws.on("close", (code, reason) => socket.onclose?.({ code, reason: reason.toString() }));
    return socket;
  };
  return { create, log };
}

// --- pelmo ---

export interface PelmoPeer {
  baseUrl: string;
  port: number;
  /** Replaces the stand-in's switches (read again on every request). */
  control(settings: Record<string, unknown>): void;
  /** What the stand-in saw so far. */
  record(): Loose[];
  stop(): Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => ok(port));
    });
  });
}

/** The stand-in's code: the built wheel when there is one (zip import), else its sources. */
function pelmoPythonPath(): string {
  const wheel = join(process.env.PELMO_WHEEL_DIR ?? "", "pelmo-0.1.0-py3-none-any.whl");
  if (process.env.PELMO_WHEEL_DIR && existsSync(wheel)) return wheel;
  return join(repo, "tests", "peers", "pelmo");
}

/** `pelmo app` on a free port; resolves once it listens. */
export async function startPelmo(initial: Record<string, unknown> = {}): Promise<PelmoPeer> {
  const dir = mkdtempSync(join(tmpdir(), "page-pelmo-"));
  const controlFile = join(dir, "control.json");
  const recordFile = join(dir, "record.jsonl");
  writeFileSync(controlFile, JSON.stringify(initial));
  const port = await freePort();
  const child: ChildProcess = spawn("python3", ["-m", "pelmo", "app", "--host", "127.0.0.1", "--port", String(port)], {
    env: {
      ...process.env,
      PYTHONPATH: pelmoPythonPath(),
      HOME: dir,
      PELMO_FAKE_CONTROL: controlFile,
      PELMO_FAKE_RECORD: recordFile,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  await new Promise<void>((ok, fail) => {
    const onData = (d: Buffer) => {
      output += d.toString();
      if (output.includes("listening on")) ok();
    };
    child.stdout!.on("data", onData);
    child.stderr!.on("data", onData);
    child.once("exit", (code) => fail(new Error(`pelmo exited (${code}):\n${output}`)));
  });
  const exited = new Promise((ok) => child.once("exit", ok));
  return {
    baseUrl: `http://127.0.0.1:${port}`,
    port,
    control(settings) {
      writeFileSync(controlFile, JSON.stringify(settings));
    },
    record() {
      if (!existsSync(recordFile)) return [];
      return readFileSync(recordFile, "utf8")
        .split("\n")
        .filter((l) => l.trim() !== "")
        .map((l) => JSON.parse(l));
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
