// Splits a reply that is still streaming into Markdown blocks, so that only
// the last one (the one still growing) is parsed again for each new piece.
// A block ends at a blank line outside a fenced code block; the pieces always
// join back to the text.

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
