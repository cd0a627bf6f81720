import { describe, expect, it } from "vitest";
import {
  backoffDelay,
  FIRST_DELAY_MS,
  isServerRefusal,
  MAX_DELAY_MS,
  Reconnector,
  STABLE_MS,
  type AttemptOutcome,
  type ReconnectClock,
  type ReconnectInput,
} from "../src/stores/reconnect";
import { settle } from "./fake_native";

class FakeClock implements ReconnectClock {
  time = 0;
  rnd = 0.5;
  timers: Array<{ at: number; fn: () => void; id: number }> = [];
  private next = 1;
  setTimeout(fn: () => void, ms: number) {
    const id = this.next++;
    this.timers.push({ at: this.time + ms, fn, id });
    return id;
  }
  clearTimeout(handle: unknown) {
    this.timers = this.timers.filter((t) => t.id !== handle);
  }
  now() {
    return this.time;
  }
  random() {
    return this.rnd;
  }
  /** Runs the next timer; answers the wait it had. */
  fire(): number {
    this.timers.sort((a, b) => a.at - b.at);
    const t = this.timers.shift();
    if (!t) throw new Error("no timer");
    const waited = t.at - this.time;
    this.time = t.at;
    t.fn();
    return waited;
  }
}

/** A route whose connects answer as the test says; it feeds its state back like the shell does. */
function setup(outcomes: AttemptOutcome[] = []) {
  const clock = new FakeClock();
  const input: ReconnectInput = { active: true, connected: false, connecting: false, key: "builtin", login: "" };
  let attempts = 0;
  const waits: Array<number | null> = [];
  const reconnector = new Reconnector(
    async () => {
      attempts += 1;
      reconnector.update({ ...input, connecting: true });
      await settle();
      const outcome = outcomes.shift() ?? "failed";
      input.connected = outcome === "connected";
      reconnector.update({ ...input });
      return outcome;
    },
    clock,
    (at) => waits.push(at),
  );
  return {
    clock,
    /** What the reconnector told of its waits: each next attempt's time, null when none waits. */
    waits,
    input,
    reconnector,
    attempts: () => attempts,
    update: (change: Partial<ReconnectInput> = {}) => {
      Object.assign(input, change);
      reconnector.update({ ...input });
    },
    /** Fires the waiting timer and lets the attempt finish; answers the wait. */
    async step() {
      const waited = clock.fire();
      await settle();
      await settle();
      return waited;
    },
  };
}

describe("backoffDelay", () => {
  it.each([
    [0, 0, 375],
    [0, 0.999, 500],
    [1, 0, 750],
    [2, 0.5, 1750],
    [6, 0, 22_500],
    [7, 0, 22_500],
    [7, 0.999, 29_993],
    [60, 0.5, 26_250],
  ])("attempt %i, random %f: %i ms", (attempt, random, ms) => {
    expect(backoffDelay(attempt, random)).toBe(ms);
  });

  it("always grows and never passes 30 s", () => {
    for (let a = 0; a < 5; a++) expect(backoffDelay(a + 1, 0)).toBeGreaterThan(backoffDelay(a, 0.999));
    expect(backoffDelay(100, 0.9999)).toBeLessThanOrEqual(MAX_DELAY_MS);
    expect(backoffDelay(0, 0.9999)).toBeLessThanOrEqual(FIRST_DELAY_MS);
  });
});

describe("isServerRefusal", () => {
  it.each([
    // The server's own "error" answer to the connect, whatever it says.
    ["Unauthorized", true],
    ["Invalid token", true],
    ["请先登录", true],
    ["认证失败", true],
    ["HTTP 401", true],
    ["Server busy, try later", true],
    ["Unknown error", true],
    // The native side's texts: the server's answer never came.
    ["IO error: Connection refused (os error 111)", false],
    ["Connection timeout: server did not respond within 15 seconds", false],
    ["Connection failed: server closed connection", false],
    ["TLS error: certificate verify failed (auth)", false],
    ["WebSocket protocol error: The WebSocket handshake was declined by the remote peer", false],
    ["HTTP error: 403 Forbidden", false],
    ["HTTP error: 407 Proxy Authentication Required", false],
    ["HTTP error: 511 Network Authentication Required", false],
    ["HTTP error: 401 Unauthorized", false],
    ["URL error: Unable to connect to wss://proxy.example/auth/login", false],
    ["Trying to work with closed connection", false],
    ["connection to the test host ws://127.0.0.1:9 closed (1006)", false],
  ])("%s -> %s", (text, refused) => {
    expect(isServerRefusal(text)).toBe(refused);
  });
});

describe("Reconnector", () => {
  it("tries after 0.5 s, then backs off with each failure up to 30 s", async () => {
    const s = setup();
    s.update();
    const waits: number[] = [];
    for (let i = 0; i < 9; i++) waits.push(await s.step());
    expect(waits).toEqual([438, 875, 1750, 3500, 7000, 14_000, 26_250, 26_250, 26_250]);
    expect(s.attempts()).toBe(9);
    // One timer at a time, whatever the shell reports in between.
    s.update();
    s.update();
    expect(s.clock.timers).toHaveLength(1);
  });

  it("starts again from 0.5 s after a success that held, and backs off after one that did not", async () => {
    const s = setup(["failed", "failed", "connected"]);
    s.update();
    await s.step();
    await s.step();
    await s.step();
    expect(s.input.connected).toBe(true);
    expect(s.clock.timers).toHaveLength(0);
    s.clock.time += STABLE_MS;
    s.update({ connected: false }); // the socket dropped after it held
    expect(await s.step()).toBe(438);

    // Connected again, then dropped at once: the wait goes on growing.
    const t = setup(["failed", "failed", "connected"]);
    t.update();
    await t.step();
    await t.step();
    await t.step();
    t.clock.time += 1000;
    t.update({ connected: false });
    expect(await t.step()).toBe(3500);
  });

  it("tells when the next attempt is due, and when none is waiting", async () => {
    const s = setup(["failed", "connected"]);
    s.clock.time = 10_000;
    s.update();
    expect(s.reconnector.nextAttemptAt).toBe(10_438);
    await s.step();
    // The attempt ran (no wait during it), failed, and the next one waits 875 ms.
    expect(s.reconnector.nextAttemptAt).toBe(10_438 + 875);
    await s.step();
    expect(s.input.connected).toBe(true);
    expect(s.reconnector.nextAttemptAt).toBeNull();
    expect(s.waits).toEqual([10_438, null, 10_438 + 875, null]);
    // Another route takes over while a wait runs: the wait is over.
    s.update({ connected: false });
    expect(s.reconnector.nextAttemptAt).not.toBeNull();
    s.update({ active: false });
    expect(s.reconnector.nextAttemptAt).toBeNull();
    expect(s.waits.at(-1)).toBeNull();
  });

  it("stops after a refusal of the login until the login changes", async () => {
    const s = setup(["refused"]);
    s.update({ login: "old-token" });
    await s.step();
    expect(s.reconnector.refused).toBe(true);
    expect(s.clock.timers).toHaveLength(0);
    s.update({ connected: false });
    expect(s.clock.timers).toHaveLength(0);
    s.update({ login: "new-token" });
    expect(s.clock.timers).toHaveLength(1);
    expect(await s.step()).toBe(438);
  });

  it("tries once more after a refusal when the settings change (another mode may need no login)", async () => {
    const s = setup(["refused", "connected"]);
    s.update({ key: "openclaw" });
    await s.step();
    expect(s.clock.timers).toHaveLength(0);
    s.update({ key: "builtin" });
    expect(await s.step()).toBe(438);
    expect(s.input.connected).toBe(true);
  });

  it("restarts from the first wait when the settings it connects with change", async () => {
    const s = setup();
    s.update();
    await s.step();
    await s.step();
    await s.step();
    s.update({ key: "openclaw" });
    expect(await s.step()).toBe(438);
  });

  it("starts from the first wait when the login changes under a young connection, and its end follows", async () => {
    // A logout (or a login) within moments of a connect that took a few tries:
    // the route hears of the new login first, then of its own disconnect.
    const s = setup(["failed", "failed", "failed", "connected"]);
    s.update({ login: "token" });
    for (let i = 0; i < 4; i++) await s.step();
    expect(s.input.connected).toBe(true);
    s.clock.time += 1000;
    s.update({ login: "" });
    s.update({ connected: false });
    expect(await s.step()).toBe(438);
  });

  it("does nothing while another route serves the chat, or once stopped", async () => {
    const s = setup();
    s.update({ active: false });
    expect(s.clock.timers).toHaveLength(0);
    s.update({ active: true });
    s.reconnector.stop();
    expect(s.clock.timers).toHaveLength(0);
    s.update();
    expect(s.clock.timers).toHaveLength(0);
  });
});
