// Splits a reply that is still streaming into Markdown blocks, so that only
// the last one (the one still growing) is parsed again for each new piece.
// A block ends at a blank line outside a fenced code block; the pieces always
// join back to the text.
//
// Each parse has a cost of its own whatever its length (the parser's set-up,
// the tree's conversions), as much as a few hundred characters take: short
// blocks are parsed together, so that a reply that comes in a burst is not a
// parse for each of its short paragraphs.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

export function splitBlocks(text: string): string[] {
  const blocks: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let pos = 0;
  let previousBlank = false;
  while (pos < text.length) {
    let eol = text.indexOf("\n", pos);
    if (eol < 0) eol = text.length;
    const line = text.slice(pos, eol);
    const next = eol + 1;
    const open = FENCE.exec(line);
    if (fence === null) {
      if (open) fence = open[1];
      const blank = line.trim() === "";
      // A block ends after the blank lines that follow it.
      if (!blank && previousBlank && pos > start) {
        blocks.push(text.slice(start, pos));
        start = pos;
      }
      previousBlank = blank && !open;
    } else {
      if (open && open[1][0] === fence[0] && open[1].length >= fence.length && line.trim() === open[1]) fence = null;
      previousBlank = false;
    }
    pos = next;
  }
  if (start < text.length || blocks.length === 0) blocks.push(text.slice(start));
  return blocks;
}

/** A part is closed to more blocks once it is this long. */
export const PART_CHARS = 250;

/**
 * Joins the blocks of `splitBlocks` into the parts parsed one at a time:
 * each block goes with the part before it while that part is shorter than
 * `partChars` and the two stay within `limit` (a longer part is shown as
 * its text). Which part a block is in depends only on the blocks before it,
 * so as the text grows only the last part changes (save when the last block
 * grows past `limit` with its part, and moves to a part of its own).
 */
export function joinBlocks(blocks: string[], partChars = PART_CHARS, limit = Infinity): string[] {
  const parts: string[] = [];
  for (const block of blocks) {
    const last = parts.length - 1;
    if (last >= 0 && parts[last].length < partChars && parts[last].length + block.length <= limit) parts[last] += block;
    else parts.push(block);
  }
  return parts;
}
