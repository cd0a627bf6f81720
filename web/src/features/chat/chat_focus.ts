// The keyboard goes back to the chat when something that lay over it closes
// (a view, the context menu, the image preview): typing then lands in the
// chat's input (or on the today screen standing in for it), never on a
// sidebar button nobody looks at.

type Taker = () => void;

const takers = new Set<Taker>();

/** Asks whatever stands for the chat now to take the keyboard. */
export function focusChat(): void {
  for (const take of takers) take();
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
