// One WebSocket connection to an OpenClaw gateway: the challenge handshake
// with the device proof, requests and their responses, events, and the
// reconnects. The gateway client and the phone bridge each own one.
//
// Every handler belongs to the socket it was set on: events of a socket that
// has been replaced only settle that socket's own handshake, so an old close
// never touches (or reconnects) a newer connection. This class is the only
// one that schedules reconnects.

import type { DeviceIdentity } from "./device_identity";
import { connectParams, deviceProof, newUuid, parseFrame, requestFrame } from "./gateway_protocol";
import { Backoff, browserSocket, closeQuietly, SOCKET_OPEN, type SocketFactory, type SocketLike } from "./socket";

export const HANDSHAKE_TIMEOUT_MS = 15_000;
export const REQUEST_TIMEOUT_MS = 120_000;
export const RECONNECT_MS = 5_000;
export const RECONNECT_MAX_MS = 60_000;
/** A device waiting for approval is not asked again sooner than this. */
export const NOT_PAIRED_RECONNECT_MS = 30_000;

export interface GatewayTexts {
  /** The failure text of a NOT_PAIRED refusal. */
  notPaired: string;
  requestTimedOut: (method: string) => string;
  /** Logged when a reconnect is scheduled (delay in ms); none logs nothing. */
  reconnectScheduled?: (delayMs: number) => string;
  /** Logged when a scheduled reconnect starts. */
  reconnecting?: string;
}

export interface GatewayConnectionOptions {
  url: string;
  token: string;
  texts: GatewayTexts;
  /** The device identity (loaded once by the owner). */
  identity: () => Promise<DeviceIdentity>;
  sign: (identity: DeviceIdentity, text: string) => Promise<string>;
  createSocket?: SocketFactory;
  handshakeTimeoutMs?: number;
  requestTimeoutMs?: number;
  reconnectMs?: number;
  reconnectMaxMs?: number;
  notPairedReconnectMs?: number;
}

export interface GatewayHandlers {
  onEvent?: (event: string, payload: Record<string, unknown>) => void;
  /** After a successful handshake (true) and on every close of the current socket (false). */
  onConnectionChange?: (connected: boolean) => void;
  /** A refused handshake: its failure text and the gateway's code. */
  onRefused?: (text: string, code: string | undefined) => void;
}

interface Pending {
  resolve: (payload: Record<string, unknown>) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

interface Attempt {
  socket: SocketLike;
  connectId: string | null;
  settled: boolean;
  resolve: () => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout> | null;
  notPaired: boolean;
}

export class GatewayConnection {
  readonly url: string;
  readonly token: string;
  handlers: GatewayHandlers = {};

  private readonly options: GatewayConnectionOptions;
  private readonly createSocket: SocketFactory;
  private socket: SocketLike | null = null;
  private connected = false;
  private connecting: Promise<void> | null = null;
  private attempt: Attempt | null = null;
  private readonly pending = new Map<string, Pending>();
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private autoReconnect = true;
  private readonly backoff: Backoff;
  private lastRefusalNotPaired = false;
  // Bumped by `disconnect`, so that a connect waiting for the identity stops.
  private epoch = 0;
  private disconnectReason = "";

  constructor(options: GatewayConnectionOptions) {
    this.options = options;
    this.url = options.url;
    this.token = options.token;
    this.createSocket = options.createSocket ?? browserSocket;
    this.backoff = new Backoff(options.reconnectMs ?? RECONNECT_MS, options.reconnectMaxMs ?? RECONNECT_MAX_MS);
  }

  get isConnected(): boolean {
    return this.connected && this.socket !== null && this.socket.readyState === SOCKET_OPEN;
  }

  /** Completes once connected; concurrent callers share one attempt. */
  ensureConnected(): Promise<void> {
    if (this.isConnected) return Promise.resolve();
    if (this.connecting) return this.connecting;
    const run = this.connect().finally(() => {
      if (this.connecting === run) this.connecting = null;
    });
    this.connecting = run;
    return run;
  }

  /** Sends a request; resolves with the response's payload. */
  request(method: string, params: unknown): Promise<Record<string, unknown>> {
    const socket = this.socket;
    if (!socket || socket.readyState !== SOCKET_OPEN || !this.connected) {
      return Promise.reject(new Error("Gateway not connected"));
    }
    const id = newUuid();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(this.options.texts.requestTimedOut(method)));
      }, this.options.requestTimeoutMs ?? REQUEST_TIMEOUT_MS);
      this.pending.set(id, { resolve, reject, timer });
      try {
        socket.send(requestFrame(id, method, params));
      } catch (error) {
        this.pending.delete(id);
        clearTimeout(timer);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  /** Ends the connection for good: no reconnect follows. */
  disconnect(reason: string): void {
    this.epoch += 1;
    this.disconnectReason = reason;
    this.autoReconnect = false;
    this.cancelReconnect();
    this.connected = false;
    this.rejectPending(reason);
    const socket = this.socket;
    this.socket = null;
    if (this.attempt) this.fail(this.attempt, new Error(reason));
    closeQuietly(socket);
    // The socket's own close event no longer reaches us: report it here.
    if (socket) this.handlers.onConnectionChange?.(false);
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  private scheduleReconnect(): void {
    if (!this.autoReconnect || this.reconnectTimer !== null) return;
    let delay = this.backoff.next();
    if (this.lastRefusalNotPaired) delay = Math.max(delay, this.options.notPairedReconnectMs ?? NOT_PAIRED_RECONNECT_MS);
    const { texts } = this.options;
    if (texts.reconnectScheduled) console.info(texts.reconnectScheduled(delay));
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (!this.autoReconnect) return;
      if (texts.reconnecting) console.info(texts.reconnecting);
      this.ensureConnected().catch(() => {});
    }, delay);
  }

  private rejectPending(reason: string): void {
    for (const [, request] of this.pending) {
      clearTimeout(request.timer);
      request.reject(new Error(reason));
    }
    this.pending.clear();
  }

  private fail(attempt: Attempt, error: Error): void {
    if (attempt.settled) return;
    attempt.settled = true;
    if (attempt.timer !== null) clearTimeout(attempt.timer);
    if (this.attempt === attempt) this.attempt = null;
    attempt.reject(error);
  }

  /** Lets closes schedule reconnects again (after `disconnect`). */
  enableReconnect(): void {
    this.autoReconnect = true;
  }

  private async connect(): Promise<void> {
    this.cancelReconnect();
    const epoch = this.epoch;
    // The identity first: its first load may take a moment, and the
    // challenge's nonce is answered without waiting for storage.
    const identity = await this.options.identity();
    if (epoch !== this.epoch) throw new Error(this.disconnectReason);
    const old = this.socket;
    const wasConnected = this.connected;
    this.socket = null;
    this.connected = false;
    if (old) {
      // A socket still closing: its own close event no longer reaches us.
      closeQuietly(old);
      this.rejectPending("Gateway connection closed");
      if (wasConnected) this.handlers.onConnectionChange?.(false);
    }

    const socket = this.createSocket(this.url);
    this.socket = socket;
    return new Promise<void>((resolve, reject) => {
      const attempt: Attempt = {
        socket,
        connectId: null,
        settled: false,
        resolve,
        reject,
        timer: null,
        notPaired: false,
      };
      this.attempt = attempt;
      attempt.timer = setTimeout(() => {
        // The close that follows schedules the reconnect.
        this.fail(attempt, new Error("Gateway connection timeout"));
        closeQuietly(socket);
        if (this.socket === socket) this.onSocketGone(socket);
      }, this.options.handshakeTimeoutMs ?? HANDSHAKE_TIMEOUT_MS);

      socket.onmessage = (event) => {
        if (this.socket !== socket) return;
        const frame = parseFrame(event.data);
        if (!frame) return;
        if (frame.kind === "event") {
          if (frame.event === "connect.challenge") {
            if (attempt.settled || attempt.connectId !== null) return;
            void this.answerChallenge(attempt, identity, frame.payload);
            return;
          }
          this.handlers.onEvent?.(frame.event, frame.payload);
          return;
        }
        if (!attempt.settled && frame.id === attempt.connectId) {
          this.finishHandshake(attempt, frame.ok, frame.error);
          return;
        }
        const request = this.pending.get(frame.id);
        if (!request) return;
        this.pending.delete(frame.id);
        clearTimeout(request.timer);
        if (frame.ok) request.resolve(frame.payload);
        else request.reject(new Error(frame.error.message || "Request failed"));
      };
      socket.onerror = () => {
        if (!attempt.settled) this.fail(attempt, new Error("Gateway connection error"));
      };
      socket.onclose = () => {
        if (!attempt.settled) this.fail(attempt, new Error("Gateway connection closed during handshake"));
        if (this.socket === socket) this.onSocketGone(socket);
      };
    });
  }

  private async answerChallenge(attempt: Attempt, identity: DeviceIdentity, payload: Record<string, unknown>) {
    const nonce = typeof payload.nonce === "string" ? payload.nonce : null;
    const id = newUuid();
    attempt.connectId = id;
    let frame: string;
    try {
      const proof = await deviceProof(identity, this.token, nonce, this.options.sign);
      frame = requestFrame(id, "connect", connectParams(this.token, proof));
    } catch (error) {
      this.fail(attempt, error instanceof Error ? error : new Error(String(error)));
      closeQuietly(attempt.socket);
      return;
    }
    if (attempt.settled || this.socket !== attempt.socket) return;
    try {
      attempt.socket.send(frame);
    } catch {
      // The close event that follows fails the handshake.
    }
  }

  private finishHandshake(attempt: Attempt, ok: boolean, error: { code?: string; message?: string }): void {
    if (attempt.timer !== null) clearTimeout(attempt.timer);
    attempt.timer = null;
    if (ok) {
      attempt.settled = true;
      if (this.attempt === attempt) this.attempt = null;
      this.connected = true;
      this.backoff.reset();
      this.lastRefusalNotPaired = false;
      this.handlers.onConnectionChange?.(true);
      attempt.resolve();
      return;
    }
    attempt.notPaired = error.code === "NOT_PAIRED";
    this.lastRefusalNotPaired = attempt.notPaired;
    const text = attempt.notPaired ? this.options.texts.notPaired : error.message || "Gateway connect failed";
    this.handlers.onRefused?.(text, error.code);
    this.fail(attempt, new Error(text));
    // Closed here rather than left to the gateway: one that keeps a refused
    // socket open would otherwise never be asked again.
    closeQuietly(attempt.socket);
    if (this.socket === attempt.socket) this.onSocketGone(attempt.socket);
  }

  private onSocketGone(socket: SocketLike): void {
    if (this.socket !== socket) return;
    this.socket = null;
    this.connected = false;
    this.rejectPending("Gateway connection closed");
    this.handlers.onConnectionChange?.(false);
    this.scheduleReconnect();
  }
}
