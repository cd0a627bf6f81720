// A WebSocket stand-in for the protocol clients' tests: records what the
// client sends and lets the test play the other side.

import type { SocketLike } from "../../src/protocols/socket";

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
  frames(): Array<Record<string, any>> {
    return this.sent.map((s) => JSON.parse(s));
  }
  requests(method?: string): Array<Record<string, any>> {
    return this.frames().filter((f) => f.type === "req" && (method === undefined || f.method === method));
  }
  lastRequest(method: string): Record<string, any> {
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
export async function until(condition: () => boolean, what = "condition", rounds = 2000): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    if (condition()) return;
    await new Promise<void>((resolve) => setImmediate(resolve));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Fake timers that leave setImmediate real, so promises and WebCrypto still run. */
export const TIMERS = { toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] } as const;
