import { createElement } from "react";
import { renderToString } from "preact-render-to-string";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TradingAnalysisFrame } from "../src/features/frames/ServiceFrames";
import { customerServiceUrl, tradingAnalysisUrl } from "../src/features/frames/frame_urls";
import { TRADING_URL } from "../src/platform_api/deployment";

afterEach(() => vi.restoreAllMocks());

describe("the shell's frames", () => {
  it.each([
    ["wss://platform.zalto.chat/ws", "https://platform.zalto.chat/cs"],
    ["ws://127.0.0.1:3100/ws", "http://127.0.0.1:3100/cs"],
    ["http://platform.zalto.chat/ws", null],
    ["", null],
  ])("customer service of %s is %s", (server, expected) => {
    expect(customerServiceUrl(server)).toBe(expected);
  });

  it.each([
    ["a plain token", "wss://platform.zalto.chat/ws", "tok-123"],
    ["a token and server address with their own query signs", "wss://platform.zalto.chat/ws?a=1&b=2", "t&embedded=false#x y"],
    ["a server address on another host", "wss://evil.example/ws", "tok-9"],
    ["no token (logged out)", "ws://127.0.0.1:3100/ws", ""],
  ])("log the trading analysis in by its address, on its own origin whatever is given: %s", (_name, server, token) => {
    const url = new URL(tradingAnalysisUrl(server, token));
    expect(url.origin).toBe(new URL(TRADING_URL).origin);
    expect(url.protocol).toBe("https:");
    // Each value encoded once, whole: its own signs stay inside it.
    expect([...url.searchParams.entries()]).toEqual([
      ["embedded", "true"],
      ["token", token],
      ["wsUrl", server],
    ]);
  });

  it("shows the trading analysis without a referrer, and logs nothing of its address", () => {
    const logged = ["log", "info", "warn", "error", "debug"].map((level) =>
      vi.spyOn(console, level as "log").mockImplementation(() => {}),
    );
    const frame = createElement(TradingAnalysisFrame, { serverUrl: "wss://platform.zalto.chat/ws", authToken: "secret-tok", onClose: () => {} });
    // React's element type over Preact's renderer (the page's alias).
    const html = renderToString(frame as unknown as Parameters<typeof renderToString>[0]);
    const iframe = /<iframe[^>]*>/.exec(html)![0];
    expect(iframe).toMatch(/referrerpolicy="no-referrer"/i);
    expect(iframe).toMatch(/sandbox="[^"]*"/);
    const src = new URL(/src="([^"]*)"/.exec(iframe)![1].replace(/&amp;/g, "&"));
    expect(src.origin).toBe(new URL(TRADING_URL).origin);
    expect(src.searchParams.get("token")).toBe("secret-tok");
    for (const spy of logged) expect(JSON.stringify(spy.mock.calls)).not.toContain("secret-tok");
  });
});
