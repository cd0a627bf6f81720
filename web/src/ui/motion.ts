// The page's endless animations (the mascot's breathing, the connecting
// pulse, spinners) run only while someone may be looking. The web view draws
// without compositing, so each of their frames repaints in both processes:
// a window left open all day must cost nothing. The web view reports a hidden
// or minimised window as a hidden document and a window that lost the
// keyboard as a blur; the style sheet pauses every animation while the root
// element carries data-motion="paused".

import { call } from "../native/commands";

/** How long an unfocused but visible window keeps moving: a glance from the next window still sees it. */
export const UNFOCUSED_PAUSE_MS = 15_000;

/** What the watcher reads and writes: the document and window in the page, fakes in tests. */
export interface MotionHost {
  visible(): boolean;
  focused(): boolean;
  /** Calls `changed` on every visibility or focus change; answers the unsubscribe. */
  listen(changed: () => void): () => void;
  /** Why: "hidden" (hidden or minimised) or "unfocused"; null when running. */
  setPaused(paused: boolean, why: "hidden" | "unfocused" | null): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

function documentHost(): MotionHost {
  const root = document.documentElement;
  return {
    visible: () => document.visibilityState !== "hidden",
    focused: () => document.hasFocus(),
    listen(changed) {
      document.addEventListener("visibilitychange", changed);
      window.addEventListener("focus", changed);
      window.addEventListener("blur", changed);
      return () => {
        document.removeEventListener("visibilitychange", changed);
        window.removeEventListener("focus", changed);
        window.removeEventListener("blur", changed);
      };
    },
    setPaused(paused, why) {
      if (paused) root.dataset.motion = "paused";
      else delete root.dataset.motion;
      call("frontend_log", { msg: paused ? `motion: paused (window ${why})` : "motion: running" }).catch(() => {});
    },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
}

/**
 * Pauses the animations at once when the window is hidden or minimised, and
 * after UNFOCUSED_PAUSE_MS when it stays visible without the focus. They run
 * again when the window gets the focus, or is shown again (then for a while
 * without it). Answers the stop.
 */
export function watchMotion(host: MotionHost = documentHost()): () => void {
  // The document starts without the attribute: moving.
  let paused = false;
  let timer: unknown = null;
  // A window shown again without the focus moves for a while, like a new one.
  let wasHidden = true;
  const set = (value: boolean, why: "hidden" | "unfocused" | null) => {
    if (paused === value) return;
    paused = value;
    host.setPaused(value, why);
  };
  const cancel = () => {
    if (timer !== null) host.clearTimeout(timer);
    timer = null;
  };
  const update = () => {
    if (!host.visible()) {
      cancel();
      set(true, "hidden");
      wasHidden = true;
      return;
    }
    if (host.focused()) {
      cancel();
      set(false, null);
      wasHidden = false;
      return;
    }
    if (timer !== null || (paused === true && !wasHidden)) return;
    wasHidden = false;
    set(false, null);
    timer = host.setTimeout(() => {
      timer = null;
      if (host.visible() && !host.focused()) set(true, "unfocused");
    }, UNFOCUSED_PAUSE_MS);
  };
  const stop = host.listen(update);
  update();
  return () => {
    stop();
    cancel();
  };
}
