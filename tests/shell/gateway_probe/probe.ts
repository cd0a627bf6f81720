// The page's own gateway client in the real window: the device key made and
// kept by the window's WebCrypto and localStorage, the Origin the window's
// WebSockets carry, pairing, and a chat. Reports through frontend_log, whose
// "[Frontend] ..." lines the window test reads.
//
// The test gives its peers' addresses as JSON in the platform address the
// program hands the page: {gateway, token, origin (a socket that records the
// Origin header), control (HTTP: /approve?requestId=...)}.

import { call } from "../../../web/src/native/commands";
import { ed25519Engine, loadOrCreateDeviceIdentity, webCryptoEd25519 } from "../../../web/src/protocols/device_identity";
import { OpenClawDirectClient } from "../../../web/src/protocols/openclaw_client";
import { browserSocket, type SocketLike } from "../../../web/src/protocols/socket";

interface ProbeConfig {
  gateway: string;
  token: string;
  origin: string;
  control: string;
}

const out = document.getElementById("out")!;
async function log(msg: string): Promise<void> {
  out.textContent += msg + "\n";
  await call("frontend_log", { msg }).catch(() => {});
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function main(): Promise<void> {
  const config = JSON.parse(String(globalThis.__QUORVIK_PLATFORM_URL__)) as ProbeConfig;
  await log(`page origin=${location.origin}`);
  const engine = await ed25519Engine();
  await log(`ed25519=${engine === webCryptoEd25519 ? "webcrypto" : "library"}`);
  if (engine !== webCryptoEd25519) {
    // Why the engine's own check failed, and whether it fails again: the test's message says.
    await crypto.subtle.generateKey({ name: "Ed25519" }, false, ["sign", "verify"]).then(
      () => log("ed25519 check again: webcrypto made a key"),
      (e: unknown) => log(`ed25519 check again: ${e instanceof Error ? `${e.name}: ${e.message}` : String(e)}`),
    );
  }
  const identity = await loadOrCreateDeviceIdentity();
  await log(`device=${identity.deviceId}`);

  // The Origin header this window's WebSockets carry.
  await new Promise<void>((resolve) => {
    const ws = new WebSocket(config.origin);
    ws.onopen = () => ws.close();
    ws.onclose = () => resolve();
    ws.onerror = () => resolve();
  });

  // The gateway's refusals, read off the socket as they arrive.
  const refusals: Array<{ code?: string; details?: { requestId?: string } }> = [];
  const createSocket = (url: string): SocketLike => {
    const socket = browserSocket(url);
    (socket as unknown as WebSocket).addEventListener("message", (event) => {
      try {
        const frame = JSON.parse(String(event.data));
        if (frame.type === "res" && frame.ok === false) refusals.push(frame.error ?? {});
      } catch {
        // Not a frame of ours.
      }
    });
    return socket;
  };
  const client = new OpenClawDirectClient(config.gateway, config.token, { createSocket });
  client.sessionKey = "quorvik-window-test";
  let approved = false;
  const deadline = Date.now() + 150_000;
  for (;;) {
    try {
      await client.ensureConnected();
      await log("gateway connected");
      break;
    } catch (error) {
      const refusal = refusals.at(-1);
      if (refusal?.code === "NOT_PAIRED" && !approved) {
        const requestId = refusal.details?.requestId ?? "";
        await log(`pairing NOT_PAIRED requestId=${requestId} text=${(error as Error).message}`);
        const answer = await fetch(`${config.control}/approve?requestId=${encodeURIComponent(requestId)}`);
        await log(`approval ${answer.status} ${await answer.text()}`);
        approved = true;
        continue;
      }
      if (Date.now() > deadline) {
        await log(`gateway failed: ${(error as Error).message}`);
        return;
      }
      // "gateway starting; retry shortly", or the approval settling.
      await sleep(1000);
    }
  }
  let text = "";
  await client.sendChat("hello from the window", {
    onChunk: (piece) => (text += piece),
    onDone: (full) => void log(`chat done: ${full} (pieces: ${text})`),
    onError: (message) => void log(`chat error: ${message}`),
  });
  client.disconnect();
  // The key is the one kept in the window's storage, not a new one.
  const again = await loadOrCreateDeviceIdentity();
  await log(`device kept=${again.deviceId === identity.deviceId}`);
}

main()
  .catch((error) => log(`probe error: ${String(error)}`))
  .finally(() => log("probe done"));
