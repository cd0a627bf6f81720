// The one owner of the server route's automatic connect and reconnect.
//
// It is told the inputs (is the server route in force, is it connected or
// connecting, which settings and login it connects with) and keeps one timer:
// the first attempt 0.5 s after the route is found idle, each failure doubles
// the wait up to 30 s, with jitter so that many desktops do not come back in
// step after a server restart. A success resets the wait once the connection
// has held for a while (one that drops at once keeps backing off). The server's
// own refusal stops the attempts until the login or the settings change.

export const FIRST_DELAY_MS = 500;
export const MAX_DELAY_MS = 30_000;
/** A connection that held this long counts as a success for the back-off. */
export const STABLE_MS = 10_000;

/** The wait before attempt `attempt` (0 = the first), for a random number in [0, 1). */
export function backoffDelay(attempt: number, random: number): number {
  const base = Math.min(MAX_DELAY_MS, FIRST_DELAY_MS * 2 ** Math.min(attempt, 16));
  // Between three quarters and all of the base: the waits still grow from one attempt to the next.
  return Math.round(base * (0.75 + 0.25 * random));
}

// Every text with which the native connect reports that it did not get the
// server's answer: its WebSocket client's failures (a proxy's "HTTP error: 403
// Forbidden" or "407 Proxy Authentication Required" among them), its own
// wait's ends, and its argument check. Any other failure text is the server's
// own "error" answer to the connect, passed on as the server wrote it.
const NOT_THE_SERVERS_ANSWER = [
  /^IO error:/,
  /^TLS error:/,
  /^HTTP error:/,
  /^HTTP format error:/,
  /^WebSocket protocol error:/,
  /^URL error:/,
  /^Space limit exceeded:/,
  /^Connection closed normally$/,
  /^Trying to work with closed connection$/,
  /^Write buffer is full$/,
  /^UTF-8 encoding error$/,
  /^Attack attempt detected$/,
  /^Connection timeout:/,
  /^Connection failed:/,
  /^invalid args `/,
  /^Command connect_server not found$/,
  // The page's own carrier to the native side.
  /^connection to the test host /,
  /^cannot open the test host /,
  /^no native side:/,
];

/**
 * Whether a failed connect was the server's own refusal (its "error" answer
 * to "connect"), which the same login and settings will not change. Decided
 * by where the text comes from, never by its words: a proxy's or the
 * network's failure speaks of "authentication" as readily as a server does.
 */
export function isServerRefusal(error: string): boolean {
  return !NOT_THE_SERVERS_ANSWER.some((re) => re.test(error));
}

export type AttemptOutcome =
  /** The route is connected (or connecting again on its own). */
  | "connected"
  /** A failure that may pass: try again later. */
  | "failed"
  /** The server refused this connect: no more attempts until the login or the settings change. */
  | "refused";

export interface ReconnectInput {
  /** The server route serves the chat. */
  active: boolean;
  connected: boolean;
  connecting: boolean;
  /** The inputs the route connects with: a change starts again from the first wait. */
  key: string;
  /** Who is logged in: a refusal waits for its change (or the key's). */
  login: string;
}

export interface ReconnectClock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
  random(): number;
}

export const browserClock: ReconnectClock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
  random: () => Math.random(),
};

export class Reconnector {
  private attempts = 0;
  private timer: unknown = null;
  private refusedFor: string | null = null;
  private last: ReconnectInput | null = null;
  private connectedAt: number | null = null;
  private attemptsBeforeSuccess = 0;
  private stopped = false;
  private nextAt: number | null = null;

  /** `onWait` hears when the next attempt is due (clock time), or null once none is waiting. */
  constructor(
    private readonly attempt: () => Promise<AttemptOutcome>,
    private readonly clock: ReconnectClock = browserClock,
    private readonly onWait: (at: number | null) => void = () => {},
  ) {}

  /** When the next attempt is due (clock time), or null while none is waiting. */
  get nextAttemptAt(): number | null {
    return this.nextAt;
  }

  /** The wait the next attempt would get (for tests and logs). */
  get attemptsInARow(): number {
    return this.attempts;
  }

  get waiting(): boolean {
    return this.timer !== null;
  }

  get refused(): boolean {
    return this.refusedFor !== null;
  }

  update(input: ReconnectInput): void {
    if (this.stopped) return;
    const prev = this.last;
    this.last = input;
    if (!input.active) {
      this.cancel();
      this.attempts = 0;
      return;
    }
    if (!prev || !prev.active || prev.key !== input.key || prev.login !== input.login) {
      // Other settings or another login: what was refused may now go through.
      this.refusedFor = null;
      this.cancel();
      this.attempts = 0;
      // A connection still open is the old inputs': its end, which follows, is no drop.
      this.attemptsBeforeSuccess = 0;
      this.connectedAt = null;
    }
    if (input.connected && !prev?.connected) {
      this.connectedAt = this.clock.now();
      this.attemptsBeforeSuccess = this.attempts;
      this.attempts = 0;
    } else if (!input.connected && prev?.connected) {
      const held = this.connectedAt !== null && this.clock.now() - this.connectedAt >= STABLE_MS;
      if (!held && prev.key === input.key && prev.login === input.login) {
        this.attempts = this.attemptsBeforeSuccess;
      }
      this.connectedAt = null;
    }
    if (input.connected || input.connecting || this.refusedFor !== null) {
      this.cancel();
      return;
    }
    if (this.timer === null) this.schedule();
  }

  stop(): void {
    this.stopped = true;
    this.cancel();
  }

  private schedule(): void {
    const delay = backoffDelay(this.attempts, this.clock.random());
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.waitEnds();
      this.attempts += 1;
      const login = this.last?.login ?? "";
      void this.attempt().then((outcome) => {
        if (this.stopped) return;
        // A refusal of a login that has changed meanwhile says nothing of the new one.
        if (outcome === "refused" && (this.last?.login ?? "") === login) {
          this.refusedFor = login;
          this.cancel();
        }
      });
    }, delay);
    this.nextAt = this.clock.now() + delay;
    this.onWait(this.nextAt);
  }

  private cancel(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    this.waitEnds();
  }

  private waitEnds(): void {
    if (this.nextAt === null) return;
    this.nextAt = null;
    this.onWait(null);
  }
}
