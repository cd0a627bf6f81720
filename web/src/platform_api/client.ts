// Calls of the platform's HTTP API through the native `http_fetch`, which is
// free of the page's cross-origin limits. `http_fetch` answers every status as
// a body and waits as long as the server does: the client adds a time-out and
// reads the platform's error shapes as failures. A change that got no answer in
// time is not a failure: whether the platform made it is unknown.

import { call } from "../native/commands";
import { isRecord } from "../lib/values";
import { httpBase } from "./address";
import { errorMessage } from "../lib/values";

export const PLATFORM_TIMEOUT_MS = 30_000;

/** Why a call failed: the platform said no, or it could not be asked at all. */
export type FailureKind =
  /** The platform answered with an error; `error` is its own text. */
  | "server"
  /** The request could not be sent or answered (no network, refused, DNS). */
  | "network"
  /** No answer within the time-out. */
  | "timeout"
  /** A change got no answer within the time-out: it may or may not have been made. */
  | "unknown"
  /** The answer was not JSON (an HTML error page, a proxy's text). */
  | "format"
  /** The server address is not a ws:// or wss:// address. */
  | "address";

export type PlatformResult<T> =
  | { ok: true; data: T }
  | { ok: false; kind: FailureKind; error: string };

/** Carries one request; the native `http_fetch` in the app, a fake in tests. */
export type FetchText = (request: {
  url: string;
  method: string;
  body?: string;
  authToken?: string;
}) => Promise<string>;

export const nativeFetchText: FetchText = (request) => call("http_fetch", request);

export interface PlatformRequest {
  serverUrl: string;
  method: "GET" | "POST" | "PUT" | "DELETE";
  path: string;
  query?: Record<string, string | number | boolean | undefined>;
  body?: unknown;
  token?: string;
  timeoutMs?: number;
  /**
   * Whether the call changes something on the platform (by default every
   * method but GET): its time-out then leaves the outcome unknown.
   */
  changes?: boolean;
  fetchText?: FetchText;
}

export function platformUrl(
  serverUrl: string,
  path: string,
  query?: PlatformRequest["query"],
): string | null {
  const base = httpBase(serverUrl);
  if (base === null) return null;
  let url = base + path;
  const pairs = Object.entries(query ?? {}).filter(([, v]) => v !== undefined);
  if (pairs.length > 0) {
    url +=
      "?" +
      pairs
        .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`)
        .join("&");
  }
  return url;
}

/**
 * The error a JSON answer carries, if it is one: {"ok": false, "error": ...},
 * {"error": "..."} or {"statusCode": >= 400, "message": ...}.
 */
export function answerError(answer: unknown): string | null {
  if (!isRecord(answer)) return null;
  const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);
  if (answer.ok === false) return text(answer.error) ?? text(answer.message) ?? "";
  if (answer.ok === undefined && answer.error !== undefined && answer.data === undefined) {
    return text(answer.error) ?? (isRecord(answer.error) ? text(answer.error.message) : null) ?? "";
  }
  const status = answer.statusCode ?? answer.status;
  if (typeof status === "number" && status >= 400) return text(answer.message) ?? `HTTP ${status}`;
  return null;
}

/**
 * One call: answers the parsed JSON, or a failure. Never throws. A JSON answer
 * that carries an error shape is a "server" failure with the server's text
 * ("" when it gave none, so the caller may put its own).
 */
export async function platformCall<T = unknown>(request: PlatformRequest): Promise<PlatformResult<T>> {
  const url = platformUrl(request.serverUrl, request.path, request.query);
  if (url === null) {
    return { ok: false, kind: "address", error: request.serverUrl };
  }
  const fetchText = request.fetchText ?? nativeFetchText;
  const timeoutMs = request.timeoutMs ?? PLATFORM_TIMEOUT_MS;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<"timeout">((resolve) => {
    timer = setTimeout(() => resolve("timeout"), timeoutMs);
  });
  let text: string;
  try {
    const args: Parameters<FetchText>[0] = { url, method: request.method };
    if (request.body !== undefined) args.body = JSON.stringify(request.body);
    if (request.token) args.authToken = request.token;
    const answer = await Promise.race([fetchText(args), timeout]);
    if (answer === "timeout") {
      const changes = request.changes ?? request.method !== "GET";
      return changes
        ? { ok: false, kind: "unknown", error: `no answer within ${timeoutMs / 1000} s: whether it was done is unknown` }
        : { ok: false, kind: "timeout", error: `no answer within ${timeoutMs / 1000} s` };
    }
    text = answer;
  } catch (e) {
    return { ok: false, kind: "network", error: errorMessage(e) };
  } finally {
    clearTimeout(timer);
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ok: false, kind: "format", error: describeBody(text) };
  }
  const error = answerError(parsed);
  if (error !== null) return { ok: false, kind: "server", error };
  return { ok: true, data: parsed as T };
}

/** A short, single-line excerpt of a body that is not JSON (for the error text). */
export function describeBody(text: string): string {
  const title = /<title[^>]*>([^<]*)<\/title>/i.exec(text)?.[1];
  const excerpt = (title ?? text).replace(/<[^>]*>/g, " ").replace(/\s+/g, " ").trim();
  if (excerpt === "") return "empty answer";
  return excerpt.length > 80 ? excerpt.slice(0, 79) + "…" : excerpt;
}

export type ActionResult =
  | { ok: true; data: Record<string, unknown> }
  | { ok: false; kind: FailureKind; error: string };

/**
 * A call that changes something on the platform: only an answer with
 * "ok": true is a success. Any other answer is a "server" failure with its
 * `error` ("" when it has none, so the caller may put its own).
 */
export async function platformAction(request: PlatformRequest): Promise<ActionResult> {
  const result = await platformCall(request);
  if (!result.ok) return result;
  const answer = result.data;
  if (isRecord(answer) && answer.ok === true) return { ok: true, data: answer };
  const error = isRecord(answer) && typeof answer.error === "string" ? answer.error : "";
  return { ok: false, kind: "server", error };
}
