// A page of older messages comes in all at once, while the reader is
// scrolling up: drawing its 50 rows (their Markdown, their elements) in one
// frame stalls the scroll for a quarter of a second in the window. They are
// drawn a few a frame instead, those next to the rows on screen first, so
// what the reader meets next is there soonest.

import { useEffect, useState } from "react";

/** Rows drawn a frame: a question and its answer. Five at a time made most such frames slow in the window. */
const STEP = 2;

/**
 * Where the drawn messages start in `ids`: 0 once all are drawn. Messages
 * that came in above the oldest one drawn are added a few a frame; any
 * other change (a conversation opened, cleared or cut back) is drawn at once.
 */
export function useOlderByFrame(ids: readonly string[]): number {
  const [oldest, setOldest] = useState<string | null>(null);
  const from = oldest === null ? 0 : Math.max(0, ids.indexOf(oldest));
  const first = ids[from] ?? null;
  if (first !== oldest) setOldest(first);
  const next = from > 0 ? ids[Math.max(0, from - STEP)] : null;
  useEffect(() => {
    if (next === null) return;
    const frame = requestAnimationFrame(() => setOldest(next));
    return () => cancelAnimationFrame(frame);
  }, [next]);
  return from;
}
