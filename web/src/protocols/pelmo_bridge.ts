// PelmoBridge: chats from the user's phone, relayed by the platform server,
// run against the local Python agent's own HTTP interface and streamed back.

import { firstChars } from "./ag_ui_client";
import { BridgeServerLink, PhoneRequests, readChatRequest, textField, type BridgeServerOptions } from "./bridge_server";
import type { SocketFactory } from "./socket";
import { eventData, LineTooLongError, readBodyStart, readLineBatches } from "./sse_reader";

export const HEALTH_PATHS = ["/api/version", "/health"] as const;
export const CHAT_PATHS = ["/agent/process", "/api/agent/process", "/process"] as const;
export const SKILLS_PATHS = ["/api/skills", "/skills"] as const;
export const HEALTH_TIMEOUT_MS = 3_000;
export const PROBE_TIMEOUT_MS = 5_000;
export const SKILLS_TIMEOUT_MS = 8_000;
export const HEALTH_INTERVAL_MS = 10_000;
export const PELMO_DOWN_TEXT = "Local Pelmo Runtime not reachable";
/** A chat whose answer stays silent this long (no headers, no bytes) is ended. */
export const REPLY_IDLE_TIMEOUT_MS = 180_000;
export const PELMO_IDLE_TEXT = "Pelmo stopped answering";

export interface PelmoBridgeStatus {
  serverConnected: boolean;
  pelmoReachable: boolean;
  bridgeId: string | null;
  error: string | null;
  /** Phone chats that wait for one of the running ones to end (absent: none). */
  waiting?: number;
}

export interface PelmoSkillEntry {
  name: string;
  version: string;
  description: string;
  author: string;
  audit: string;
  enabled: boolean;
  functions: unknown[];
}

type Fetch = typeof globalThis.fetch;

export interface PelmoBridgeOptions {
  createServerSocket?: SocketFactory;
  fetch?: Fetch;
  healthIntervalMs?: number;
  replyIdleTimeoutMs?: number;
  server?: Partial<Pick<BridgeServerOptions, "registerTimeoutMs" | "reconnectMs" | "reconnectMaxMs">>;
}

export function chatBody(text: string, sessionId: string): string {
  return JSON.stringify({ input: [{ role: "user", content: [{ type: "text", text }] }], session_id: sessionId });
}

/** A fetch that gives up after `ms` (also while the body is read). */
async function fetchWithin(fetchImpl: Fetch, url: string, init: RequestInit, ms: number) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error(`timed out after ${ms} ms`)), ms);
  try {
    return { response: await fetchImpl(url, { ...init, signal: controller.signal }), controller, timer };
  } catch (error) {
    clearTimeout(timer);
    throw error;
  }
}

const DESCRIPTION_LINE = /description:\s*"([^"]*)"/;

function skillEntry(skill: unknown): PelmoSkillEntry {
  const s = (typeof skill === "object" && skill !== null ? skill : {}) as Record<string, unknown>;
  let description = "";
  if (typeof s.description === "string") description = s.description;
  else if (typeof s.content === "string") description = DESCRIPTION_LINE.exec(s.content)?.[1] ?? "";
  const author = [s.source, s.author].find((v): v is string => typeof v === "string" && v !== "") ?? "Pelmo";
  return {
    name: typeof s.name === "string" && s.name !== "" ? s.name : "unknown",
    version: typeof s.version === "string" && s.version !== "" ? s.version : "1.0.0",
    description,
    author,
    audit: "ecosystem",
    enabled: s.enabled !== false,
    functions: Array.isArray(s.functions) ? s.functions : [],
  };
}

function toolName(event: Record<string, unknown>): string {
  for (const key of ["toolCallName", "tool_call_name", "name"]) {
    const value = event[key];
    if (typeof value === "string" && value !== "") return value;
  }
  return "unknown";
}

export class PelmoBridge {
  onStatusChange: ((status: PelmoBridgeStatus) => void) | null = null;
  readonly pelmoBaseUrl: string;
  pelmoReachable = false;

  private readonly server: BridgeServerLink;
  private readonly fetchImpl: Fetch;
  private readonly healthIntervalMs: number;
  private healthTimer: ReturnType<typeof setInterval> | null = null;
  private healthCheck: Promise<boolean> | null = null;
  private chatPath: Promise<string> | null = null;
  private readonly requests = new PhoneRequests();
  private readonly replyIdleTimeoutMs: number;
  private readonly running = new Set<AbortController>();

  constructor(serverUrl: string, authToken: string, pelmoBaseUrl: string, options: PelmoBridgeOptions = {}) {
    this.pelmoBaseUrl = pelmoBaseUrl.replace(/\/+$/, "");
    this.fetchImpl = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.healthIntervalMs = options.healthIntervalMs ?? HEALTH_INTERVAL_MS;
    this.replyIdleTimeoutMs = options.replyIdleTimeoutMs ?? REPLY_IDLE_TIMEOUT_MS;
    this.server = new BridgeServerLink({
      url: serverUrl,
      authToken,
      agentType: "pelmo",
      tag: "[Pelmo Bridge]",
      createSocket: options.createServerSocket,
      ...options.server,
    });
    this.server.handlers = {
      onChange: () => this.report(),
      onMessage: (type, payload) => {
        if (type === "bridge.chat.request") void this.chatRequest(payload);
        else if (type === "bridge.skill.list.request") void this.skillListRequest(payload);
      },
    };
    this.requests.onChange = () => this.report();
  }

  get status(): PelmoBridgeStatus {
    return {
      serverConnected: this.server.serverConnected,
      pelmoReachable: this.pelmoReachable,
      bridgeId: this.server.bridgeId,
      error: null,
      waiting: this.requests.waiting,
    };
  }

  /** Completes once registered; fails with the first connection's error (reconnects go on). */
  start(): Promise<void> {
    void this.checkHealth();
    if (this.healthTimer === null) {
      this.healthTimer = setInterval(() => void this.checkHealth(), this.healthIntervalMs);
    }
    return this.server.start();
  }

  stop(): void {
    if (this.healthTimer !== null) clearInterval(this.healthTimer);
    this.healthTimer = null;
    this.requests.stop();
    this.server.stop();
    for (const controller of this.running) controller.abort();
    this.running.clear();
    this.report();
  }

  private report(): void {
    this.onStatusChange?.({ ...this.status, error: this.server.lastError });
  }

  /** GET each health path until one answers 2xx; concurrent checks share one. */
  checkHealth(): Promise<boolean> {
    this.healthCheck ??= (async () => {
      for (const path of HEALTH_PATHS) {
        try {
          const { response, timer } = await fetchWithin(
            this.fetchImpl,
            this.pelmoBaseUrl + path,
            { method: "GET" },
            HEALTH_TIMEOUT_MS,
          );
          clearTimeout(timer);
          response.body?.cancel().catch(() => {});
          if (response.ok) return true;
        } catch {
          // Next path.
        }
      }
      return false;
    })()
      .then((reachable) => {
        this.pelmoReachable = reachable;
        return reachable;
      })
      .finally(() => (this.healthCheck = null));
    return this.healthCheck;
  }

  /**
   * The agent's chat path: the first that does not answer 404. The probe reads
   * only the answer's headers, then cancels, so the agent never runs a chat
   * for it. Concurrent requests share one probe; the result is kept.
   */
  findChatPath(): Promise<string> {
    this.chatPath ??= (async () => {
      for (const path of CHAT_PATHS) {
        let found = false;
        try {
          const { response, controller, timer } = await fetchWithin(
            this.fetchImpl,
            this.pelmoBaseUrl + path,
            { method: "POST", headers: { "Content-Type": "application/json" }, body: chatBody("ping", "endpoint-detect") },
            PROBE_TIMEOUT_MS,
          );
          clearTimeout(timer);
          found = response.status !== 404;
          controller.abort();
          response.body?.cancel().catch(() => {});
        } catch {
          // A network failure or time-out: next path.
        }
        if (found) {
          console.info(`[Pelmo Bridge] Detected chat endpoint: ${path}`);
          return path;
        }
      }
      console.info("[Pelmo Bridge] Using default chat endpoint: /agent/process");
      return "/agent/process";
    })();
    return this.chatPath;
  }

  private async skillListRequest(payload: Record<string, unknown>): Promise<void> {
    const requestId = textField(payload, "requestId") ?? "";
    console.info(`[Pelmo Bridge] Skill list request: requestId=${requestId}`);
    if (!requestId) {
      this.server.send("bridge.skill.list.response", { requestId, skills: [], error: "Invalid skill list request" });
      return;
    }
    let skills: unknown[] = [];
    let error: string | null = null;
    for (const path of SKILLS_PATHS) {
      try {
        const { response, timer } = await fetchWithin(this.fetchImpl, this.pelmoBaseUrl + path, { method: "GET" }, SKILLS_TIMEOUT_MS);
        try {
          if (!response.ok) {
            response.body?.cancel().catch(() => {});
            continue;
          }
          const body: unknown = await response.json();
          const list = Array.isArray(body)
            ? body
            : typeof body === "object" && body !== null && Array.isArray((body as { skills?: unknown }).skills)
              ? (body as { skills: unknown[] }).skills
              : [];
          skills = list;
          console.info(`[Pelmo Bridge] Got ${list.length} skills from ${path}`);
          break;
        } finally {
          clearTimeout(timer);
        }
      } catch (e) {
        error = (e as Error)?.message || "Failed to fetch skills";
      }
    }
    const answer: Record<string, unknown> = { requestId, skills: skills.map(skillEntry) };
    if (error !== null) answer.error = error;
    this.server.send("bridge.skill.list.response", answer);
  }

  private chatRequest(payload: Record<string, unknown>): Promise<void> {
    const request = readChatRequest(payload, this.server);
    if (!request) return Promise.resolve();
    const { conversationId, content, sessionKey } = request;
    console.info(`[Pelmo Bridge] Chat request: convId=${conversationId}, content="${firstChars(content, 50)}"`);
    return this.requests.run(sessionKey, () =>
      this.runChat(conversationId, content, sessionKey).catch((error: Error) => {
        const text = error instanceof LineTooLongError ? error.message : error?.message || "Pelmo bridge chat error";
        this.server.send("bridge.chat.error", { conversationId, error: text });
      }),
    );
  }

  private async runChat(conversationId: string, content: string, sessionKey: string): Promise<void> {
    // The first chat after start may come before the first check has answered.
    if (!this.pelmoReachable && !(await this.checkHealth())) {
      this.server.send("bridge.chat.error", { conversationId, error: PELMO_DOWN_TEXT });
      return;
    }
    const path = await this.findChatPath();
    const controller = new AbortController();
    this.running.add(controller);
    // An agent that goes silent (no answer, no line) is given up on: the
    // session's later requests wait for this one.
    let idle = false;
    let idleTimer: ReturnType<typeof setTimeout> | null = null;
    const alive = () => {
      if (idleTimer !== null) clearTimeout(idleTimer);
      idleTimer = setTimeout(() => {
        idle = true;
        controller.abort();
      }, this.replyIdleTimeoutMs);
    };
    alive();
    try {
      const response = await this.fetchImpl(this.pelmoBaseUrl + path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: chatBody(content, sessionKey),
        signal: controller.signal,
      });
      if (!response.ok) {
        const start = await readBodyStart(response);
        this.server.send("bridge.chat.error", {
          conversationId,
          error: `Pelmo HTTP ${response.status}: ${firstChars(start, 200)}`,
        });
        return;
      }
      if (!response.body) {
        this.server.send("bridge.chat.error", { conversationId, error: "No response body from Pelmo" });
        return;
      }
      let fullText = "";
      const chunk = (text: string) => {
        fullText += text;
        this.server.send("bridge.chat.chunk", { conversationId, delta: text });
      };
      reading: for await (const lines of readLineBatches(response.body)) {
        alive();
        let finished = false;
        for (const line of lines) {
          const data = eventData(line, false);
          if (data === null) continue;
          if (data === "[DONE]") break reading;
          let event: Record<string, unknown>;
          try {
            const parsed: unknown = JSON.parse(data);
            if (typeof parsed !== "object" || parsed === null) continue;
            event = parsed as Record<string, unknown>;
          } catch {
            continue;
          }
          if (event.object === "content" && event.delta === true && typeof event.text === "string" && event.text !== "") {
            chunk(event.text);
            continue;
          }
          switch (event.type) {
            case "TEXT_MESSAGE_CONTENT":
              if (typeof event.delta === "string" && event.delta !== "") chunk(event.delta);
              break;
            case "RUN_FINISHED":
              finished = true;
              break;
            case "RUN_ERROR": {
              const message = typeof event.message === "string" && event.message !== "" ? event.message : "Pelmo run error";
              this.server.send("bridge.chat.error", { conversationId, error: message });
              return;
            }
            case "TOOL_CALL_START": {
              const skill: Record<string, unknown> = { conversationId, phase: "start", skillName: toolName(event) };
              if (event.args !== undefined) skill.data = { args: event.args };
              this.server.send("bridge.skill.event", skill);
              break;
            }
            case "TOOL_CALL_END":
            case "TOOL_CALL_RESULT":
              this.server.send("bridge.skill.event", {
                conversationId,
                phase: "result",
                skillName: toolName(event),
                data: { result: event.result },
              });
              break;
          }
          if (event.object === "response" && event.status === "completed" && Array.isArray(event.output)) {
            for (const entry of event.output) {
              const parts = (entry as { content?: unknown })?.content;
              if (!Array.isArray(parts)) continue;
              for (const part of parts) {
                const p = part as { type?: unknown; text?: unknown };
                if (p?.type === "text" && typeof p.text === "string" && p.text !== "") chunk(p.text);
              }
            }
          }
        }
        // The lines that came with RUN_FINISHED are read; nothing after them.
        if (finished) break;
      }
      this.server.send("bridge.chat.done", { conversationId, fullContent: fullText });
    } catch (error) {
      if (idle) throw new Error(PELMO_IDLE_TEXT, { cause: error });
      throw error;
    } finally {
      if (idleTimer !== null) clearTimeout(idleTimer);
      this.running.delete(controller);
    }
  }
}
