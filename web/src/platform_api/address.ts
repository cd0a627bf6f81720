// Platform addresses: the page knows the platform by one WebSocket address;
// every HTTP address is derived from it.

import { DEFAULT_SERVER_URL, PLATFORM_HOST, RETIRED_SERVERS } from "./deployment";

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/**
 * The HTTP base address of a platform WebSocket address: ws becomes http, wss
 * becomes https, a trailing "/ws" (or "/ws/") leaves the path; no trailing
 * slash, so that paths can be appended. Null for anything but a ws or wss URL.
 */
export function httpBase(serverUrl: string): string | null {
  const url = parseUrl(serverUrl.trim());
  if (!url) return null;
  let scheme: string;
  if (url.protocol === "ws:") scheme = "http:";
  else if (url.protocol === "wss:") scheme = "https:";
  else return null;
  let path = url.pathname.replace(/\/ws\/?$/, "");
  path = path.replace(/\/+$/, "");
  return `${scheme}//${url.host}${path}`;
}

/** A usable platform WebSocket address (ws or wss with a host), or null. */
export function checkServerUrl(text: unknown): string | null {
  if (typeof text !== "string") return null;
  const url = parseUrl(text.trim());
  if (!url || (url.protocol !== "ws:" && url.protocol !== "wss:") || !url.hostname) return null;
  return text.trim();
}

declare global {
  // Set by the program before the page's scripts run (or by a test harness).
  var __QUORVIK_PLATFORM_URL__: string | undefined;
}

/** The server address the program was started with, when it gave a usable one. */
export function configuredServerUrl(): string | null {
  return checkServerUrl(globalThis.__QUORVIK_PLATFORM_URL__);
}

/** The default of the setting `serverUrl`: the program's address, else the platform's. */
export function defaultServerUrl(): string {
  return configuredServerUrl() ?? DEFAULT_SERVER_URL;
}

/**
 * Rewrites a retired platform address to the current server, comparing the
 * host (and port) exactly; any other address comes back unchanged.
 */
export function replaceRetiredServer(serverUrl: string): string {
  const url = parseUrl(serverUrl);
  if (!url) return serverUrl;
  for (const retired of RETIRED_SERVERS) {
    if (url.hostname !== retired.host) continue;
    if (retired.port !== undefined && url.port !== retired.port) continue;
    url.hostname = PLATFORM_HOST;
    if (retired.newPort !== undefined) url.port = retired.newPort;
    return url.toString();
  }
  return serverUrl;
}
