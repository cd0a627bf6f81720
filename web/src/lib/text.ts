// Cutting texts for titles and notifications by what a reader counts as a
// character, so that an emoji or a CJK extension character is never split
// into half a surrogate pair.

type Segmenter = { segment(text: string): Iterable<{ segment: string }> };

let segmenter: Segmenter | null | undefined;

function graphemes(): Segmenter | null {
  if (segmenter === undefined) {
    const Intl_ = globalThis.Intl as unknown as { Segmenter?: new (l?: string, o?: object) => Segmenter };
    segmenter = Intl_.Segmenter ? new Intl_.Segmenter(undefined, { granularity: "grapheme" }) : null;
  }
  return segmenter;
}

/** The first `count` characters of `text` (grapheme clusters where the engine knows them, else code points). */
export function firstChars(text: string, count: number): string {
  if (count <= 0) return "";
  // Fewer UTF-16 units than asked: nothing to cut.
  if (text.length <= count) return text;
  let out = "";
  let taken = 0;
  const split = graphemes();
  // Both walk lazily: a megabyte of text costs only what is taken.
  const pieces: Iterable<string> = split
    ? (function* () {
        for (const s of split.segment(text)) yield s.segment;
      })()
    : text;
  for (const piece of pieces) {
    if (taken === count) break;
    out += piece;
    taken += 1;
  }
  return out;
}
