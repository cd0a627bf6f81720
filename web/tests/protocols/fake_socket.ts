// A WebSocket stand-in for the protocol clients' tests: records what the
// client sends and lets the test play the other side.

import type { SocketLike } from "../../src/protocols/socket";

// A frame as the tests read it: parsed JSON whose members may all be read.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Frame = Record<string, any>;

export class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: { code?: number; reason?: string }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  sent: string[] = [];
  closedByClient = false;

  constructor(readonly url: string) {}

  send(data: string): void {
    if (this.readyState !== 1) throw new Error("not open");
    this.sent.push(data);
  }
  close(): void {
    this.closedByClient = true;
    if (this.readyState === 3) return;
    this.readyState = 2;
  }

  // --- the peer's side ---
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(value: unknown): void {
    this.onmessage?.({ data: typeof value === "string" ? value : JSON.stringify(value) });
  }
  error(): void {
    this.onerror?.({});
  }
  /** The close event (the peer closed, or the client's close completed). */
  closed(code = 1006): void {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  frames(): Frame[] {
    return this.sent.map((s) => JSON.parse(s));
  }
  requests(method?: string): Frame[] {
    return this.frames().filter((f) => f.type === "req" && (method === undefined || f.method === method));
  }
  lastRequest(method: string): Frame {
    const all = this.requests(method);
    if (all.length === 0) throw new Error(`no ${method} request`);
    return all[all.length - 1];
  }
}

/** A factory that keeps every socket it made. */
export function socketFactory() {
  const sockets: FakeSocket[] = [];
  const create = (url: string) => {
    const s = new FakeSocket(url);
    sockets.push(s);
    return s;
  };
  return { sockets, create, last: () => sockets[sockets.length - 1] };
}

/** Lets pending promise callbacks (and WebCrypto work) run. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((resolve) => setImmediate(resolve));
}

/** Waits (on real turns of the event loop) until `condition` holds. */
export async function until(condition: () => boolean, what = "condition", timeoutMs = 20_000): Promise<void> {
  // Real time: WebCrypto's work runs off the event loop and may take a while on a busy machine.
  const deadline = performance.now() + timeoutMs;
  while (!condition()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise<void>((resolve) => setImmediate(resolve));
  }
}

/** Fake timers that leave setImmediate real, so promises and WebCrypto still run. */
export const TIMERS: { toFake: Array<"setTimeout" | "clearTimeout" | "setInterval" | "clearInterval" | "Date"> } = {
  toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"],
};
