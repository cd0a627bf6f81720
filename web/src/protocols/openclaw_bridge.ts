// OpenClawBridge: chats from the user's phone, relayed by the platform server,
// run against the local OpenClaw gateway and streamed back.

import { httpBase } from "../platform_api/address";
import type { KeyValueStorage } from "../lib/storage";
import { attachmentAddressOf } from "../lib/urls";
import type { ChatAttachmentRef } from "./chat_client";
import { BridgeServerLink, PhoneRequests, readChatRequest, textField, type BridgeServerOptions } from "./bridge_server";
import { sharedDeviceIdentity, signText } from "./device_identity";
import { GatewayConnection, type GatewayConnectionOptions } from "./gateway_connection";
import { endsRun, LeftRuns } from "./left_runs";
import { QUEUED_RUN_GRACE_MS } from "./openclaw_client";
import { ReplyQueue } from "./reply_queue";
import { matchSessionKey, messageWithAttachments, newUuid, sessionKeyId, toWebSocketUrl } from "./gateway_protocol";
import type { SocketFactory } from "./socket";

export const NOT_PAIRED_TEXT = "Device not paired with OpenClaw Gateway. Approve in Control UI.";
export const GATEWAY_DOWN_TEXT = "Local OpenClaw Gateway not connected";
/** Pieces still on their way after "final" are sent before "done". */
export const FINAL_GRACE_MS = 200;
export const BRIDGE_REPLY_IDLE_TIMEOUT_MS = 180_000;

export interface OpenClawBridgeStatus {
  serverConnected: boolean;
  gatewayConnected: boolean;
  bridgeId: string | null;
  error: string | null;
  /** Phone chats that wait for one of the running ones to end (absent: none). */
  waiting?: number;
}

export interface BridgeSkillEntry {
  name: string;
  version: string;
  description: string;
  author: string;
  audit: string;
  auditSource?: string;
  enabled: boolean;
  emoji?: string;
  eligible?: boolean;
  source?: string;
  functions: unknown[];
}

export interface OpenClawBridgeOptions {
  createServerSocket?: SocketFactory;
  createGatewaySocket?: SocketFactory;
  storage?: () => KeyValueStorage;
  replyIdleTimeoutMs?: number;
  finalGraceMs?: number;
  queuedRunGraceMs?: number;
  server?: Partial<Pick<BridgeServerOptions, "registerTimeoutMs" | "reconnectMs" | "reconnectMaxMs">>;
  gateway?: Partial<
    Pick<
      GatewayConnectionOptions,
      "handshakeTimeoutMs" | "requestTimeoutMs" | "reconnectMs" | "reconnectMaxMs" | "notPairedReconnectMs"
    >
  >;
}

/** An attachment's address: absolute http(s) as it is, else on the platform server ("" when it would leave it). */
export function attachmentAddress(serverUrl: string, url: string): string {
  return attachmentAddressOf(url, httpBase(serverUrl)) ?? "";
}

/** The attachments of a request that have the fields a message line needs. */
export function requestAttachments(value: unknown): ChatAttachmentRef[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((a): a is Record<string, unknown> => typeof a === "object" && a !== null)
    .map((a) => ({
      name: typeof a.name === "string" ? a.name : "file",
      size: typeof a.size === "number" ? a.size : 0,
      mimeType: typeof a.mimeType === "string" ? a.mimeType : "",
      url: typeof a.url === "string" ? a.url : "",
    }));
}

interface BridgeChat {
  onText(piece: string): void;
  onState(state: unknown, payload: Record<string, unknown>): void;
  onTool(data: Record<string, unknown>): void;
  onRunEnded(runId: unknown): void;
  onActivity(): void;
  fail(text: string): void;
  /** The runs whose events came to this reply. */
  runs: Set<string>;
}

export class OpenClawBridge {
  onStatusChange: ((status: OpenClawBridgeStatus) => void) | null = null;
  readonly serverUrl: string;
  readonly gatewayUrl: string;

  private readonly server: BridgeServerLink;
  private readonly gateway: GatewayConnection;
  private gatewayConnected = false;
  private gatewayError: string | null = null;
  private readonly chats = new Map<string, BridgeChat>();
  private readonly leftRuns = new LeftRuns();
  private readonly requests = new PhoneRequests();
  private readonly replyIdleTimeoutMs: number;
  private readonly finalGraceMs: number;
  private readonly queuedRunGraceMs: number;

  constructor(
    serverUrl: string,
    authToken: string,
    gatewayUrl: string,
    gatewayToken: string,
    options: OpenClawBridgeOptions = {},
  ) {
    this.gatewayUrl = toWebSocketUrl(gatewayUrl);
    this.replyIdleTimeoutMs = options.replyIdleTimeoutMs ?? BRIDGE_REPLY_IDLE_TIMEOUT_MS;
    this.finalGraceMs = options.finalGraceMs ?? FINAL_GRACE_MS;
    this.queuedRunGraceMs = options.queuedRunGraceMs ?? QUEUED_RUN_GRACE_MS;
    this.server = new BridgeServerLink({
      url: serverUrl,
      authToken,
      agentType: "openclaw",
      gatewayUrl: this.gatewayUrl,
      tag: "[Bridge]",
      createSocket: options.createServerSocket,
      ...options.server,
    });
    this.serverUrl = this.server.url;
    this.requests.onChange = () => this.report();
    this.server.handlers = {
      onChange: () => this.report(),
      onRegistered: () => this.sendGatewayStatus(),
      onMessage: (type, payload) => this.onServerMessage(type, payload),
    };
    const storage = options.storage;
    this.gateway = new GatewayConnection({
      url: this.gatewayUrl,
      token: gatewayToken ?? "",
      createSocket: options.createGatewaySocket,
      identity: () => sharedDeviceIdentity(storage?.()),
      sign: (identity, text) => signText(identity, text),
      texts: {
        notPaired: NOT_PAIRED_TEXT,
        requestTimedOut: (method) => `Gateway request ${method} timed out`,
        reconnectScheduled: (delay) => `[Bridge] Gateway reconnecting in ${Math.round(delay / 1000)}s...`,
      },
      ...options.gateway,
    });
    this.gateway.handlers = {
      onEvent: (event, payload) => this.onGatewayEvent(event, payload),
      onConnectionChange: (connected) => {
        this.gatewayConnected = connected;
        if (connected) {
          this.gatewayError = null;
          console.info("[Bridge] Connected to local OpenClaw Gateway");
        } else {
          const chats = [...this.chats.values()];
          this.chats.clear();
          for (const chat of chats) chat.fail("Gateway connection closed");
        }
        this.report();
        this.sendGatewayStatus();
      },
      onRefused: (text) => {
        this.gatewayError = text;
        this.report();
      },
    };
  }

  get status(): OpenClawBridgeStatus {
    return {
      serverConnected: this.server.serverConnected,
      gatewayConnected: this.gatewayConnected,
      bridgeId: this.server.bridgeId,
      error: null,
      waiting: this.requests.waiting,
    };
  }

  start(): void {
    this.gateway.enableReconnect();
    this.server.start().catch((error: Error) => console.warn("[Bridge] Server initial connect failed:", error.message));
    this.gateway
      .ensureConnected()
      .catch((error: Error) => console.warn("[Bridge] Gateway initial connect failed:", error.message));
  }

  stop(): void {
    this.requests.stop();
    this.server.stop();
    const chats = [...this.chats.values()];
    this.chats.clear();
    for (const chat of chats) chat.fail("Bridge stopped");
    this.gateway.disconnect("Bridge stopped");
    this.gatewayConnected = false;
    this.report();
  }

  private report(): void {
    this.onStatusChange?.({ ...this.status, error: this.server.lastError ?? this.gatewayError });
  }

  private sendGatewayStatus(): void {
    this.server.send("bridge.status", { gatewayConnected: this.gatewayConnected, gatewayUrl: this.gatewayUrl });
  }

  private onServerMessage(type: string, payload: Record<string, unknown>): void {
    if (type === "bridge.chat.request") void this.chatRequest(payload);
    else if (type === "bridge.skill.list.request") void this.skillListRequest(payload);
  }

  private onGatewayEvent(event: string, payload: Record<string, unknown>): void {
    if (event !== "agent" && event !== "chat") return;
    const key = matchSessionKey(payload.sessionKey, (k) => this.chats.has(k));
    const chat = key === null ? undefined : this.chats.get(key);
    const runId = typeof payload.runId === "string" ? payload.runId : "";
    if (!chat || this.leftRuns.isStopped(runId)) return;
    if (runId !== "") chat.runs.add(runId);
    chat.onActivity();
    if (event === "chat") {
      chat.onState(payload.state, payload);
      return;
    }
    const data = typeof payload.data === "object" && payload.data !== null ? (payload.data as Record<string, unknown>) : {};
    if (payload.stream === "assistant") {
      if (typeof data.delta === "string" && data.delta !== "") chat.onText(data.delta);
    } else if (payload.stream === "tool") {
      chat.onTool(data);
    } else if (payload.stream === "lifecycle" && data.phase === "end") {
      chat.onRunEnded(payload.runId);
    }
  }

  private async skillListRequest(payload: Record<string, unknown>): Promise<void> {
    const requestId = textField(payload, "requestId") ?? "";
    console.info(`[Bridge] Skill list request: requestId=${requestId}`);
    if (!requestId) {
      this.server.send("bridge.skill.list.response", { requestId, skills: [], error: "Invalid skill list request" });
      return;
    }
    if (!this.gatewayConnected) {
      this.server.send("bridge.skill.list.response", { requestId, skills: [], error: GATEWAY_DOWN_TEXT });
      return;
    }
    try {
      const answer = await this.gateway.request("skills.status", {});
      const list = Array.isArray(answer.skills) ? answer.skills : [];
      const skills = list
        .filter((s): s is Record<string, unknown> => typeof s === "object" && s !== null)
        .map((s) => {
          const entry: BridgeSkillEntry = {
            name: typeof s.name === "string" ? s.name : "",
            version: "1.0.0",
            description: typeof s.description === "string" ? s.description : "",
            author: "OpenClaw",
            audit: "ecosystem",
            auditSource: "OpenClaw",
            enabled: s.disabled !== true,
            functions: [],
          };
          if (typeof s.emoji === "string") entry.emoji = s.emoji;
          if (typeof s.eligible === "boolean") entry.eligible = s.eligible;
          if (typeof s.source === "string") entry.source = s.source;
          return entry;
        });
      this.server.send("bridge.skill.list.response", { requestId, skills });
      console.info(`[Bridge] Skill list response: ${skills.length} skills`);
    } catch (error) {
      const text = (error as Error).message || "Failed to fetch skills";
      this.server.send("bridge.skill.list.response", { requestId, skills: [], error: text });
    }
  }

  private chatRequest(payload: Record<string, unknown>): Promise<void> {
    const request = readChatRequest(payload, this.server);
    if (!request) return Promise.resolve();
    const { conversationId, content, sessionKey } = request;
    const attachments = requestAttachments(payload.attachments);
    const message = messageWithAttachments(content, attachments, (a) => attachmentAddress(this.serverUrl, a.url));
    console.info(
      `[Bridge] Chat request: convId=${conversationId}, content="${Array.from(message).slice(0, 80).join("")}", attachments=${attachments.length}`,
    );
    // Keys that differ only in case are one session to the gateway.
    return this.requests.run(sessionKeyId(sessionKey), () =>
      this.runChat(conversationId, sessionKey, message).catch((error: Error) => {
        this.server.send("bridge.chat.error", { conversationId, error: error?.message || "Bridge chat error" });
      }),
    );
  }

  private async runChat(conversationId: string, sessionKey: string, message: string): Promise<void> {
    if (!this.gatewayConnected) {
      this.server.send("bridge.chat.error", { conversationId, error: GATEWAY_DOWN_TEXT });
      return;
    }
    const queue = new ReplyQueue(this.replyIdleTimeoutMs, this.queuedRunGraceMs);
    let ended = false;
    // The gateway reported the end of a run of this reply.
    let runOver = false;
    let failed = false;
    let sendResult = null as Record<string, unknown> | null;
    const resultText = (answer: Record<string, unknown> | null) =>
      [answer?.response, answer?.text, answer?.content].find((v): v is string => typeof v === "string" && v !== "");
    const chat: BridgeChat = {
      onText: (piece) => queue.piece(piece),
      onState: (state, payload) => {
        if (endsRun(state)) runOver = true;
        // With the answer in the chat.send response, a bare "final" is its end.
        if (state === "final" && queue.pieces === 0 && resultText(sendResult)) {
          queue.stopHolding();
          queue.putLater({ kind: "done" }, this.finalGraceMs);
          return;
        }
        queue.state(state, payload, this.finalGraceMs);
      },
      onTool: (data) => {
        const event: Record<string, unknown> = {
          conversationId,
          phase: data.phase,
          skillName: data.name,
        };
        if (data.args !== undefined || data.result !== undefined) event.data = { args: data.args, result: data.result };
        this.server.send("bridge.skill.event", event);
      },
      onRunEnded: (runId) => {
        runOver = true;
        queue.runEnded(runId);
      },
      onActivity: () => queue.touch(),
      fail: (text) => queue.put({ kind: "error", text }),
      runs: new Set(),
    };
    const id = sessionKeyId(sessionKey);
    this.chats.set(id, chat);
    this.leftRuns.endLeftRun(this.gateway, sessionKey);
    this.gateway
      .request("chat.send", { sessionKey, message, idempotencyKey: newUuid(), timeoutMs: 120_000 })
      .then(
        (answer) => {
          sendResult = answer;
          if (typeof answer.runId === "string" && answer.runId !== "") chat.runs.add(answer.runId);
          // An ending held for a queued run, while the answer was in the response all along.
          if (queue.holding && resultText(answer)) {
            queue.stopHolding();
            queue.put({ kind: "done" });
          }
        },
        (error: Error) => {
          if (!ended) queue.put({ kind: "error", text: error.message });
        },
      );
    let fullText = "";
    try {
      while (!ended) {
        for (const item of await queue.take()) {
          if (item.kind === "delta") {
            fullText += item.piece;
            this.server.send("bridge.chat.chunk", { conversationId, delta: item.piece });
            continue;
          }
          ended = true;
          if (item.kind === "error") {
            failed = true;
            this.server.send("bridge.chat.error", { conversationId, error: item.text });
            break;
          }
          if (fullText === "") {
            const fallback = resultText(sendResult);
            if (fallback) {
              fullText = fallback;
              console.info(`[OpenClaw Bridge] Using sendResult fallback: ${fullText.length} chars`);
            }
          }
          if (fullText === "") {
            console.warn(
              `[OpenClaw Bridge] WARNING: chat.done with empty content for convId=${conversationId.slice(0, 8)}`,
            );
          }
          this.server.send("bridge.chat.done", { conversationId, fullContent: fullText });
          break;
        }
      }
    } finally {
      ended = true;
      queue.close();
      if (this.chats.get(id) === chat) this.chats.delete(id);
      // What the run still sends belongs to no later reply.
      if (failed && !runOver) this.leftRuns.leave(sessionKey, chat.runs);
    }
  }
}
