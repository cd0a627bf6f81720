import { describe, expect, it } from "vitest";
import { customerServiceUrl, isAuthRequest, tradingAnalysisOrigin, tradingAnalysisUrl } from "../src/features/frames/frame_urls";

describe("the shell's frames", () => {
  it.each([
    ["wss://platform.zalto.chat/ws", "https://platform.zalto.chat/cs"],
    ["ws://127.0.0.1:3100/ws", "http://127.0.0.1:3100/cs"],
    ["http://platform.zalto.chat/ws", null],
    ["", null],
  ])("customer service of %s is %s", (server, expected) => {
    expect(customerServiceUrl(server)).toBe(expected);
  });

  it("give the trading analysis the server address but never the token", () => {
    const url = new URL(tradingAnalysisUrl("wss://platform.zalto.chat/ws?a=1&b=2"));
    expect(url.origin).toBe(tradingAnalysisOrigin());
    expect(url.protocol).toBe("https:");
    expect(url.searchParams.get("embedded")).toBe("true");
    // Encoded once, whole: its own query stays inside the value.
    expect(url.searchParams.get("wsUrl")).toBe("wss://platform.zalto.chat/ws?a=1&b=2");
    expect([...url.searchParams.keys()].sort()).toEqual(["embedded", "wsUrl"]);
  });

  it("answer only the trading analysis' own request for the login", () => {
    expect(isAuthRequest({ type: "quorvik:auth-request" })).toBe(true);
    for (const other of [null, "quorvik:auth-request", { type: "quorvik:auth" }, {}]) expect(isAuthRequest(other)).toBe(false);
  });
});
