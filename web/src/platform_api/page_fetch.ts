// Calls that the page makes with its own network access (personalization,
// complaints) instead of the native `http_fetch`. The window's origin rules
// may refuse them (a platform that does not answer the app's origin with CORS
// headers): the request is then carried by `http_fetch`, which has no such
// rules. These requests carry an Authorization header, so the browser asks
// the platform first (a preflight), and a refusal there means the request
// itself was never sent. But the page sees the same error when the request
// did arrive and only its answer was refused, or the connection broke after
// sending: carrying a read or a PUT again is harmless, a POST would do its
// work twice (a complaint filed twice). So before a POST the page asks,
// without a body, whether its origin is let in; only a refusal there sends
// the POST through `http_fetch`, and a POST that fails after that is never
// sent again.

import { nativeFetchText, type FetchText } from "./client";

export interface PageFetchOptions {
  fetchImpl?: typeof fetch;
  /** Where a refused request goes instead (the native `http_fetch`). */
  fallback?: FetchText;
}

/** Whether the browser lets the page's origin make a request with these headers (any answer will do). */
async function originLetIn(fetchImpl: typeof fetch, url: string, headers: Record<string, string>): Promise<boolean> {
  try {
    const answer = await fetchImpl(url, { method: "GET", headers });
    void answer.body?.cancel().catch(() => {});
    return true;
  } catch (error) {
    // fetch rejects with a TypeError when the request could not be made at
    // all, which is what an origin refusal looks like from inside the page.
    if (error instanceof TypeError) return false;
    throw error;
  }
}

/** A `FetchText` over the page's own fetch, falling back to `http_fetch`. */
export function pageFetchText(options: PageFetchOptions = {}): FetchText {
  return async ({ url, method, body, authToken }) => {
    const fetchImpl = options.fetchImpl ?? globalThis.fetch.bind(globalThis);
    const fallback = options.fallback ?? nativeFetchText;
    const headers: Record<string, string> = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (authToken) headers.Authorization = `Bearer ${authToken}`;
    const carried = () => {
      const request: Parameters<FetchText>[0] = { url, method };
      if (body !== undefined) request.body = body;
      if (authToken) request.authToken = authToken;
      return fallback(request);
    };
    if (method === "POST") {
      if (!(await originLetIn(fetchImpl, url, headers))) return carried();
      // Sent once: a failure from here on may have reached the platform.
      const response = await fetchImpl(url, { method, headers, body });
      return response.text();
    }
    let response: Response;
    try {
      response = await fetchImpl(url, { method, headers, body });
    } catch (error) {
      if (!(error instanceof TypeError)) throw error;
      return carried();
    }
    return response.text();
  };
}
