// The OpenClaw phone bridge reaches the local gateway at its fixed port,
// whatever program holds that port: it carries the token given for that
// address only (the local gateway's). A listener of the test's own on the
// port records what arrives; the remote gateway the settings name is one
// too, and records its own.
import { randomUUID } from "node:crypto";
import { createServer, type Server } from "node:http";
import { WebSocketServer } from "ws";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { storedLogin, suiteEnvironment } from "./harness";

const LOCAL_GATEWAY_PORT = 18789;
const REMOTE_OPENCLAW_TOKEN = "remote-openclaw-token";
const REMOTE_AGENT_TOKEN = "remote-agent-token";
const LOCAL_TOKEN = "local-gateway-token";

/** A gateway that challenges each socket, records every frame and refuses the connect as unpaired. */
interface Gateway {
  url: string;
  frames: string[];
  /** The token of each connect request, in order ("" = none). */
  connectTokens(): string[];
  close(): Promise<void>;
}

async function listen(server: Server, port: number, host: string): Promise<void> {
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => {
      server.off("error", reject);
      resolve();
    });
  });
}

/**
 * A gateway on `port` of each loopback address in `hosts` (0: a free port).
 * A port another program holds is asked again for a while (another suite's
 * gateway may be ending), then the test fails saying so.
 */
async function gateway(port: number, hosts: string[]): Promise<Gateway> {
  const frames: string[] = [];
  const wss = new WebSocketServer({ noServer: true });
  wss.on("connection", (socket) => {
    socket.send(JSON.stringify({ type: "event", event: "connect.challenge", payload: { nonce: randomUUID(), ts: Date.now() } }));
    socket.on("message", (data) => {
      const text = data.toString();
      frames.push(text);
      let frame: { id?: string; method?: string };
      try {
        frame = JSON.parse(text);
      } catch {
        return;
      }
      if (frame.method === "connect") {
        socket.send(JSON.stringify({ type: "res", id: frame.id, ok: false, error: { code: "NOT_PAIRED", message: "pairing required" } }));
      }
    });
  });
  const servers: Server[] = [];
  let bound = port;
  for (const host of hosts) {
    const server = createServer();
    server.on("upgrade", (req, socket, head) => wss.handleUpgrade(req, socket, head, (ws) => wss.emit("connection", ws, req)));
    const deadline = Date.now() + 30_000;
    for (;;) {
      try {
        await listen(server, bound, host);
        break;
      } catch (error) {
        const code = (error as NodeJS.ErrnoException).code;
        // A machine without IPv6 has no ::1 to hold.
        if (code === "EADDRNOTAVAIL" || code === "EAFNOSUPPORT") break;
        if (code !== "EADDRINUSE" || Date.now() > deadline) {
          await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
          throw new Error(`the gateway's port ${host}:${bound} stays taken by another program (${code}): this test needs it for a listener of its own`, {
            cause: error,
          });
        }
        await new Promise((r) => setTimeout(r, 500));
      }
    }
    if (!server.listening) continue;
    servers.push(server);
    bound = (server.address() as { port: number }).port;
  }
  return {
    url: `ws://127.0.0.1:${bound}`,
    frames,
    connectTokens: () =>
      frames.flatMap((text) => {
        const frame = JSON.parse(text);
        return frame.method === "connect" ? [frame.params?.auth?.token ?? ""] : [];
      }),
    async close() {
      for (const client of wss.clients) client.terminate();
      wss.close();
      await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
    },
  };
}

const env = suiteEnvironment({ noPageErrors: true });
let local: Gateway;
let remote: Gateway;

beforeAll(async () => {
  local = await gateway(LOCAL_GATEWAY_PORT, ["127.0.0.1", "::1"]);
  remote = await gateway(0, ["127.0.0.1"]);
}, 90_000);

afterAll(async () => {
  await local?.close();
  await remote?.close();
});

// Each test's own arrivals: the last test's page has closed by now.
beforeEach(() => {
  local.frames.length = 0;
  remote.frames.length = 0;
});

async function until(what: string, ok: () => boolean, timeoutMs = 30_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!ok()) {
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}\nthe local port got: ${JSON.stringify(local.frames)}\nthe remote gateway got: ${JSON.stringify(remote.frames)}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

let phones = 0;

describe("the phone bridge's gateway token", () => {
  it.each([
    [
      "an older release's remote gateway (its URL and token)",
      () => ({ state: { mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: remote.url, openclawToken: REMOTE_OPENCLAW_TOKEN, bridgeEnabled: true }, version: 10 }),
      REMOTE_OPENCLAW_TOKEN,
      "",
    ],
    [
      "the agent's remote gateway",
      () => ({ state: { mode: "openclaw", agentSubMode: "direct", agentUrl: remote.url, agentToken: REMOTE_AGENT_TOKEN, agentBridgeEnabled: true }, version: 11 }),
      REMOTE_AGENT_TOKEN,
      "",
    ],
    [
      "a remote gateway with the local gateway's token beside it",
      () => ({
        state: {
          mode: "openclaw",
          agentSubMode: "direct",
          agentUrl: remote.url,
          agentToken: REMOTE_AGENT_TOKEN,
          openclawToken: REMOTE_OPENCLAW_TOKEN,
          localOpenclawToken: LOCAL_TOKEN,
          agentBridgeEnabled: true,
        },
        version: 11,
      }),
      REMOTE_AGENT_TOKEN,
      LOCAL_TOKEN,
    ],
  ] as const)("with %s, the local port gets only the local token", async (_name, copy, remoteToken, localToken) => {
    phones += 1;
    const phone = `1390000${String(phones).padStart(4, "0")}`;
    const user = env.fake.addUser(phone, "gw-pass-1");
    await env.openApp({
      storage: {
        "quorvik-auth": storedLogin(user, phone),
        [`quorvik-settings-${user.userId}`]: JSON.stringify(copy()),
      },
    });
    // The bridge asks the local port, and the chat's gateway client its own gateway.
    await until("the bridge's connect on the local gateway's port", () => local.connectTokens().length > 0);
    await until("the chat's connect to the remote gateway", () => remote.connectTokens().length > 0);

    expect(local.connectTokens()[0]).toBe(localToken);
    for (const token of [REMOTE_OPENCLAW_TOKEN, REMOTE_AGENT_TOKEN]) {
      expect(local.frames.join("\n"), `${token} on the local gateway's port`).not.toContain(token);
    }
    // The remote gateway's token still goes to that gateway.
    expect(remote.connectTokens()[0]).toBe(remoteToken);
    // The bridge that asked is this login's.
    await until("the bridge's registration", () => env.fake.bridges.some((b) => b.agentType === "openclaw" && b.authToken === user.token));
  }, 120_000);

  it("with an older release's own gateway on this computer, the bridge carries that gateway's token", async () => {
    phones += 1;
    const phone = `1390000${String(phones).padStart(4, "0")}`;
    const user = env.fake.addUser(phone, "gw-pass-1");
    // Its gateway at the local address, with the token the user gave for it.
    const copy = {
      state: { mode: "openclaw", openclawSubMode: "selfhosted", selfhostedType: "local", openclawUrl: "ws://localhost:18789", openclawToken: LOCAL_TOKEN, bridgeEnabled: true },
      version: 10,
    };
    await env.openApp({
      storage: {
        "quorvik-auth": storedLogin(user, phone),
        [`quorvik-settings-${user.userId}`]: JSON.stringify(copy),
      },
    });
    await until("the bridge's registration", () => env.fake.bridges.some((b) => b.agentType === "openclaw" && b.authToken === user.token));
    // The bridge's connect and the chat's own gateway client's both reach this port.
    await until("two connects on the local gateway's port", () => local.connectTokens().length >= 2);
    expect(new Set(local.connectTokens())).toEqual(new Set([LOCAL_TOKEN]));
    expect(remote.frames).toEqual([]);
  }, 120_000);
});
