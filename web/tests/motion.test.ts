// When the page's endless animations run: only while someone may be looking at the window.
import { describe, expect, it } from "vitest";
import { UNFOCUSED_PAUSE_MS, watchMotion, type MotionHost } from "../src/ui/motion";

/** A window whose visibility and focus the test changes, with a clock it moves. */
function fakeWindow(start: { visible: boolean; focused: boolean }) {
  let now = 0;
  let nextId = 1;
  const timers = new Map<number, { at: number; fn: () => void }>();
  const listeners = new Set<(input?: boolean) => void>();
  const state = { ...start };
  const log: string[] = [];
  const host: MotionHost = {
    visible: () => state.visible,
    focused: () => state.focused,
    listen(changed) {
      listeners.add(changed);
      return () => listeners.delete(changed);
    },
    setPaused: (paused, why) => log.push(paused ? `paused ${why}` : "running"),
    now: () => now,
    setTimeout(fn, ms) {
      timers.set(nextId, { at: now + ms, fn });
      return nextId++;
    },
    clearTimeout: (handle) => timers.delete(handle as number),
  };
  return {
    host,
    log,
    timers,
    listeners,
    /** The window changes; the page hears of it as the web view tells it. */
    become(change: Partial<typeof state>) {
      Object.assign(state, change);
      for (const l of [...listeners]) l();
    },
    /** The user moves the pointer or types in the window. */
    input() {
      for (const l of [...listeners]) l(true);
    },
    advance(ms: number) {
      now += ms;
      for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at > now) continue;
        timers.delete(id);
        t.fn();
      }
    },
  };
}

type Step = { become: { visible?: boolean; focused?: boolean } } | { wait: number } | "input";

describe("the page's motion", () => {
  it.each<[string, { visible: boolean; focused: boolean }, Step[], string[]]>([
    [
      "a focused window nobody touches moves for a while, then pauses",
      { visible: true, focused: true },
      [{ wait: UNFOCUSED_PAUSE_MS - 1 }, { wait: 1 }, { wait: UNFOCUSED_PAUSE_MS * 4 }],
      ["paused idle"],
    ],
    [
      "input keeps a focused window moving, counted from the last of it",
      { visible: true, focused: true },
      [{ wait: UNFOCUSED_PAUSE_MS - 100 }, "input", { wait: UNFOCUSED_PAUSE_MS - 1 }, { wait: 1 }],
      ["paused idle"],
    ],
    [
      "input runs an idle window again",
      { visible: true, focused: true },
      [{ wait: UNFOCUSED_PAUSE_MS }, "input", { wait: UNFOCUSED_PAUSE_MS - 1 }],
      ["paused idle", "running"],
    ],
    [
      "a pointer moving over an unfocused window runs it again, until the while passes",
      { visible: true, focused: false },
      [{ wait: UNFOCUSED_PAUSE_MS }, "input", { wait: UNFOCUSED_PAUSE_MS }],
      ["paused unfocused", "running", "paused unfocused"],
    ],
    [
      "input on a hidden window changes nothing",
      { visible: false, focused: false },
      ["input", { wait: UNFOCUSED_PAUSE_MS * 2 }],
      ["paused hidden"],
    ],
    [
      "a stream of input keeps the while from the last second of it",
      { visible: true, focused: true },
      [
        ...Array.from({ length: 40 }, (): Step[] => [{ wait: 250 }, "input"]).flat(),
        { wait: UNFOCUSED_PAUSE_MS - 1_001 },
        { wait: 1_001 },
      ],
      ["paused idle"],
    ],
    ["hiding pauses at once", { visible: true, focused: true }, [{ become: { visible: false, focused: false } }], ["paused hidden"]],
    [
      "showing and focusing again moves again",
      { visible: true, focused: true },
      [{ become: { visible: false, focused: false } }, { become: { visible: true, focused: true } }],
      ["paused hidden", "running"],
    ],
    [
      "an unfocused window moves for a while, then pauses",
      { visible: true, focused: true },
      [{ become: { focused: false } }, { wait: UNFOCUSED_PAUSE_MS - 1 }, { wait: 1 }],
      ["paused unfocused"],
    ],
    [
      "the focus back within the while: never paused, and the old count does not pause it later",
      { visible: true, focused: true },
      [
        { become: { focused: false } },
        { wait: UNFOCUSED_PAUSE_MS - 1 },
        { become: { focused: true } },
        { wait: UNFOCUSED_PAUSE_MS - 1 },
      ],
      [],
    ],
    [
      "leaving again counts the while from the new blur",
      { visible: true, focused: true },
      [
        { become: { focused: false } },
        { wait: UNFOCUSED_PAUSE_MS - 100 },
        { become: { focused: true } },
        { become: { focused: false } },
        { wait: UNFOCUSED_PAUSE_MS - 1 },
      ],
      [],
    ],
    [
      "a window that starts without the focus counts from its start",
      { visible: true, focused: false },
      [{ wait: UNFOCUSED_PAUSE_MS }],
      ["paused unfocused"],
    ],
    ["a window that starts hidden never moves", { visible: false, focused: false }, [{ wait: UNFOCUSED_PAUSE_MS * 2 }], ["paused hidden"]],
    [
      "minimised while it counts: paused at once, and the count is dropped",
      { visible: true, focused: false },
      [{ become: { visible: false } }, { wait: UNFOCUSED_PAUSE_MS * 2 }],
      ["paused hidden"],
    ],
    [
      "shown again without the focus: moves for a while, then pauses",
      { visible: true, focused: true },
      [
        { become: { visible: false, focused: false } },
        { become: { visible: true } },
        { wait: UNFOCUSED_PAUSE_MS - 1 },
        { wait: 1 },
      ],
      ["paused hidden", "running", "paused unfocused"],
    ],
    [
      "paused for the lost focus, repeated blurs change nothing until the focus returns",
      { visible: true, focused: false },
      [{ wait: UNFOCUSED_PAUSE_MS }, { become: {} }, { wait: UNFOCUSED_PAUSE_MS * 2 }, { become: { focused: true } }],
      ["paused unfocused", "running"],
    ],
  ])("%s", (_name, start, steps, log) => {
    const w = fakeWindow(start);
    watchMotion(w.host);
    for (const step of steps) {
      if (step === "input") w.input();
      else if ("wait" in step) w.advance(step.wait);
      else w.become(step.become);
    }
    expect(w.log).toEqual(log);
  });

  it("stops listening and counting when stopped", () => {
    const w = fakeWindow({ visible: true, focused: false });
    const stop = watchMotion(w.host);
    expect(w.timers.size).toBe(1);
    stop();
    expect(w.timers.size).toBe(0);
    expect(w.listeners.size).toBe(0);
    w.advance(UNFOCUSED_PAUSE_MS);
    expect(w.log).toEqual([]);
  });
});
