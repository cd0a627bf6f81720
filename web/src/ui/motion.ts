// The page's endless animations (the mascot's breathing, the connecting
// pulse, spinners) run only while someone may be looking. The web view draws
// without compositing, so each of their frames repaints in both processes:
// a window left open all day must cost nothing. The web view reports a hidden
// or minimised window as a hidden document and a window that lost the
// keyboard as a blur; a window nobody has touched for a while counts as left
// alone too. The style sheet pauses every animation while the root element
// carries data-motion="paused".

import { call } from "../native/commands";

/** How long a visible window keeps moving after the last sign of someone there (focus, input): a glance still sees it. */
export const UNFOCUSED_PAUSE_MS = 15_000;

/** Why the animations hold still: the window is hidden or minimised, unfocused, or focused but untouched. */
export type PauseReason = "hidden" | "unfocused" | "idle";

/** What the watcher reads and writes: the document and window in the page, fakes in tests. */
export interface MotionHost {
  visible(): boolean;
  focused(): boolean;
  /** Calls `changed` on every visibility or focus change, and with `true` on the user's input; answers the unsubscribe. */
  listen(changed: (input?: boolean) => void): () => void;
  /** `why` is null when running. */
  setPaused(paused: boolean, why: PauseReason | null): void;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const INPUT_EVENTS = ["pointermove", "pointerdown", "keydown", "wheel", "touchstart"] as const;

function documentHost(): MotionHost {
  const root = document.documentElement;
  return {
    visible: () => document.visibilityState !== "hidden",
    focused: () => document.hasFocus(),
    listen(changed) {
      // The engine sends pointer moves of its own, with the pointer where it
      // was, when what lies under it changes: only a moved pointer is someone.
      let at = "";
      const input = (event: Event) => {
        if (event.type === "pointermove") {
          const { screenX, screenY } = event as PointerEvent;
          if (`${screenX},${screenY}` === at) return;
          at = `${screenX},${screenY}`;
        }
        changed(true);
      };
      const change = () => changed();
      document.addEventListener("visibilitychange", change);
      window.addEventListener("focus", change);
      window.addEventListener("blur", change);
      for (const type of INPUT_EVENTS) window.addEventListener(type, input, { capture: true, passive: true });
      return () => {
        document.removeEventListener("visibilitychange", change);
        window.removeEventListener("focus", change);
        window.removeEventListener("blur", change);
        for (const type of INPUT_EVENTS) window.removeEventListener(type, input, { capture: true });
      };
    },
    setPaused(paused, why) {
      if (paused) root.dataset.motion = "paused";
      else delete root.dataset.motion;
      call("frontend_log", { msg: paused ? `motion: paused (window ${why})` : "motion: running" }).catch(() => {});
    },
    now: () => performance.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
}

/** A stream of input (a moving pointer) restarts the while at most this often. */
const INPUT_RESTART_MS = 1_000;

/**
 * Pauses the animations at once when the window is hidden or minimised, and
 * UNFOCUSED_PAUSE_MS after the last sign of someone there (the window shown
 * or focused, the user's input) when it stays visible: "unfocused" without
 * the focus, "idle" with it. A sign of someone there runs them again. Answers
 * the stop.
 */
export function watchMotion(host: MotionHost = documentHost()): () => void {
  // The document starts without the attribute: moving.
  let state: PauseReason | null = null;
  let timer: unknown = null;
  let restarted = -Infinity;
  let wasVisible = false;
  let wasFocused = false;
  const set = (why: PauseReason | null) => {
    if (state === why) return;
    state = why;
    host.setPaused(why !== null, why);
  };
  const cancel = () => {
    if (timer !== null) host.clearTimeout(timer);
    timer = null;
  };
  const restart = () => {
    cancel();
    restarted = host.now();
    timer = host.setTimeout(() => {
      timer = null;
      if (host.visible()) set(host.focused() ? "idle" : "unfocused");
    }, UNFOCUSED_PAUSE_MS);
  };
  const update = (input?: boolean) => {
    const visible = host.visible();
    const focused = host.focused();
    const shown = visible && !wasVisible;
    const gained = focused && !wasFocused;
    wasVisible = visible;
    wasFocused = focused;
    if (!visible) {
      cancel();
      set("hidden");
      return;
    }
    if (input && state === null && timer !== null && host.now() - restarted < INPUT_RESTART_MS) return;
    if (input || shown || gained) set(null);
    restart();
  };
  const stop = host.listen(update);
  update();
  return () => {
    stop();
    cancel();
  };
}
