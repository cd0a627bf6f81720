import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { CodeBlock } from "../../src/features/chat/CodeBlock";
import { AssistantMarkdown, StreamingMarkdown } from "../../src/features/chat/Markdown";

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
});

describe("the chat input", () => {
  it("offers no upload without a known platform address", async () => {
    const { ChatInput } = await import("../../src/features/chat/ChatInput");
    const props = {
      onSend: () => {},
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
