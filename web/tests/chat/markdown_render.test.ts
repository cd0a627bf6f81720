import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { CodeBlock } from "../../src/features/chat/CodeBlock";
import { AssistantMarkdown, StreamingMarkdown } from "../../src/features/chat/Markdown";
import {
  boundMarkdown,
  boundSource,
  MAX_LINE_NESTING,
  MAX_MARKDOWN_DEPTH,
  MAX_TABLE_CELLS,
  tableCells,
  type MdNode,
} from "../../src/features/chat/markdown_bounds";

const html = (content: string) =>
  renderToStaticMarkup(createElement(AssistantMarkdown, { content, platformBase: "http://127.0.0.1:3100" }));

describe("the assistant's Markdown", () => {
  it("renders 5,000 characters as Markdown and 5,001 as plain text with the notice", () => {
    const at = "**b**" + "x".repeat(4995);
    expect(html(at)).toContain("<strong>b</strong>");
    expect(html(at + "x")).toContain('class="long-message-tip"');
    expect(html(at + "x")).not.toContain("<strong>");
  });

  it("highlights a code block of 3,000 characters and shows 3,001 plain", () => {
    const code = (n: number) => renderToStaticMarkup(createElement(CodeBlock, { code: "a".repeat(n), language: "js" }));
    expect(code(3000)).toContain("<span style=");
    expect(code(3001)).not.toContain("<span style=");
  });

  it("labels a fenced c++ block c, and keeps inline code inline", () => {
    const out = html("```c++\nint x;\n```\n\nuse `x` here");
    expect(out).toContain('<span class="code-block-lang">c</span>');
    expect(out).toContain("<code>x</code>");
    expect(out.match(/class="code-block"/g)).toHaveLength(1);
  });

  it("shows raw HTML as text and drops unsafe addresses", () => {
    const out = html(
      [
        '<script>alert(1)</script>',
        '<iframe src="https://evil"></iframe>',
        "[js](javascript:alert(1)) [data](data:text/html,x) [web](https://example.com) [mail](mailto:a@b.c)",
        '![local](http://127.0.0.1:8080/x.png) ![lan](http://10.0.0.2/x.png) ![own](http://127.0.0.1:3100/files/a.png)',
      ].join("\n\n"),
    );
    expect(out).not.toMatch(/<script|<iframe/);
    // Shown as text: "<" escaped (">" needs no escaping in text, and renderers differ there).
    expect(out).toMatch(/&lt;script(&gt;|>)alert\(1\)&lt;\/script(&gt;|>)/);
    expect([...out.matchAll(/<a [^>]*href="([^"]*)"/g)].map((m) => m[1])).toEqual(["https://example.com", "mailto:a@b.c"]);
    expect([...out.matchAll(/<img[^>]*src="([^"]*)"/g)].map((m) => m[1])).toEqual(["http://127.0.0.1:3100/files/a.png"]);
  });

  it("renders GitHub's tables, strike-through and task lists", () => {
    const out = html("| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~\n\n- [x] done");
    expect(out).toContain("<table>");
    expect(out).toContain("<del>old</del>");
    expect(out).toContain('type="checkbox"');
  });

  it("streams code with a language or a line break as a block, other code inline", () => {
    const out = renderToStaticMarkup(
      createElement(StreamingMarkdown, { text: "a `b`\n\n```\nx\ny", platformBase: null }),
    );
    expect(out).toContain("<code>b</code>");
    expect(out.match(/class="code-block"/g)).toHaveLength(1);
  });

  it.each([
    ["a short reply", 10, 10],
    // Blocks of 91 characters, 7,280 in all: the last 4,000 and the block that reaches past them.
    ["a long reply come at once", 80, 44],
  ])("parses %s at once from its end back past the view's worth", (_name, count, parsedNow) => {
    const block = (i: number) => `Part ${String(i).padStart(3, "0")} with **bold** words ${"x".repeat(60)}\n\n`;
    const text = Array.from({ length: count }, (_, i) => block(i)).join("");
    const out = renderToStaticMarkup(createElement(StreamingMarkdown, { text, platformBase: null }));
    expect(out.match(/<strong>/g)).toHaveLength(parsedNow);
    // The rest shows as its own text until a later frame parses it; nothing is left out.
    expect(out.match(/with \*\*bold\*\*/g) ?? []).toHaveLength(count - parsedNow);
    expect(out).toContain("Part 000");
    expect(out).toContain(`Part ${String(count - 1).padStart(3, "0")} with <strong>`);
    if (parsedNow < count) expect(out).toContain("Part 000 with **bold**");
  });
});

/** A GitHub table of `columns` columns and `rows` one-cell rows. */
function table(columns: number, rows: number): string {
  return "|" + "a|".repeat(columns) + "\n|" + "-|".repeat(columns) + "\n" + "b\n".repeat(rows);
}

/** A list nested `levels` deep by indentation, one item a line. */
const indentedList = (levels: number) => Array.from({ length: levels }, (_, i) => "  ".repeat(i) + "- item " + i).join("\n");

describe("what one reply may expand to", () => {
  const stream = (text: string) => renderToStaticMarkup(createElement(StreamingMarkdown, { text, platformBase: null }));

  it.each([
    ["a list nested 25 deep on one line", "- ".repeat(25) + "x", "- ".repeat(20) + "\\- - - - - x"],
    ["a quote nested 30 deep", ">".repeat(30) + " q", ">".repeat(20) + "\\" + ">".repeat(10) + " q"],
    ["numbered items nested 22 deep", "1. ".repeat(22) + "n", "1. ".repeat(20) + "1\\. 1. n"],
    ["quotes and items mixed", "> - ".repeat(11) + "m", "> - ".repeat(10) + "\\> - m"],
    ["20 levels (the bound)", "- ".repeat(20) + "x", "- ".repeat(20) + "x"],
    ["a rule of 30 dashes inside 20 items", "- ".repeat(20) + "- ".repeat(29) + "-", "- ".repeat(49) + "-"],
    ["25 levels inside a fence", "```\n" + "- ".repeat(25) + "x\n```", "```\n" + "- ".repeat(25) + "x\n```"],
    ["a table of 101 columns and 100 rows", table(101, 99), table(101, 99).replace("\n|-", "\n\\|-")],
    ["a table of 100 columns and 100 rows", table(100, 99), table(100, 99)],
    ["a long table ended by a blank line", table(2, 10) + "\n" + "c\n".repeat(6000), table(2, 10) + "\n" + "c\n".repeat(6000)],
    ["a setext heading", "Title\n---\n" + "b\n".repeat(20_000), "Title\n---\n" + "b\n".repeat(20_000)],
  ])("the source of %s is bounded before parsing", (_name, text, bounded) => {
    expect(boundSource(text)).toBe(bounded);
  });

  it.each([
    // ">" in text may be written either way.
    ["a list nested 1,100 deep", "- ".repeat(1100) + "x", /- - - - x/],
    ["a quote nested 2,400 deep", ">".repeat(2400) + " deep", /(>|&gt;){4} deep/],
    ["a list of quotes nested 1,200 deep", "- >".repeat(1200) + " y", /(>|&gt;)- (>|&gt;)- (>|&gt;) y/],
    ["a table of 625 columns and 1,248 rows", table(625, 1248), /\|a\|a\|a\|/],
  ])("%s renders, the part past the bound as its own text", (_name, text, kept) => {
    expect(text.length).toBeLessThanOrEqual(5000);
    for (const out of [html(text), stream(text)]) {
      expect(out).toMatch(kept);
      expect(out).not.toContain("<td");
      // No more nested elements than the bound allows.
      expect((out.match(/<(ul|blockquote|li)[ >]/g) ?? []).length).toBeLessThanOrEqual(2 * MAX_LINE_NESTING);
    }
  });

  it("shows the levels of a list nested by indentation past the bound as their source", () => {
    const text = indentedList(60);
    expect(boundSource(text)).toBe(text);
    for (const out of [html(text), stream(text)]) {
      expect(out).toContain('class="markdown-source"');
      expect(out).toContain("- item 59");
      expect((out.match(/<ul>/g) ?? []).length).toBeLessThanOrEqual(MAX_MARKDOWN_DEPTH / 2);
    }
    expect(html(indentedList(10)).match(/<ul>/g)).toHaveLength(10);
  });

  it("shows a parsed table past the bound as its source", () => {
    const source = "x".repeat(40);
    const row = { type: "tableRow", children: [{ type: "tableCell", children: [] }] };
    const tree: MdNode = {
      type: "root",
      children: [
        { type: "table", align: new Array(200).fill(null), children: new Array(51).fill(row), position: { start: { offset: 3 }, end: { offset: 9 } } },
        { type: "table", align: new Array(200).fill(null), children: new Array(50).fill(row) },
      ],
    };
    boundMarkdown(tree, source);
    expect(tree.children!.map((c) => [c.type, c.value])).toEqual([["markdownSource", "xxxxxx"], ["table", undefined]]);
  });

  it.each([
    [{ type: "table", align: [null, null], children: [{ type: "tableRow", children: [{ type: "tableCell" }] }] }, 2],
    [{ type: "table", align: [], children: [{ type: "tableRow", children: [{ type: "tableCell" }, { type: "tableCell" }, { type: "tableCell" }] }, { type: "tableRow", children: [] }] }, 6],
    [{ type: "table", children: [] }, 0],
  ])("counts the cells of %j as %i", (node, cells) => {
    expect(tableCells(node)).toBe(cells);
  });

  it("renders a table at the bound as a table", () => {
    expect(html(table(100, MAX_TABLE_CELLS / 100 - 1))).toContain("<table>");
    expect(html(table(100, MAX_TABLE_CELLS / 100))).not.toContain("<table>");
  });
});

describe("the chat input", () => {
  it("offers no upload without a known platform address", async () => {
    const { ChatInput } = await import("../../src/features/chat/ChatInput");
    const props = {
      onSend: () => true,
      onAttachmentsAdded: () => {},
      onStop: () => {},
      disabled: false,
      streaming: false,
      quotedText: null,
      onClearQuote: () => {},
      pendingAttachments: [],
      onAttachmentsChange: () => {},
      authToken: "secret-token",
    };
    const attach = (platformBase: string | null) =>
      /<button[^>]*class="btn-attach"[^>]*>/.exec(renderToStaticMarkup(createElement(ChatInput, { ...props, platformBase })))![0];
    expect(attach(null)).toContain("disabled");
    expect(attach("http://127.0.0.1:3100")).not.toContain("disabled");
  });
});

describe("the status bar", () => {
  it("shows the waiting phone requests, and what the chat waits for unless an error is shown", async () => {
    const { StatusBar } = await import("../../src/features/chat/StatusBar");
    const { useSettings } = await import("../../src/stores/settings");
    useSettings.setState({ locale: "en" });
    const base = { connected: true, connecting: false, sessionId: null, mode: "openclaw", error: null };
    const bar = (props: Partial<Parameters<typeof StatusBar>[0]>) => renderToStaticMarkup(createElement(StatusBar, { ...base, ...props }));
    expect(bar({ phoneWaiting: 2 })).toContain("Phone requests waiting: 2");
    expect(bar({ phoneWaiting: 0 })).not.toContain("Phone requests waiting");
    expect(bar({ notice: "waiting for the answer" })).toContain('class="status-notice"');
    const both = bar({ notice: "waiting for the answer", error: "Gateway connection closed" });
    expect(both).toContain("Gateway connection closed");
    expect(both).not.toContain("waiting for the answer");
  });
});
