// The phone bridges' connection to the platform server: a second WebSocket to
// the platform's "/ws", the bridge envelope, registration and its reconnects.
// Both bridges (OpenClaw and pelmo) own one.

import { newUuid } from "./gateway_protocol";
import {
  Backoff,
  browserSocket,
  closeQuietly,
  isLoopbackHost,
  SOCKET_OPEN,
  type SocketFactory,
  type SocketLike,
} from "./socket";

export const REGISTER_TIMEOUT_MS = 15_000;
export const SERVER_RECONNECT_MS = 5_000;
export const SERVER_RECONNECT_MAX_MS = 60_000;

export const INSECURE_TOKEN_TEXT = "The platform address is not encrypted (ws://); the bridge does not send your login over it";

/** http:// made ws://, https:// made wss://. */
export function bridgeServerUrl(url: string): string {
  if (url.startsWith("http://")) return "ws://" + url.slice(7);
  if (url.startsWith("https://")) return "wss://" + url.slice(8);
  return url;
}

/** The envelope of every bridge message, keys in this order. */
export function envelope(type: string, payload: unknown, now: number = Date.now()): string {
  return JSON.stringify({ id: newUuid(), type, timestamp: now, payload });
}

/** False for a plain ws:// address that leaves the machine: the token must not travel over it. */
export function tokenMayTravel(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol === "wss:") return true;
  return parsed.protocol === "ws:" && isLoopbackHost(parsed.hostname);
}

export interface BridgeServerOptions {
  url: string;
  authToken: string;
  agentType: "openclaw" | "pelmo";
  /** The OpenClaw bridge's gateway address (sent in the registration). */
  gatewayUrl?: string;
  /** Log tag: "[Bridge]" or "[Pelmo Bridge]". */
  tag: string;
  createSocket?: SocketFactory;
  registerTimeoutMs?: number;
  reconnectMs?: number;
  reconnectMaxMs?: number;
}

export interface BridgeServerHandlers {
  onRegistered?: (bridgeId: string) => void;
  /** The connection's state (or `lastError`) changed. */
  onChange?: () => void;
  onMessage?: (type: string, payload: Record<string, unknown>) => void;
}

export class BridgeServerLink {
  readonly url: string;
  handlers: BridgeServerHandlers = {};
  serverConnected = false;
  bridgeId: string | null = null;
  /** Why the last registration failed; cleared by the next one that succeeds. */
  lastError: string | null = null;

  private readonly options: BridgeServerOptions;
  private readonly createSocket: SocketFactory;
  private socket: SocketLike | null = null;
  private autoReconnect = true;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly backoff: Backoff;

  constructor(options: BridgeServerOptions) {
    this.options = options;
    this.url = bridgeServerUrl(options.url);
    this.createSocket = options.createSocket ?? browserSocket;
    this.backoff = new Backoff(
      options.reconnectMs ?? SERVER_RECONNECT_MS,
      options.reconnectMaxMs ?? SERVER_RECONNECT_MAX_MS,
    );
  }

  start(): Promise<void> {
    this.autoReconnect = true;
    return this.connect();
  }

  stop(): void {
    this.autoReconnect = false;
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const socket = this.socket;
    this.socket = null;
    this.serverConnected = false;
    this.bridgeId = null;
    closeQuietly(socket);
  }

  /** Sent only while the socket is open; dropped otherwise. */
  send(type: string, payload: unknown): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== SOCKET_OPEN) return;
    try {
      socket.send(envelope(type, payload));
    } catch {
      // A socket closing under us: the message is lost like any other then.
    }
  }

  private scheduleReconnect(): void {
    if (!this.autoReconnect || this.reconnectTimer !== null) return;
    const delay = this.backoff.next();
    console.info(`${this.options.tag} Server reconnecting in ${Math.round(delay / 1000)}s...`);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (this.autoReconnect) this.connect().catch(() => {});
    }, delay);
  }

  private connect(): Promise<void> {
    const { tag } = this.options;
    const old = this.socket;
    this.socket = null;
    this.serverConnected = false;
    closeQuietly(old);
    if (!tokenMayTravel(this.url)) {
      // Retrying cannot help: the address itself is the problem.
      this.lastError = INSECURE_TOKEN_TEXT;
      this.handlers.onChange?.();
      return Promise.reject(new Error(INSECURE_TOKEN_TEXT));
    }
    let socket: SocketLike;
    try {
      socket = this.createSocket(this.url);
    } catch (error) {
      this.scheduleReconnect();
      return Promise.reject(error instanceof Error ? error : new Error(String(error)));
    }
    this.socket = socket;
    return new Promise<void>((resolve, reject) => {
      let registering = true;
      const timer = setTimeout(() => {
        if (!registering) return;
        registering = false;
        closeQuietly(socket);
        reject(new Error("Server connection timeout"));
        if (this.socket === socket) this.gone(socket);
      }, this.options.registerTimeoutMs ?? REGISTER_TIMEOUT_MS);
      const settle = (error: Error | null) => {
        if (!registering) return;
        registering = false;
        clearTimeout(timer);
        if (error) reject(error);
        else resolve();
      };

      socket.onopen = () => {
        if (this.socket !== socket) return;
        const payload: Record<string, unknown> = { authToken: this.options.authToken };
        if (this.options.gatewayUrl !== undefined) payload.gatewayUrl = this.options.gatewayUrl;
        payload.agentType = this.options.agentType;
        this.send("bridge.register", payload);
      };
      socket.onmessage = (event) => {
        if (this.socket !== socket) return;
        let message: unknown;
        try {
          message = JSON.parse(String(event.data));
        } catch {
          return;
        }
        if (typeof message !== "object" || message === null) return;
        const { type, payload: raw } = message as { type?: unknown; payload?: unknown };
        if (typeof type !== "string") return;
        const payload =
          typeof raw === "object" && raw !== null && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
        if (type === "bridge.registered") {
          this.serverConnected = true;
          this.bridgeId = typeof payload.bridgeId === "string" ? payload.bridgeId : null;
          this.backoff.reset();
          this.lastError = null;
          console.info(`${tag} Registered with server: bridgeId=${this.bridgeId}`);
          this.handlers.onChange?.();
          this.handlers.onRegistered?.(this.bridgeId ?? "");
          settle(null);
          return;
        }
        if (type === "error") {
          const text = typeof payload.message === "string" && payload.message !== "" ? payload.message : "Server error";
          console.warn(`${tag} Server error: ${text}`);
          if (registering) {
            this.lastError = text;
            this.handlers.onChange?.();
            settle(new Error(text));
            // Refused: try again later rather than sit unregistered.
            closeQuietly(socket);
          }
          return;
        }
        this.handlers.onMessage?.(type, payload);
      };
      socket.onerror = () => settle(new Error("Server connection error"));
      socket.onclose = () => {
        settle(new Error("Server connection closed"));
        if (this.socket === socket) this.gone(socket);
      };
    });
  }

  private gone(socket: SocketLike): void {
    if (this.socket !== socket) return;
    this.socket = null;
    this.serverConnected = false;
    this.bridgeId = null;
    this.handlers.onChange?.();
    this.scheduleReconnect();
  }
}

export function textField(payload: Record<string, unknown>, key: string): string | null {
  const value = payload[key];
  return typeof value === "string" ? value : null;
}

/**
 * Runs `task` after every earlier task of the same key has ended: two phone
 * requests of one conversation are answered one after the other.
 */
export class KeyedQueue {
  private readonly tails = new Map<string, Promise<void>>();
  run(key: string, task: () => Promise<void>): Promise<void> {
    const previous = this.tails.get(key) ?? Promise.resolve();
    const next = previous.then(task, task);
    const tail = next.catch(() => {});
    this.tails.set(key, tail);
    void tail.then(() => {
      if (this.tails.get(key) === tail) this.tails.delete(key);
    });
    return next;
  }
}

/** Phone requests that run at once; the platform may send any number. */
export const MAX_RUNNING_PHONE_REQUESTS = 4;

/**
 * The phone's requests of one bridge: at most `limit` run at once and the
 * others wait in arrival order; two of one session run one after the other.
 * `waiting` counts the requests not yet started (the owner shows it).
 */
export class PhoneRequests {
  waiting = 0;
  onChange: (() => void) | null = null;
  private running = 0;
  private readonly free: Array<() => void> = [];
  private readonly sessions = new KeyedQueue();
  private stopped = false;

  constructor(readonly limit: number = MAX_RUNNING_PHONE_REQUESTS) {}

  run(sessionKey: string, task: () => Promise<void>): Promise<void> {
    this.waiting += 1;
    this.onChange?.();
    return this.sessions.run(sessionKey, async () => {
      await this.slot();
      this.waiting -= 1;
      this.onChange?.();
      try {
        // A bridge that has stopped starts nothing more.
        if (!this.stopped) await task();
      } finally {
        this.running -= 1;
        this.free.shift()?.();
      }
    });
  }

  /** Requests not yet started are dropped (their answers could go nowhere). */
  stop(): void {
    this.stopped = true;
  }

  private slot(): Promise<void> {
    if (this.running < this.limit) {
      this.running += 1;
      return Promise.resolve();
    }
    return new Promise((resolve) =>
      this.free.push(() => {
        this.running += 1;
        resolve();
      }),
    );
  }
}

export interface PhoneChatRequest {
  conversationId: string;
  content: string;
  sessionKey: string;
}

/**
 * The fields of a phone's chat request; null for a request that lacks one,
 * after answering it with an error (the phone waits for an answer).
 */
export function readChatRequest(payload: Record<string, unknown>, link: BridgeServerLink): PhoneChatRequest | null {
  const conversationId = textField(payload, "conversationId");
  const content = textField(payload, "content");
  const sessionKey = textField(payload, "sessionKey");
  if (!conversationId || content === null || !sessionKey) {
    link.send("bridge.chat.error", {
      conversationId: conversationId ?? "",
      error: "Invalid chat request: conversationId, content and sessionKey are required",
    });
    return null;
  }
  return { conversationId, content, sessionKey };
}
