// What the platform remembers about the user: one text that its assistant
// reads. The page reads and rewrites it, and hands it messages cut from a long
// conversation to extract from (with its own network access).

import { isRecord } from "../lib/values";
import { httpBase } from "./address";
import {
  describeBody,
  platformAction,
  platformCall,
  PLATFORM_TIMEOUT_MS,
  type FailureKind,
  type FetchText,
} from "./client";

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

// --- reading and rewriting the memory (through http_fetch) ---

export interface Memory {
  content: string;
  /** ISO 8601 text; "" when the platform gave none. */
  updatedAt: string;
}

export type MemoryRead =
  /** `memory` null: the platform holds no memory for the user yet. */
  | { ok: true; memory: Memory | null }
  | { ok: false; kind: FailureKind; error: string };

export interface MemoryContext {
  serverUrl: string;
  token: string;
  fetchText?: FetchText;
}

/**
 * The user's memory. An answer that is not {"ok": true, "data": ...} with a
 * text `content` is a failure, never an empty memory: saving over a memory
 * that could not be read would destroy it.
 */
export async function fetchMemory(ctx: MemoryContext): Promise<MemoryRead> {
  const result = await platformCall({
    serverUrl: ctx.serverUrl,
    method: "GET",
    path: "/memory",
    token: ctx.token,
    fetchText: ctx.fetchText,
  });
  if (!result.ok) {
    console.warn("[memoryApi] fetchMemory error:", result.error);
    return result;
  }
  const answer = result.data;
  if (!isRecord(answer) || answer.ok !== true) return unreadable(answer);
  if (answer.data === undefined || answer.data === null) return { ok: true, memory: null };
  const data = answer.data;
  if (!isRecord(data) || (data.content !== undefined && data.content !== null && typeof data.content !== "string")) {
    return unreadable(answer);
  }
  return {
    ok: true,
    memory: {
      content: typeof data.content === "string" ? data.content : "",
      updatedAt: typeof data.updatedAt === "string" ? data.updatedAt : "",
    },
  };
}

function unreadable(answer: unknown): MemoryRead {
  const error = describeBody(JSON.stringify(answer) ?? "");
  console.warn("[memoryApi] fetchMemory error:", error);
  return { ok: false, kind: "format", error };
}

export type MemoryWrite = { ok: true; updatedAt: string } | { ok: false; kind: FailureKind; error: string };

/** Rewrites the memory; answers the platform's time of the change (now when it gave none). */
export async function saveMemory(ctx: MemoryContext, content: string, now: () => Date = () => new Date()): Promise<MemoryWrite> {
  const result = await platformAction({
    serverUrl: ctx.serverUrl,
    method: "PUT",
    path: "/memory",
    body: { content },
    token: ctx.token,
    fetchText: ctx.fetchText,
  });
  if (!result.ok) return result.kind === "server" && result.error === "" ? { ...result, error: "Save failed" } : result;
  const data = result.data.data;
  const updatedAt = isRecord(data) && typeof data.updatedAt === "string" ? data.updatedAt : now().toISOString();
  return { ok: true, updatedAt };
}
