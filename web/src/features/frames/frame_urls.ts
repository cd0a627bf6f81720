// Where the shell's two frames point. The trading analysis reads the login
// from its address, so that address stays on the one fixed origin of the
// service (never one from the settings or a server's answer), its frame sends
// no referrer, and the page never logs it.

import { httpBase } from "../../platform_api/address";
import { TRADING_URL } from "../../platform_api/deployment";

/** The customer-service page of the platform, or null without a usable server address. */
export function customerServiceUrl(serverUrl: string): string | null {
  const base = httpBase(serverUrl);
  return base ? `${base}/cs` : null;
}

/** The trading analysis, embedded, logged in with `authToken`, talking to `serverUrl`. */
export function tradingAnalysisUrl(serverUrl: string, authToken: string, tradingUrl: string = TRADING_URL): string {
  const url = new URL(tradingUrl);
  url.searchParams.set("embedded", "true");
  url.searchParams.set("token", authToken);
  url.searchParams.set("wsUrl", serverUrl);
  return url.toString();
}
