// Blocks of a reply that arrive many at once (a burst of pieces, or a long
// reply already under way when the chat is shown) would all be parsed in one
// frame, and the reader at the end would wait for the top of the reply before
// seeing its last words. The blocks within a view's worth of the end are
// parsed as they come; those above show as their text and are parsed a slice
// per frame, the nearest to the end first, in the row's own drawing.

/** The end of a reply parsed as soon as it comes: more text than the view holds. */
export const EAGER_TAIL_CHARS = 4000;
/** Characters parsed per frame for the blocks left for later: a few milliseconds of the parser's time. */
export const SLICE_CHARS = 2000;

/**
 * Takes in the blocks that came since the last drawing (`parsed` is one flag
 * per block drawn before): new blocks are parsed at once only within
 * `tailChars` of the end. The block that was last may have grown; it keeps
 * its flag. Whether it left any new block for later.
 */
export function takeNew(parsed: boolean[], blocks: string[], tailChars = EAGER_TAIL_CHARS): boolean {
  let eagerFrom = blocks.length;
  for (let tail = 0; eagerFrom > 0 && tail < tailChars; ) tail += blocks[--eagerFrom].length;
  parsed.length = Math.min(parsed.length, blocks.length);
  const leftFrom = parsed.length;
  for (let i = parsed.length; i < blocks.length; i++) parsed.push(i >= eagerFrom);
  return leftFrom < eagerFrom;
}

/** Marks a slice more of the blocks left for later as parsed, from the end back; whether any are left. */
export function parseSlice(parsed: boolean[], blocks: string[], sliceChars = SLICE_CHARS): boolean {
  let done = 0;
  let left = false;
  for (let i = parsed.length - 1; i >= 0; i--) {
    if (parsed[i]) continue;
    // Always at least one, so that a block larger than a slice still comes.
    if (done > 0 && done + blocks[i].length > sliceChars) {
      left = true;
      break;
    }
    parsed[i] = true;
    done += blocks[i].length;
  }
  return left;
}
