// Bounds on what one reply's Markdown may turn into. A reply is outside
// input: a list nested a thousand deep (two characters a level) overflows the
// stack of the converters after the parser, and a table with a wide header
// and a long body expands to a cell for every column of every row (hundreds
// of thousands from a few kilobytes). Past either bound the part is shown as
// its own source text, so the rest of the reply still renders.

/** The syntax tree as the parser makes it (mdast), with source positions. */
export interface MdNode {
  type: string;
  children?: MdNode[];
  value?: string;
  align?: unknown[] | null;
  position?: { start: { offset?: number }; end: { offset?: number } };
  data?: Record<string, unknown>;
}

/** Block containers (quotes, list items) one line may open; the markers past them are text. */
export const MAX_LINE_NESTING = 20;

const THEMATIC_BREAK = /^([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const FENCE = /^(`{3,}|~{3,})/;

/**
 * The marker of a block container at `at` in `line`: its length including
 * the blank after it, and where a backslash makes it text; null for none.
 */
function containerAt(line: string, at: number): { length: number; escapeAt: number } | null {
  const c = line[at];
  const blank = (i: number) => i >= line.length || line[i] === " " || line[i] === "\t";
  if (c === ">") return { length: line[at + 1] === " " || line[at + 1] === "\t" ? 2 : 1, escapeAt: at };
  if ((c === "-" || c === "+" || c === "*") && blank(at + 1)) return { length: Math.min(2, line.length - at), escapeAt: at };
  let end = at;
  while (end < line.length && end - at < 9 && line[end] >= "0" && line[end] <= "9") end++;
  if (end > at && (line[end] === "." || line[end] === ")") && blank(end + 1)) {
    return { length: Math.min(end + 2, line.length) - at, escapeAt: end };
  }
  return null;
}

/** The columns of a table's delimiter row ("|---|:-:|"), or 0 when `rest` is none. */
export function delimiterColumns(rest: string): number {
  const row = rest.trim();
  if (!row.includes("|") || !row.includes("-")) return 0;
  const inner = row.replace(/^\|/, "").replace(/\|$/, "");
  let columns = 0;
  for (const cell of inner.split("|")) {
    if (!/^[ \t]*:?-+:?[ \t]*$/.test(cell)) return 0;
    columns++;
  }
  return columns;
}

/** Where a line's block containers end, and where the first one past `max` begins (-1: none). */
function containersOf(line: string, max: number): { end: number; pastMax: number } {
  let at = 0;
  let opened = 0;
  for (;;) {
    let spaces = 0;
    while (spaces < 3 && line[at + spaces] === " ") spaces++;
    const marker = containerAt(line, at + spaces);
    if (!marker) return { end: at, pastMax: -1 };
    if (opened === max) {
      // A line of dashes or stars from here is a rule, not more lists.
      return { end: at + spaces, pastMax: THEMATIC_BREAK.test(line.slice(at + spaces)) ? -1 : marker.escapeAt };
    }
    opened++;
    at += spaces + marker.length;
  }
}

/**
 * The text with the parts that would expand past the bounds turned to text
 * before it is parsed: each line opens at most `maxNesting` block containers
 * (the next marker is escaped, so the rest of the line reads as text), and a
 * table of more than `maxCells` cells loses its delimiter row (its lines read
 * as text). The parser's time grows far faster than the text for both: a
 * thousand nested list items in two thousand characters take it seconds.
 */
export function boundSource(text: string, maxNesting: number = MAX_LINE_NESTING, maxCells: number = MAX_TABLE_CELLS): string {
  if (text.length <= maxNesting && !text.includes("|")) return text;
  const lines = text.split("\n");
  let changed = false;
  const escape = (n: number, at: number) => {
    lines[n] = lines[n].slice(0, at) + "\\" + lines[n].slice(at);
    changed = true;
  };
  // For each line, the next blank one (a table's body ends there).
  const nextBlank = new Array<number>(lines.length + 1);
  nextBlank[lines.length] = lines.length;
  for (let n = lines.length - 1; n >= 0; n--) nextBlank[n] = /^[>\s]*$/.test(lines[n]) ? n : nextBlank[n + 1];
  // The fence of the code block the line is in: its lines are code, never markers.
  let fence: string | null = null;
  for (let n = 0; n < lines.length; n++) {
    const line = lines[n];
    if (fence !== null) {
      const run = FENCE.exec(line.trimStart())?.[1];
      if (run && run[0] === fence[0] && run.length >= fence.length && line.trim() === run) fence = null;
      continue;
    }
    const { end, pastMax } = containersOf(line, maxNesting);
    if (pastMax >= 0) {
      escape(n, pastMax);
      continue;
    }
    const rest = line.slice(end);
    const run = FENCE.exec(rest.trimStart())?.[1];
    if (run) {
      fence = run;
      continue;
    }
    const columns = n > 0 ? delimiterColumns(rest) : 0;
    if (columns === 0) continue;
    // The header line above, and the body down to the next blank line.
    const rows = nextBlank[n + 1] - n;
    if (columns * rows > maxCells) escape(n, end + rest.search(/\S/));
  }
  return changed ? lines.join("\n") : text;
}

/** Levels of the tree rendered as Markdown; the parts below them show as text. */
export const MAX_MARKDOWN_DEPTH = 48;
/** Cells one table may expand to (rows times columns). */
export const MAX_TABLE_CELLS = 10_000;

// Nodes whose children are phrasing content: a part cut below them is text in a line.
const PHRASING_PARENTS = new Set([
  "paragraph",
  "heading",
  "emphasis",
  "strong",
  "delete",
  "link",
  "linkReference",
  "tableCell",
]);

/** The cells a table expands to: every row gets as many cells as the widest row or the header's alignment. */
export function tableCells(table: MdNode): number {
  const rows = table.children ?? [];
  let columns = Array.isArray(table.align) ? table.align.length : 0;
  for (const row of rows) columns = Math.max(columns, row.children?.length ?? 0);
  return rows.length * columns;
}

/** The text of a subtree without recursion (for a node that has no source position). */
function plainText(node: MdNode): string {
  let out = "";
  const stack = [node];
  while (stack.length > 0) {
    const next = stack.pop()!;
    if (typeof next.value === "string") out += next.value;
    if (next.children) for (let i = next.children.length - 1; i >= 0; i--) stack.push(next.children[i]);
  }
  return out;
}

function sourceOf(node: MdNode, source: string): string {
  const start = node.position?.start.offset;
  const end = node.position?.end.offset;
  return typeof start === "number" && typeof end === "number" ? source.slice(start, end) : plainText(node);
}

/** A part shown as its source: text in a line, or a block of pre-wrapped text. */
function asText(node: MdNode, source: string, phrasing: boolean): MdNode {
  const value = sourceOf(node, source);
  if (phrasing) return { type: "text", value, position: node.position };
  return {
    type: "markdownSource",
    value,
    position: node.position,
    data: {
      hName: "div",
      hProperties: { className: ["markdown-source"], style: "white-space: pre-wrap; overflow-wrap: anywhere" },
      hChildren: [{ type: "text", value }],
    },
  };
}

/**
 * Replaces, in place, every part of `tree` that is nested deeper than
 * `maxDepth` levels or is a table of more than `maxCells` cells by its source
 * text. Walks without recursion, so no depth can overflow it.
 */
export function boundMarkdown(
  tree: MdNode,
  source: string,
  maxDepth: number = MAX_MARKDOWN_DEPTH,
  maxCells: number = MAX_TABLE_CELLS,
): void {
  const stack: Array<{ node: MdNode; depth: number }> = [{ node: tree, depth: 0 }];
  while (stack.length > 0) {
    const { node, depth } = stack.pop()!;
    const children = node.children;
    if (!children) continue;
    const phrasing = PHRASING_PARENTS.has(node.type);
    for (let i = 0; i < children.length; i++) {
      const child = children[i];
      if (!child.children) continue;
      const tooDeep = depth + 1 >= maxDepth;
      if (tooDeep || (child.type === "table" && tableCells(child) > maxCells)) {
        children[i] = asText(child, source, phrasing);
      } else {
        stack.push({ node: child, depth: depth + 1 });
      }
    }
  }
}

/** The bounds as a remark plugin: it runs on the parsed tree, before it is converted. */
export function remarkBounds() {
  return (tree: MdNode, file: { value?: unknown }) => {
    boundMarkdown(tree, typeof file.value === "string" ? file.value : String(file.value ?? ""));
  };
}
