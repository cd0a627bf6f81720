// The keyboard goes back to the chat when something that lay over it closes
// (a view, the context menu, the image preview): typing then lands in the
// chat's input (or on the today screen standing in for it), never on a
// sidebar button nobody looks at.

import { focusAfterOverlays, setKeyboardHome } from "../../ui/dialog";

type Taker = () => void;

const takers = new Set<Taker>();

function takeAll(): void {
  for (const take of takers) take();
}

// The last overlay closed and nothing that opened it can take the keyboard (a
// notice shown at start): the chat takes it.
setKeyboardHome(takeAll);

/** Asks whatever stands for the chat now to take the keyboard (not from an open overlay). */
export function focusChat(): void {
  // What is typed into an overlay (the vault's password) never lands in the
  // chat beneath it: the chat gets the keyboard once the overlays have closed.
  focusAfterOverlays(takeAll);
}

/** Registers a taker; answers its removal. */
export function onFocusChat(take: Taker): () => void {
  takers.add(take);
  return () => {
    takers.delete(take);
  };
}

/** Once the closing click or key has settled: the chat takes the keyboard unless something else has it. */
export function focusChatIfFree(): void {
  requestAnimationFrame(() => {
    const active = document.activeElement;
    if (!active || active === document.body) focusChat();
  });
}
