// One part of the page that throws while it is drawn shows its fallback; the
// parts beside it are drawn as ever.
import { createElement, type ReactNode } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { options } from "preact";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { createStore } from "zustand/vanilla";
import { MessageList } from "../../src/features/chat/MessageList";
import type { ChatMessage } from "../../src/stores/chat_session";
import { ErrorBoundary } from "../../src/ui/ErrorBoundary";

// The server renderer honours boundaries only when asked to; the page's renderer always does.
const withBoundaries = options as typeof options & { errorBoundaries?: boolean };
beforeAll(() => {
  withBoundaries.errorBoundaries = true;
});
afterAll(() => {
  delete withBoundaries.errorBoundaries;
});

function Thrower({ text }: { text: string }): ReactNode {
  if (text.startsWith("bad")) throw new RangeError("Maximum call stack size exceeded");
  return createElement("b", null, text);
}

const render = (text: string, resetKey?: unknown) =>
  renderToStaticMarkup(
    createElement(
      "div",
      null,
      createElement(ErrorBoundary, { name: "a part", fallback: createElement("i", null, "plain"), resetKey }, createElement(Thrower, { text })),
      createElement("p", null, "next"),
    ),
  );

describe("error boundaries", () => {
  it.each([
    ["a part that draws", "fine", "<div><b>fine</b><p>next</p></div>"],
    ["a part that throws", "bad one", "<div><i>plain</i><p>next</p></div>"],
  ])("%s", (_name, text, shown) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(render(text, text)).toBe(shown);
    expect(logged.mock.calls.map((c) => c[0])).toEqual(text.startsWith("bad") ? ["[Page] a part could not be shown:"] : []);
    logged.mockRestore();
  });

  it("shows a message whose row throws as its text, and the other rows as ever", () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const at = new Date(2026, 0, 5, 10).getTime();
    const messages: ChatMessage[] = [
      { id: "1", role: "user", content: "first", timestamp: at },
      // A label that cannot be drawn (a stored record of the wrong shape).
      { id: "2", role: "user", content: "the broken one", timestamp: at, isPush: true, source: Symbol("x") as unknown as string },
      { id: "3", role: "user", content: "third", timestamp: at },
    ];
    const out = renderToStaticMarkup(
      createElement(MessageList, { messages, reply: createStore(() => ({ streamingText: null })), activeSkill: null, hasMore: false, platformBase: null }),
    );
    expect([...out.matchAll(/<p[^>]*>([^<]*)<\/p>/g)].map((m) => m[1])).toEqual(["first", "the broken one", "third"]);
    expect(out).not.toContain("message-proactive-label");
    expect(logged).toHaveBeenCalledWith("[Page] a message could not be shown:", expect.any(TypeError));
    logged.mockRestore();
  });
});
