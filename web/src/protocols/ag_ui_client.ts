// AgUiClient: the page's own chat client of the local Python agent (or any
// agent serving the AG-UI event stream): one POST per user message, the answer
// read as server-sent events.

import type { ChatCallbacks, LocalAgentChatClient } from "./chat_client";
import { eventData, LineTooLongError, readBodyStart, readLines } from "./sse_reader";
import { errorMessage } from "../lib/values";

export const HEALTH_TIMEOUT_MS = 3000;

type Fetch = typeof globalThis.fetch;

/** A run or message id: the time for order, a random part so two in one millisecond differ. */
export function runScopedId(prefix: string, now: number = Date.now()): string {
  const random = new Uint8Array(4);
  globalThis.crypto.getRandomValues(random);
  return `${prefix}${now}_${Array.from(random, (b) => b.toString(16).padStart(2, "0")).join("")}`;
}

/** The first `count` characters of `text`, never cutting a character in two. */
export function firstChars(text: string, count: number): string {
  return Array.from(text).slice(0, count).join("");
}

export class AgUiClient implements LocalAgentChatClient {
  readonly baseUrl: string;
  private readonly fetchImpl: Fetch;

  constructor(url: string, options: { fetch?: Fetch } = {}) {
    this.baseUrl = url.replace(/\/+$/, "");
    this.fetchImpl = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  }

  async sendChat(
    text: string,
    threadId: string,
    callbacks: ChatCallbacks,
    options: { signal?: AbortSignal } = {},
  ): Promise<void> {
    const { signal } = options;
    let ended = false;
    // Every run ends exactly once, whatever arrives after its ending.
    const end = (report: () => void) => {
      if (ended) return;
      ended = true;
      report();
    };
    let fullText = "";
    const now = Date.now();
    const input = {
      threadId,
      runId: runScopedId("run_", now),
      messages: [{ id: runScopedId("msg_", now), role: "user", content: text }],
      tools: [],
      context: [],
      forwardedProps: {},
    };
    try {
      const response = await this.fetchImpl(`${this.baseUrl}/ag-ui`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(input),
        signal,
      });
      if (!response.ok) {
        const start = await readBodyStart(response);
        end(() => callbacks.onError(`Pelmo HTTP ${response.status}: ${firstChars(start, 200)}`));
        return;
      }
      if (!response.body) {
        end(() => callbacks.onError("No response body"));
        return;
      }
      // Leaving this loop cancels the stream: nothing is read after the ending.
      for await (const line of readLines(response.body)) {
        const data = eventData(line, true);
        if (data === null) continue;
        if (data === "[DONE]") {
          end(() => callbacks.onDone(fullText));
          break;
        }
        let event: unknown;
        try {
          event = JSON.parse(data);
        } catch {
          continue;
        }
        if (typeof event !== "object" || event === null) continue;
        const { type, delta, message } = event as { type?: unknown; delta?: unknown; message?: unknown };
        if (type === "TEXT_MESSAGE_CONTENT") {
          if (typeof delta === "string" && delta !== "") {
            fullText += delta;
            callbacks.onChunk(delta);
          }
        } else if (type === "RUN_FINISHED") {
          end(() => callbacks.onDone(fullText));
          break;
        } else if (type === "RUN_ERROR") {
          const text = typeof message === "string" && message !== "" ? message : "Pelmo run error";
          end(() => callbacks.onError(text));
          break;
        }
      }
      if (signal?.aborted) return;
      // A stream that simply stops: keep what came, or say that nothing did.
      if (fullText !== "") end(() => callbacks.onDone(fullText));
      else end(() => callbacks.onError("Pelmo ended the stream without a reply"));
    } catch (error) {
      // The caller has ended the reply itself when it aborted.
      if (signal?.aborted) return;
      end(() => callbacks.onError(error instanceof LineTooLongError ? error.message : errorMessage(error)));
    }
  }

  async checkHealth(): Promise<boolean> {
    try {
      const response = await this.fetchImpl(`${this.baseUrl}/health`, {
        method: "GET",
        signal: AbortSignal.timeout(HEALTH_TIMEOUT_MS),
      });
      response.body?.cancel().catch(() => {});
      return response.ok;
    } catch {
      return false;
    }
  }
}
