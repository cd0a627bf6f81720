// Keyboard and focus for overlays (dialogs above a view): the first control
// takes the focus when the overlay opens, Escape closes it, and the focus goes
// back to where it was when it closes (into the overlay still drawn on top,
// when one is).

import { useLayoutEffect, useRef, type RefObject } from "react";

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

interface OpenOverlay {
  close: RefObject<() => void>;
  layer: number[];
  box: HTMLElement | null;
}

// The open overlays, in the order they opened. Escape closes the innermost one
// wherever the focus is: a click on an overlay's text or backdrop leaves the
// focus on the body, and Escape must not then close the view beneath with it.
const open: OpenOverlay[] = [];

// What asked for the keyboard beneath an open overlay (the chat, once the view
// over it closed): it takes the keyboard when the last overlay closes.
let owed: (() => void) | null = null;

/** The z-indexes that place the box, outermost first: how high it is drawn. */
function layerOf(box: HTMLElement | null): number[] {
  const layer: number[] = [];
  for (let el = box; el; el = el.parentElement) {
    const z = Number.parseInt(getComputedStyle(el).zIndex, 10);
    if (!Number.isNaN(z)) layer.unshift(z);
  }
  return layer;
}

function above(a: number[], b: number[]): boolean {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d > 0;
  }
  return false;
}

/** The overlay drawn on top: one that opened later but lies beneath (a notice under the vault box) waits its turn. */
function innermost(): OpenOverlay | undefined {
  let top: OpenOverlay | undefined;
  for (const o of open) if (!top || !above(top.layer, o.layer)) top = o;
  return top;
}

/** Its first control (one marked to take the focus first), else the box itself. */
function focusInside(box: HTMLElement | null): void {
  const first = box?.querySelector<HTMLElement>("[data-autofocus]") ?? box?.querySelector<HTMLElement>(FOCUSABLE);
  (first ?? box)?.focus();
}

/** Where the focus goes once an overlay has closed: never beneath one still open. */
function focusAfterClose(opener: HTMLElement | null): void {
  const top = innermost();
  const back = opener && document.contains(opener) ? opener : null;
  if (!top?.box) {
    const take = owed;
    owed = null;
    // What lay beneath changed meanwhile: the opener may be a sidebar button, or gone.
    if (take) take();
    else back?.focus();
    return;
  }
  // One that closed beneath another leaves the focus where the user is typing.
  if (top.box.contains(document.activeElement)) return;
  if (back && top.box.contains(back)) back.focus();
  else focusInside(top.box);
}

function closeInnermost(e: KeyboardEvent): void {
  const top = innermost();
  if (!top || e.key !== "Escape" || e.isComposing || e.defaultPrevented) return;
  // Neither the view's handlers nor the window's own Escape see it.
  e.preventDefault();
  e.stopPropagation();
  top.close.current();
}

/** Gives the keyboard to `take` once the last open overlay has closed (the latest ask wins). */
export function focusAfterOverlays(take: () => void): void {
  if (open.length === 0) take();
  else owed = take;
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
    const overlay = { close, layer: layerOf(box), box };
    open.push(overlay);
    // One that opens beneath another leaves the focus where the user is typing.
    if (innermost() === overlay) focusInside(box);
    if (open.length === 1) document.addEventListener("keydown", closeInnermost);
    box?.addEventListener("keydown", closeInnermost);
    return () => {
      box?.removeEventListener("keydown", closeInnermost);
      open.splice(open.indexOf(overlay), 1);
      if (open.length === 0) document.removeEventListener("keydown", closeInnermost);
      focusAfterClose(opener);
    };
  }, [ref]);
}
