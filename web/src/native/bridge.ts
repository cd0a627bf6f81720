// The page's only road to the native side: commands (`invoke`) and channels
// through which the native side pushes messages later.

/** One item that the native side delivers to the page. */
export type Incoming =
  | { kind: "reply"; id: number; ok: true; value: unknown }
  | { kind: "reply"; id: number; ok: false; error: unknown }
  | { kind: "channel"; channel: number; message: unknown };

/** One command call as a transport carries it. */
export interface Request {
  id: number;
  cmd: string;
  /** JSON arguments, channels already written as "__CHANNEL__:<id>"; null for a bytes payload. */
  args: Record<string, unknown> | null;
  bytes: boolean;
}

/** Carries requests out and incoming items back. The bridge sets the two callbacks. */
export interface Transport {
  send(request: Request): void;
  /** Called for every incoming item, in arrival order. */
  onreceive: (item: Incoming) => void;
  /** Called when nothing more can be carried; pending and later calls fail with `reason`. */
  onclose: (reason: string) => void;
}

export type Args = Record<string, unknown> | ArrayBuffer | Uint8Array;

const CHANNEL_PREFIX = "__CHANNEL__:";
const channels = new Map<number, Channel<never>>();
let nextChannelId = 1;

/**
 * A channel the native side pushes messages into. Passed inside command
 * arguments it serialises itself as "__CHANNEL__:<id>".
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    if (onmessage) this.onmessage = onmessage;
    // Kept until closed: the native side may push at any later time.
    channels.set(this.id, this as Channel<never>);
  }

  /** Frees the channel: whatever the native side still pushes into it is dropped. */
  close(): void {
    channels.delete(this.id);
    this.onmessage = () => {};
  }

  get closed(): boolean {
    return !channels.has(this.id);
  }

  toJSON(): string {
    return CHANNEL_PREFIX + this.id;
  }
}

function deliverToChannel(id: number, message: unknown): void {
  const channel = channels.get(id) as Channel<unknown> | undefined;
  if (!channel) return;
  try {
    channel.onmessage(message);
  } catch (e) {
    // One faulty handler must not stop the items that follow it.
    console.error("channel handler failed", e);
  }
}

function isBytes(args: unknown): args is ArrayBuffer | ArrayBufferView {
  return args instanceof ArrayBuffer || ArrayBuffer.isView(args);
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

/** Matches calls to answers over one transport. */
export class Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private closed: string | null = null;

  constructor(private readonly transport: Transport) {
    transport.onreceive = (item) => this.receive(item);
    transport.onclose = (reason) => this.close(reason);
  }

  invoke<T>(cmd: string, args?: Args): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      if (this.closed !== null) {
        reject(this.closed);
        return;
      }
      const id = this.nextId++;
      // Native commands read no raw body: only the fact that bytes were sent crosses.
      const request: Request = isBytes(args)
        ? { id, cmd, args: null, bytes: true }
        : { id, cmd, args: JSON.parse(JSON.stringify(args ?? {})), bytes: false };
      // Registered before sending: a transport may answer synchronously.
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      try {
        this.transport.send(request);
      } catch (e) {
        this.pending.delete(id);
        throw e;
      }
    });
  }

  private receive(item: Incoming): void {
    if (item.kind === "channel") {
      deliverToChannel(item.channel, item.message);
      return;
    }
    const entry = this.pending.get(item.id);
    if (!entry) return;
    this.pending.delete(item.id);
    if (item.ok) entry.resolve(item.value);
    else entry.reject(item.error);
  }

  private close(reason: string): void {
    if (this.closed !== null) return;
    this.closed = reason;
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const entry of waiting) entry.reject(reason);
  }
}

// ---------------------------------------------------------------------------
// In the app: window.postMessage out, window.__QUORVIK_IPC__.receive(items) in.

export interface AppWindow {
  postMessage(message: unknown, targetOrigin: string): void;
}

function toIncoming(raw: unknown): Incoming | null {
  if (typeof raw !== "object" || raw === null) return null;
  const item = raw as Record<string, unknown>;
  if (item.kind === "channel" && typeof item.channel === "number") {
    return { kind: "channel", channel: item.channel, message: item.message };
  }
  if (item.kind === "reply" && typeof item.id === "number") {
    return item.ok === true
      ? { kind: "reply", id: item.id, ok: true, value: item.value }
      : { kind: "reply", id: item.id, ok: false, error: item.error };
  }
  return null;
}

export function postMessageTransport(win: AppWindow): Transport {
  const transport: Transport = {
    send({ id, cmd, args, bytes }) {
      win.postMessage({ __quorvik: "invoke", id, cmd, args, bytes }, "*");
    },
    onreceive: () => {},
    onclose: () => {},
  };
  const receive = (items: unknown): void => {
    if (!Array.isArray(items)) return;
    for (const raw of items) {
      const item = toIncoming(raw);
      if (item) transport.onreceive(item);
    }
  };
  // Fixed so that no other script on the page can take the native side's replies.
  Object.defineProperty(win, "__QUORVIK_IPC__", {
    value: Object.freeze({ receive }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
  return transport;
}

// ---------------------------------------------------------------------------
// Against the test host: a WebSocket whose messages are the host's stdio lines.

const OPEN = 1;

/** What the transport needs of a WebSocket (the browser's or the `ws` package's). */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  addEventListener(type: "open", listener: () => void): void;
  addEventListener(type: "message", listener: (event: { data: unknown }) => void): void;
  addEventListener(type: "close", listener: (event: { code: number; reason: string }) => void): void;
}

function fromHostLine(line: unknown): Incoming | null {
  if (typeof line !== "string") return null;
  let msg: unknown;
  try {
    msg = JSON.parse(line);
  } catch {
    return null;
  }
  if (typeof msg !== "object" || msg === null) return null;
  const m = msg as Record<string, unknown>;
  if (typeof m.channel === "number" && "message" in m) {
    return { kind: "channel", channel: m.channel, message: m.message };
  }
  if (typeof m.id !== "number") return null;
  if ("ok" in m) return { kind: "reply", id: m.id, ok: true, value: m.ok };
  if ("err" in m) return { kind: "reply", id: m.id, ok: false, error: m.err };
  return null;
}

export function webSocketTransport(
  url: string,
  open: (url: string) => SocketLike = (u) => new WebSocket(u),
): Transport {
  const socket = open(url);
  const queued: string[] = [];
  const transport: Transport = {
    send({ id, cmd, args, bytes }) {
      const line = JSON.stringify(bytes ? { id, cmd, bytes: true } : { id, cmd, args });
      if (socket.readyState === OPEN) socket.send(line);
      else queued.push(line);
    },
    onreceive: () => {},
    onclose: () => {},
  };
  socket.addEventListener("open", () => {
    for (const line of queued.splice(0)) socket.send(line);
  });
  socket.addEventListener("message", (event) => {
    const item = fromHostLine(event.data);
    if (item) transport.onreceive(item);
  });
  socket.addEventListener("close", (event) => {
    const detail = event.reason ? `${event.code}: ${event.reason}` : `${event.code}`;
    transport.onclose(`connection to the test host ${url} closed (${detail})`);
  });
  return transport;
}

// ---------------------------------------------------------------------------

/** A transport that fails every call with `reason`. */
export function failedTransport(reason: string): Transport {
  const transport: Transport = {
    send() {
      transport.onclose(reason);
    },
    onreceive: () => {},
    onclose: () => {},
  };
  return transport;
}

export interface PageEnv extends AppWindow {
  location: { protocol: string; search: string };
}

/** In the app the native shell; with `?host=ws://…` the test host; else nothing. */
export function pageTransport(env: PageEnv, open?: (url: string) => SocketLike): Transport {
  if (env.location.protocol === "quorvik:") return postMessageTransport(env);
  const host = new URLSearchParams(env.location.search).get("host");
  if (host) {
    try {
      return webSocketTransport(host, open);
    } catch (e) {
      return failedTransport(`cannot open the test host ${host}: ${String(e)}`);
    }
  }
  return failedTransport(
    "no native side: the page runs outside ZALTO Desktop and has no ?host= test host",
  );
}

let pageBridge: Bridge | null = null;

/** Calls a native command; rejects with the native side's error text. */
export function invoke<T>(cmd: string, args?: Args): Promise<T> {
  // Made on first use so that importing this module touches no browser globals.
  pageBridge ??= new Bridge(pageTransport(window));
  return pageBridge.invoke<T>(cmd, args);
}
