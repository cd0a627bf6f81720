// Keyboard and focus for overlays (dialogs above a view): the first control
// takes the focus when the overlay opens, Escape closes it, and the focus goes
// back to where it was when it closes.

import { useLayoutEffect, useRef, type RefObject } from "react";

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The open overlays, innermost last. Escape closes the innermost one wherever
// the focus is: a click on an overlay's text or backdrop leaves the focus on
// the body, and Escape must not then close the view beneath with it.
const open: Array<RefObject<() => void>> = [];

function closeInnermost(e: KeyboardEvent): void {
  const close = open.at(-1);
  if (!close || e.key !== "Escape" || e.isComposing || e.defaultPrevented) return;
  // Neither the view's handlers nor the window's own Escape see it.
  e.preventDefault();
  e.stopPropagation();
  close.current();
}

export function useDialog(ref: RefObject<HTMLElement | null>, onClose: () => void): void {
  const close = useRef(onClose);
  useLayoutEffect(() => {
    close.current = onClose;
  });

  // Before the first paint, so a key pressed as the overlay shows is its own.
  useLayoutEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    const box = ref.current;
    const first = box?.querySelector<HTMLElement>("[data-autofocus]") ?? box?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? box)?.focus();
    open.push(close);
    if (open.length === 1) document.addEventListener("keydown", closeInnermost);
    box?.addEventListener("keydown", closeInnermost);
    return () => {
      box?.removeEventListener("keydown", closeInnermost);
      open.splice(open.indexOf(close), 1);
      if (open.length === 0) document.removeEventListener("keydown", closeInnermost);
      if (opener && document.contains(opener)) opener.focus();
    };
  }, [ref]);
}
