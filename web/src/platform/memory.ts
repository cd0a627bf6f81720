// The platform's memory extraction: messages cut from a long conversation are
// handed to the platform, from the page's own network access.

import { httpBase } from "./address";
import { PLATFORM_TIMEOUT_MS } from "./client";

export interface ExtractRequest {
  serverUrl: string;
  token: string;
  messages: Array<{ role: string; content: string }>;
  fetchImpl?: typeof fetch;
  timeoutMs?: number;
}

/** True when the platform took the messages (a 2xx answer); never throws. */
export async function extractMemory(request: ExtractRequest): Promise<boolean> {
  const base = httpBase(request.serverUrl);
  if (base === null) return false;
  const fetchImpl = request.fetchImpl ?? globalThis.fetch.bind(globalThis);
  try {
    const answer = await fetchImpl(base + "/memory/extract", {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Authorization: `Bearer ${request.token}`,
      },
      body: JSON.stringify({ messages: request.messages }),
      signal: AbortSignal.timeout(request.timeoutMs ?? PLATFORM_TIMEOUT_MS),
    });
    return answer.ok;
  } catch {
    return false;
  }
}
