// Where the shell's two frames point, and how the trading analysis gets the
// login: the token never travels in an address (addresses end up in histories,
// logs and the Referer of every request the framed page makes); it is posted
// to the frame, to its one fixed origin only.

import { httpBase } from "../../platform/address";
import { TRADING_URL } from "../../platform/deployment";

/** The customer-service page of the platform, or null without a usable server address. */
export function customerServiceUrl(serverUrl: string): string | null {
  const base = httpBase(serverUrl);
  return base ? `${base}/cs` : null;
}

/** The trading analysis, embedded, with the server it should talk to. */
export function tradingAnalysisUrl(serverUrl: string, tradingUrl: string = TRADING_URL): string {
  const url = new URL(tradingUrl);
  url.searchParams.set("embedded", "true");
  url.searchParams.set("wsUrl", serverUrl);
  return url.toString();
}

export function tradingAnalysisOrigin(tradingUrl: string = TRADING_URL): string {
  return new URL(tradingUrl).origin;
}

/** What the trading analysis is sent once it has loaded, and again whenever it asks. */
export interface TradingAuthMessage {
  type: "quorvik:auth";
  token: string;
  wsUrl: string;
}

/** A message the trading analysis sends to ask for the login again. */
export function isAuthRequest(data: unknown): boolean {
  return typeof data === "object" && data !== null && (data as { type?: unknown }).type === "quorvik:auth-request";
}
