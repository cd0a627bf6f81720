// The page's gateway client, bundled for the Chromium benchmark: each frame's
// arrival on the socket is stamped before the client sees it, and each piece
// is put on screen as the chat view would (a growing text node).

import { OpenClawDirectClient } from "../../web/src/protocols/openclaw_client";
import { browserSocket, type SocketLike } from "../../web/src/protocols/socket";

interface Sample {
  /** Socket message event -> the client hands the piece over (the protocol's own work). */
  toClient: number;
  /** Socket message event -> the piece in the DOM and laid out, in the frame that shows it. */
  toFrame: number;
  chars: number;
}

let client: OpenClawDirectClient | null = null;
let arrival = 0;
const refusals: Array<{ code?: string; details?: { requestId?: string } }> = [];

function createSocket(url: string): SocketLike {
  const socket = browserSocket(url) as unknown as WebSocket;
  // Added before the client's handler: runs first for every frame.
  socket.addEventListener("message", (event) => {
    arrival = performance.now();
    try {
      const frame = JSON.parse(String(event.data));
      if (frame.type === "res" && frame.ok === false) refusals.push(frame.error ?? {});
    } catch {
      // Only frames of ours matter.
    }
  });
  return socket as unknown as SocketLike;
}

declare global {
  interface Window {
    gatewayBench: {
      connect(url: string, token: string): Promise<{ ok: boolean; requestId?: string; error?: string }>;
      chat(text: string): Promise<{
        samples: Sample[];
        flushes: Array<{ work: number; late: number }>;
        text: string;
        shown: number;
        endLagMs: number;
      }>;
    };
  }
}

window.gatewayBench = {
  async connect(url, token) {
    client ??= new OpenClawDirectClient(url, token, { createSocket });
    client.sessionKey = "quorvik-bench";
    try {
      await client.ensureConnected();
      return { ok: true };
    } catch (error) {
      const refusal = refusals.at(-1);
      return { ok: false, requestId: refusal?.details?.requestId, error: (error as Error).message };
    }
  },
  async chat(text) {
    const view = document.getElementById("reply")!;
    view.textContent = "";
    const node = document.createTextNode("");
    view.appendChild(node);
    const samples: Sample[] = [];
    const flushes: Array<{ work: number; late: number }> = [];
    // As a chat view does: pieces wait for the next frame and go in together.
    let pending = "";
    let waiting: Array<{ sample: Sample; at: number }> = [];
    let flushed: Promise<void> | null = null;
    const flush = () =>
      new Promise<void>((resolve) =>
        requestAnimationFrame((frameStart) => {
          const start = performance.now();
          node.appendData(pending);
          pending = "";
          void view.offsetHeight;
          const now = performance.now();
          flushes.push({ work: now - start, late: start - frameStart });
          for (const { sample, at } of waiting) sample.toFrame = now - at;
          waiting = [];
          flushed = null;
          resolve();
        }),
      );
    let full = "";
    let endedAt = 0;
    await client!.sendChat(text, {
      onChunk(piece) {
        const at = arrival;
        const sample: Sample = { toClient: performance.now() - at, toFrame: 0, chars: piece.length };
        samples.push(sample);
        pending += piece;
        waiting.push({ sample, at });
        flushed ??= flush();
      },
      onDone(t) {
        full = t;
        endedAt = performance.now() - arrival;
      },
      onError(message) {
        throw new Error(message);
      },
    });
    await flushed;
    return { samples, flushes, text: full, shown: node.length, endLagMs: endedAt };
  },
};
