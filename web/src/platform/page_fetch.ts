// Calls that the page makes with its own network access (personalization,
// complaints) instead of the native `http_fetch`. The window's origin rules
// may refuse them (a platform that does not answer the app's origin with CORS
// headers): the request is then carried by `http_fetch`, which has no such
// rules. These requests carry an Authorization header, so the browser asks
// the platform first (a preflight): a refusal means the request itself was
// never sent, and carrying it again sends it once.

import { nativeFetchText, type FetchText } from "./client";

export interface PageFetchOptions {
  fetchImpl?: typeof fetch;
  /** Where a refused request goes instead (the native `http_fetch`). */
  fallback?: FetchText;
}

/** A `FetchText` over the page's own fetch, falling back to `http_fetch`. */
export function pageFetchText(options: PageFetchOptions = {}): FetchText {
  return async ({ url, method, body, authToken }) => {
    const fetchImpl = options.fetchImpl ?? globalThis.fetch.bind(globalThis);
    const fallback = options.fallback ?? nativeFetchText;
    const headers: Record<string, string> = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (authToken) headers.Authorization = `Bearer ${authToken}`;
    let response: Response;
    try {
      response = await fetchImpl(url, { method, headers, body });
    } catch (error) {
      // fetch rejects with a TypeError when the request could not be made at
      // all, which is what an origin refusal looks like from inside the page.
      if (!(error instanceof TypeError)) throw error;
      const request: Parameters<FetchText>[0] = { url, method };
      if (body !== undefined) request.body = body;
      if (authToken) request.authToken = authToken;
      return fallback(request);
    }
    return response.text();
  };
}
