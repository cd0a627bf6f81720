// Values of the deployment the page talks to. The program may hand the page
// another server address (the environment variable QUORVIK_PLATFORM_URL).

/** The platform server's host name. */
export const PLATFORM_HOST = "platform.zalto.chat";

/** The platform server's WebSocket address, the default of the setting `serverUrl`. */
export const DEFAULT_SERVER_URL = `ws://${PLATFORM_HOST}:3100/ws`;

/** Where the page asks the platform's server list first (secure WebSocket). */
export const SECURE_SERVER_URL = `wss://${PLATFORM_HOST}/ws`;

/**
 * The maker's trading-analysis service, shown in a frame. The program lets
 * frames load from this origin and the platform's only.
 */
export const TRADING_URL = "https://trade.zalto.chat/";

/** The maker's website: legal pages live under "/{zh|en}/...". */
export const WEBSITE_URL = "https://www.zalto.chat";

/**
 * Server addresses of earlier releases that stored settings may still hold:
 * each host (and, when given, port) is rewritten to the current server.
 */
export const RETIRED_SERVERS: ReadonlyArray<{ host: string; port?: string; newPort?: string }> = [
  { host: "203.0.113.10" },
  { host: "203.0.113.11" },
  { host: "203.0.113.12" },
  { host: "198.51.100.20", port: "3200", newPort: "3100" },
];

/** The running program's version (the same file the native build reads). */
export const APP_VERSION: string = __APP_VERSION__;
