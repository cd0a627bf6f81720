// Keyboard and focus for overlays (dialogs above a view). An overlay is
// modal: while one is open the page beneath it is inert (no focus, no keys,
// no clicks), Tab and Shift+Tab cycle through the controls of the one on
// top, and Escape closes that one. Its first control takes the focus when it
// opens; when it closes the focus goes back to where it was (into the overlay
// still drawn on top, when one is), and once the last has closed, to the
// keyboard's home (the chat's input) when nothing else can take it.

import { useLayoutEffect, useRef, type RefObject } from "react";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [contenteditable]:not([contenteditable="false"]), [tabindex]:not([tabindex="-1"])';

interface OpenOverlay {
  close: RefObject<() => void>;
  layer: number[];
  box: HTMLElement | null;
  /** Whether it holds the page beneath (an inline confirmation does not). */
  modal: boolean;
}

// The open overlays, in the order they opened. Escape closes the innermost one
// wherever the focus is: a click on an overlay's text or backdrop leaves the
// focus on the body, and Escape must not then close the view beneath with it.
const open: OpenOverlay[] = [];

// What asked for the keyboard beneath an open overlay (the chat, once the view
// over it closed): it takes the keyboard when the last overlay closes.
let owed: (() => void) | null = null;

// Where the keyboard goes once the last overlay has closed and nothing else
// took it (the chat's input, or what stands for it).
let home: (() => void) | null = null;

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
function innermost(overlays: OpenOverlay[] = open): OpenOverlay | undefined {
  let top: OpenOverlay | undefined;
  for (const o of overlays) if (!top || !above(top.layer, o.layer)) top = o;
  return top;
}

/** The modal overlay on top: the one that holds the keyboard. */
function holder(): HTMLElement | null {
  return innermost(open.filter((o) => o.modal && o.box))?.box ?? null;
}

/** What is marked to take the focus first (the box itself, or one of its controls), else its first control, else the box. */
function focusInside(box: HTMLElement | null): void {
  const marked = box?.matches("[data-autofocus]") ? box : box?.querySelector<HTMLElement>("[data-autofocus]");
  const first = marked ?? tabStops(box)[0];
  (first ?? box)?.focus();
}

/** The controls of `box` that Tab stops at, in the document's order. */
function tabStops(box: HTMLElement | null): HTMLElement[] {
  if (!box) return [];
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => {
    if (el.tabIndex < 0 || el.closest("[inert]") || el.getClientRects().length === 0) return false;
    if (getComputedStyle(el).visibility === "hidden") return false;
    // A group of radio buttons is one stop: its checked one, else its first.
    if (el instanceof HTMLInputElement && el.type === "radio" && el.name && !el.checked) {
      const group = [...box.querySelectorAll<HTMLInputElement>(`input[type="radio"]`)].filter((r) => r.name === el.name);
      return !group.some((r) => r.checked) && group[0] === el;
    }
    return true;
  });
}

// ---- The page beneath the overlay on top is inert ----

// What this module made inert (never what was so already).
const sealed = new Set<Element>();
let watcher: MutationObserver | null = null;

/** Makes inert everything beside the path from `box` up to the body: all that the overlay lies over. */
function sealAround(box: HTMLElement): void {
  for (let node: Element = box; node.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      sealed.add(sibling);
    }
  }
}

/**
 * WebKit types at the document's caret even while the focus is elsewhere: a
 * text field that a script blurred keeps its caret, and an inert one too. A
 * caret beneath the overlay goes, so no key of the overlay's lands there.
 */
function dropCaretBeneath(box: HTMLElement): void {
  const selection = document.getSelection();
  if (selection && selection.rangeCount > 0 && !box.contains(selection.anchorNode)) selection.removeAllRanges();
}

/** Seals the page beneath the modal overlay on top (none: nothing), after every open and close. */
function reseal(): void {
  for (const el of sealed) el.removeAttribute("inert");
  sealed.clear();
  const box = holder();
  if (!box) {
    watcher?.disconnect();
    watcher = null;
    return;
  }
  sealAround(box);
  dropCaretBeneath(box);
  if (!watcher) {
    // What the page draws meanwhile (a view, the chat's input, a message) lies beneath too.
    watcher = new MutationObserver(() => {
      const top = holder();
      if (top) sealAround(top);
    });
    watcher.observe(document.body, { childList: true, subtree: true });
  }
}

/** Tab, or Shift+Tab: WebKitGTK names the latter (GTK's ISO_Left_Tab) "Unidentified", on the Tab key. */
function isTab(e: KeyboardEvent): boolean {
  return e.key === "Tab" || (e.key === "Unidentified" && e.code === "Tab");
}

/** Keys are the overlay's on top: Tab and Shift+Tab go round its controls, never out of it. */
function holdKeys(e: KeyboardEvent): void {
  const box = holder();
  if (!box) return;
  // A caret placed beneath since (by a script) takes no key either.
  dropCaretBeneath(box);
  if (!isTab(e) || e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return;
  e.preventDefault();
  const stops = tabStops(box);
  if (stops.length === 0) return box.focus();
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const next = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) : (at + (e.shiftKey ? stops.length - 1 : 1)) % stops.length;
  stops[next].focus();
}

/** Whatever beneath takes the focus all the same (a script's focus() before the seal reached it) gives it back. */
function keepInside(e: FocusEvent): void {
  const box = holder();
  if (!box || !(e.target instanceof Node) || box.contains(e.target)) return;
  const from = e.relatedTarget instanceof HTMLElement && box.contains(e.relatedTarget) ? e.relatedTarget : null;
  if (from) from.focus();
  else focusInside(box);
}

/** Where the focus goes once an overlay has closed: never beneath one still open. */
function focusAfterClose(opener: HTMLElement | null): void {
  const top = innermost();
  const back = opener && opener !== document.body && document.contains(opener) ? opener : null;
  if (!top?.box) {
    const take = owed;
    owed = null;
    // What lay beneath changed meanwhile: the opener may be a sidebar button, or gone.
    if (take) return take();
    back?.focus();
    // Nothing that can take the keyboard opened it (the notice at start): the keyboard goes home.
    if (!back || document.activeElement !== back) home?.();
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

/** Names where the keyboard goes once the last overlay has closed, when nothing else takes it. */
export function setKeyboardHome(take: () => void): void {
  home = take;
}

/**
 * Makes the element of `ref` an overlay: modal unless `modal` is false (an
 * inline confirmation, which only takes Escape first).
 */
export function useDialog(ref: RefObject<HTMLElement | null>, onClose: () => void, { modal = true } = {}): void {
  const close = useRef(onClose);
  useLayoutEffect(() => {
    close.current = onClose;
  });

  // Before the first paint, so a key pressed as the overlay shows is its own.
  useLayoutEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    const box = ref.current;
    const overlay = { close, layer: layerOf(box), box, modal };
    open.push(overlay);
    reseal();
    // One that opens beneath another leaves the focus where the user is typing.
    if (innermost() === overlay) focusInside(box);
    if (open.length === 1) {
      document.addEventListener("keydown", closeInnermost);
      document.addEventListener("keydown", holdKeys);
      document.addEventListener("focusin", keepInside);
    }
    box?.addEventListener("keydown", closeInnermost);
    return () => {
      box?.removeEventListener("keydown", closeInnermost);
      open.splice(open.indexOf(overlay), 1);
      if (open.length === 0) {
        document.removeEventListener("keydown", closeInnermost);
        document.removeEventListener("keydown", holdKeys);
        document.removeEventListener("focusin", keepInside);
      }
      reseal();
      focusAfterClose(opener);
    };
  }, [ref, modal]);
}
