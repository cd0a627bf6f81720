// OpenClawDirectClient: the page's own chat client of an OpenClaw gateway
// (the local one or a remote one), over one WebSocket.

import type { ChatAttachmentRef, ChatCallbacks, GatewayChatClient } from "./chat_client";
import { sharedDeviceIdentity, signText } from "./device_identity";
import { GatewayConnection, type GatewayConnectionOptions } from "./gateway_connection";
import {
  isContextOverflow,
  matchSessionKey,
  messageText,
  sessionKeyId,
  messageWithAttachments,
  newUuid,
  toWebSocketUrl,
} from "./gateway_protocol";
import { endsRun, LeftRuns } from "./left_runs";
import { ReplyQueue } from "./reply_queue";
import type { SocketFactory } from "./socket";
import type { KeyValueStorage } from "../lib/storage";

export const DEFAULT_SESSION_KEY = "quorvik-session";
export const PAIRING_TEXT =
  "Device not yet paired. Please approve this device in the OpenClaw Control UI or Telegram bot, then retry.";
/** A reply with no sign of life from the gateway for this long is ended. */
export const REPLY_IDLE_TIMEOUT_MS = 180_000;
/**
 * A message sent while the session is still finishing its last run gets a run
 * that ends at once ("final" without a message); the answer follows as another
 * run. Such an ending is held this long for it.
 */
export const QUEUED_RUN_GRACE_MS = 30_000;
/** Foreign chat runs followed at once; the oldest is dropped beyond it. */
export const MAX_PUSH_RUNS = 32;
const CHAT_TIMEOUT_MS = 120_000;

export interface GatewaySkill {
  name: string;
  description: string;
  emoji: unknown;
  eligible: unknown;
  disabled: unknown;
  source: unknown;
}

export interface OpenClawClientOptions {
  createSocket?: SocketFactory;
  storage?: () => KeyValueStorage;
  replyIdleTimeoutMs?: number;
  queuedRunGraceMs?: number;
  /** Time-outs and reconnect delays of the connection (tests shorten them). */
  connection?: Partial<
    Pick<
      GatewayConnectionOptions,
      "handshakeTimeoutMs" | "requestTimeoutMs" | "reconnectMs" | "reconnectMaxMs" | "notPairedReconnectMs"
    >
  >;
}

interface SessionChat {
  onText(piece: string): void;
  onState(state: unknown, payload: Record<string, unknown>): void;
  /** The gateway reports that one of the session's runs has ended. */
  onRunEnded(runId: unknown): void;
  /** Any event of the session: the reply is still alive. */
  onActivity(): void;
  /** The reply must end now with this error. */
  fail(text: string): void;
  /** The runs whose events came to this reply. */
  runs: Set<string>;
  /** A newer message of the session ended it. */
  superseded: boolean;
}

export class OpenClawDirectClient implements GatewayChatClient {
  readonly wsUrl: string;
  readonly token: string;
  sessionKey: string = DEFAULT_SESSION_KEY;
  onPush: ((text: string) => void) | null = null;
  onConnectionChange: ((connected: boolean) => void) | null = null;
  onPairingError: ((text: string) => void) | null = null;

  private readonly connection: GatewayConnection;
  private readonly chats = new Map<string, SessionChat>();
  private readonly leftRuns = new LeftRuns();
  private readonly pushRuns = new Map<string, string>();
  private readonly replyIdleTimeoutMs: number;
  private readonly queuedRunGraceMs: number;

  constructor(url: string, token: string, options: OpenClawClientOptions = {}) {
    this.wsUrl = toWebSocketUrl(url);
    this.token = token ?? "";
    this.replyIdleTimeoutMs = options.replyIdleTimeoutMs ?? REPLY_IDLE_TIMEOUT_MS;
    this.queuedRunGraceMs = options.queuedRunGraceMs ?? QUEUED_RUN_GRACE_MS;
    const storage = options.storage;
    this.connection = new GatewayConnection({
      url: this.wsUrl,
      token: this.token,
      createSocket: options.createSocket,
      identity: () => sharedDeviceIdentity(storage?.()),
      sign: (identity, text) => signText(identity, text),
      texts: {
        notPaired: PAIRING_TEXT,
        requestTimedOut: (method) => `Request ${method} timed out`,
        reconnecting: "[OpenClaw Direct] Reconnecting...",
      },
      ...options.connection,
    });
    this.connection.handlers = {
      onEvent: (event, payload) => this.onEvent(event, payload),
      onConnectionChange: (connected) => {
        if (!connected) this.failChats("Gateway connection closed");
        this.onConnectionChange?.(connected);
      },
      onRefused: (text, code) => {
        if (code === "NOT_PAIRED") this.onPairingError?.(text);
      },
    };
  }

  get isConnected(): boolean {
    return this.connection.isConnected;
  }

  ensureConnected(): Promise<void> {
    return this.connection.ensureConnected();
  }

  async sendChat(
    text: string,
    callbacks: ChatCallbacks,
    options: { signal?: AbortSignal; attachments?: ChatAttachmentRef[] } = {},
  ): Promise<void> {
    const { signal } = options;
    await this.connectUnlessAborted(signal);
    if (signal?.aborted) {
      // Stopped before anything was sent: the gateway never hears of this
      // message, and no abort goes out for a run that is not ours.
      callbacks.onDone("");
      return;
    }
    const key = this.sessionKey;
    const message = messageWithAttachments(text, options.attachments);

    const queue = new ReplyQueue(this.replyIdleTimeoutMs, this.queuedRunGraceMs, (waiting) =>
      callbacks.onWaiting?.(waiting),
    );
    let ended = false;
    // The gateway reported the end of a run of this reply.
    let runOver = false;
    let failed = false;
    const chat: SessionChat = {
      onText: (piece) => queue.piece(piece),
      onState: (state, payload) => {
        if (endsRun(state)) runOver = true;
        queue.state(state, payload);
      },
      onRunEnded: (runId) => {
        runOver = true;
        queue.runEnded(runId);
      },
      onActivity: () => queue.touch(),
      fail: (reason) => queue.put({ kind: "error", text: reason }),
      runs: new Set(),
      superseded: false,
    };
    // One reply per session at a time: a newer one ends the older one.
    const id = sessionKeyId(key);
    const previous = this.chats.get(id);
    if (previous) {
      previous.superseded = true;
      previous.fail("Another message was sent in this conversation");
    }
    this.chats.set(id, chat);

    const send = () => {
      this.connection
        .request("chat.send", { sessionKey: key, message, idempotencyKey: newUuid(), timeoutMs: CHAT_TIMEOUT_MS })
        .then(
          // The run it started, known before any of its events when the answer names it.
          (answer) => {
            if (typeof answer.runId !== "string" || answer.runId === "") return;
            chat.runs.add(answer.runId);
            if (signal?.aborted) this.leftRuns.stop([answer.runId]);
          },
          (error: Error) => {
            if (!ended) queue.put({ kind: "error", text: error.message });
          },
        );
    };
    const onAbort = () => {
      this.leftRuns.stop(chat.runs);
      this.connection.request("chat.abort", { sessionKey: key }).catch(() => {});
      queue.put({ kind: "done" });
    };
    signal?.addEventListener("abort", onAbort, { once: true });

    let fullText = "";
    let compactionTried = false;
    this.leftRuns.endLeftRun(this.connection, key);
    send();
    try {
      while (!ended) {
        for (const item of await queue.take()) {
          if (item.kind === "delta") {
            fullText += item.piece;
            callbacks.onChunk(item.piece);
            continue;
          }
          if (item.kind === "done") {
            ended = true;
            callbacks.onDone(fullText);
            break;
          }
          if (!compactionTried && isContextOverflow(item.text) && !signal?.aborted) {
            compactionTried = true;
            console.info(`[OpenClaw Direct] Context overflow, compacting session "${key}"...`);
            try {
              await this.connection.request("sessions.compact", { key, maxLines: 200 });
            } catch (error) {
              console.warn("[OpenClaw Direct] sessions.compact failed:", (error as Error).message);
              ended = true;
              callbacks.onError(item.text);
              break;
            }
            console.info("[OpenClaw Direct] Session compacted, retrying...");
            queue.clear();
            queue.stopHolding();
            queue.pieces = 0;
            fullText = "";
            callbacks.onReset?.();
            queue.touch();
            send();
            break;
          }
          ended = true;
          failed = true;
          callbacks.onError(item.text);
          break;
        }
        if (!ended && signal?.aborted) {
          ended = true;
          callbacks.onDone(fullText);
        }
      }
    } finally {
      ended = true;
      queue.close();
      signal?.removeEventListener("abort", onAbort);
      if (this.chats.get(id) === chat) this.chats.delete(id);
      if (failed && !runOver && !chat.superseded) {
        // What the run still sends belongs to no later reply.
        this.leftRuns.leave(key, chat.runs);
      }
    }
  }

  /** Completes once connected, or at once when `signal` aborts first (the connect goes on for later use). */
  private connectUnlessAborted(signal: AbortSignal | undefined): Promise<void> {
    if (!signal) return this.ensureConnected();
    if (signal.aborted) return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
      const onAbort = () => resolve();
      signal.addEventListener("abort", onAbort, { once: true });
      this.ensureConnected()
        .then(resolve, reject)
        .finally(() => signal.removeEventListener("abort", onAbort));
    });
  }

  async listSkills(): Promise<GatewaySkill[]> {
    await this.ensureConnected();
    let answer: Record<string, unknown>;
    try {
      answer = await this.connection.request("skills.status", {});
    } catch (error) {
      console.warn("[OpenClaw Direct] listSkills failed:", (error as Error).message);
      return [];
    }
    if (!Array.isArray(answer.skills)) return [];
    return answer.skills
      .filter((s): s is Record<string, unknown> => typeof s === "object" && s !== null)
      .map((s) => ({
        name: typeof s.name === "string" ? s.name : "",
        description: typeof s.description === "string" ? s.description : "",
        emoji: s.emoji,
        eligible: s.eligible,
        disabled: s.disabled,
        source: s.source,
      }));
  }

  disconnect(): void {
    this.pushRuns.clear();
    this.onPairingError = null;
    this.failChats("Client disconnected");
    this.connection.disconnect("Client disconnected");
  }

  private failChats(reason: string): void {
    const chats = [...this.chats.values()];
    this.chats.clear();
    for (const chat of chats) chat.fail(reason);
  }

  private onEvent(event: string, payload: Record<string, unknown>): void {
    if (event !== "agent" && event !== "chat") return;
    const key = matchSessionKey(payload.sessionKey, (k) => this.chats.has(k));
    const chat = key === null ? undefined : this.chats.get(key);
    const runId = typeof payload.runId === "string" ? payload.runId : "";
    if (this.leftRuns.isStopped(runId)) return;
    if (chat && runId !== "") chat.runs.add(runId);
    if (event === "agent") {
      if (!chat) return;
      chat.onActivity();
      if (payload.stream === "lifecycle") {
        const data = payload.data as { phase?: unknown } | undefined;
        if (data?.phase === "end") chat.onRunEnded(payload.runId);
        return;
      }
      if (payload.stream !== "assistant") return;
      const data = payload.data as { delta?: unknown } | undefined;
      if (data && typeof data.delta === "string" && data.delta !== "") chat.onText(data.delta);
      return;
    }
    if (chat) {
      chat.onActivity();
      chat.onState(payload.state, payload);
      return;
    }
    this.followForeignChat(payload);
  }

  // A chat that somebody else holds with the same agent: its final text is a push.
  private followForeignChat(payload: Record<string, unknown>): void {
    const sessionKey = typeof payload.sessionKey === "string" ? payload.sessionKey : "";
    if (sessionKey.includes("quorvik-") || !this.onPush) return;
    const runKey =
      typeof payload.runId === "string" && payload.runId !== ""
        ? payload.runId
        : sessionKey !== ""
          ? sessionKey
          : "unknown";
    const state = payload.state;
    if (state === "delta") {
      const text = messageText(payload);
      if (text === null) return;
      this.pushRuns.delete(runKey);
      this.pushRuns.set(runKey, text);
      while (this.pushRuns.size > MAX_PUSH_RUNS) {
        const oldest = this.pushRuns.keys().next().value as string;
        this.pushRuns.delete(oldest);
      }
      return;
    }
    if (state === "final") {
      const text = messageText(payload) ?? this.pushRuns.get(runKey) ?? "";
      this.pushRuns.delete(runKey);
      if (text !== "") this.onPush(text);
      return;
    }
    // "aborted", "error": the run is over without a message.
    if (state === "aborted" || state === "error") this.pushRuns.delete(runKey);
  }
}
