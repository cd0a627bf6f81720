// What the protocol clients need of a WebSocket: the browser's, or in tests
// another class with the same surface (the "ws" package's, with headers).

export interface SocketLike {
  readonly readyState: number;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: { code?: number; reason?: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string) => SocketLike;

export const SOCKET_OPEN = 1;

export function browserSocket(url: string): SocketLike {
  return new WebSocket(url) as unknown as SocketLike;
}

/** Closes a socket, ignoring a socket that refuses (already closed, still connecting). */
export function closeQuietly(socket: SocketLike | null): void {
  if (!socket) return;
  try {
    socket.close();
  } catch {
    // Closing is best effort.
  }
}

/**
 * Reconnect delays: the first attempt after `baseMs`, doubling while attempts
 * keep failing, up to `maxMs`.
 */
export class Backoff {
  private failures = 0;
  constructor(
    readonly baseMs: number,
    readonly maxMs: number,
  ) {}
  next(): number {
    const delay = Math.min(this.baseMs * 2 ** this.failures, this.maxMs);
    this.failures = Math.min(this.failures + 1, 16);
    return delay;
  }
  reset(): void {
    this.failures = 0;
  }
}

/** Host names that never leave the machine. */
export function isLoopbackHost(hostname: string): boolean {
  const host = hostname.replace(/^\[|\]$/g, "").toLowerCase();
  return host === "localhost" || host.endsWith(".localhost") || host === "::1" || /^127(\.\d{1,3}){3}$/.test(host);
}
