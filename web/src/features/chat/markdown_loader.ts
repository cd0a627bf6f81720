// The Markdown pipeline is most of the chat screen's code: it loads on its
// own, after the screen's first frame or as soon as a reply needs it, so that
// the chat screen starts without parsing it.

import { useEffect, useState } from "react";

export type MarkdownModule = typeof import("./Markdown");

let loaded: MarkdownModule | null = null;
let pending: Promise<MarkdownModule> | null = null;

function loadMarkdown(): Promise<MarkdownModule> {
  if (!pending) {
    pending = import("./Markdown").then((module) => (loaded = module));
    // A failed load may be tried again later.
    pending.catch(() => (pending = null));
  }
  return pending;
}

export interface MarkdownState {
  markdown: MarkdownModule | null;
  /** Whether the load failed: replies then show as plain text rather than not at all. */
  failed: boolean;
}

/** The Markdown renderer once it is there; `needed` loads it at once, else after the next frame. */
export function useMarkdown(needed: boolean): MarkdownState {
  const [state, setState] = useState<MarkdownState>({ markdown: loaded, failed: false });
  const waiting = state.markdown === null && !state.failed;
  useEffect(() => {
    if (!waiting) return;
    let live = true;
    const take = () =>
      loadMarkdown().then(
        (markdown) => live && setState({ markdown, failed: false }),
        (error: unknown) => {
          console.error("[Chat] cannot load the Markdown renderer:", error);
          if (live) setState({ markdown: null, failed: true });
        },
      );
    if (needed) {
      void take();
      return () => {
        live = false;
      };
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => (timer = setTimeout(() => void take(), 0)));
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [waiting, needed]);
  return state;
}
