import { describe, expect, it, vi } from "vitest";
import {
  Bridge,
  Channel,
  pageTransport,
  postMessageTransport,
  webSocketTransport,
  type Incoming,
  type PageEnv,
  type Request,
  type SocketLike,
  type Transport,
} from "../src/native/bridge";

class FakeTransport implements Transport {
  sent: Request[] = [];
  onreceive: (item: Incoming) => void = () => {};
  onclose: (reason: string) => void = () => {};
  send(request: Request): void {
    this.sent.push(request);
  }
  reply(id: number, value: unknown): void {
    this.onreceive({ kind: "reply", id, ok: true, value });
  }
  fail(id: number, error: unknown): void {
    this.onreceive({ kind: "reply", id, ok: false, error });
  }
  push(channel: number, message: unknown): void {
    this.onreceive({ kind: "channel", channel, message });
  }
}

function setup() {
  const transport = new FakeTransport();
  return { transport, bridge: new Bridge(transport) };
}

type Outcome = { ok: unknown } | { err: unknown } | "pending";

/** Follows a promise without awaiting it, so tests can look at unsettled ones. */
function track(promise: Promise<unknown>): { outcome: Outcome } {
  const t: { outcome: Outcome } = { outcome: "pending" };
  promise.then(
    (ok) => (t.outcome = { ok }),
    (err) => (t.outcome = { err }),
  );
  return t;
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("invoke", () => {
  it("sends each call with its own numeric id, command and JSON args", () => {
    const { transport, bridge } = setup();
    void bridge.invoke("frontend_log", { msg: "a" });
    void bridge.invoke("list_agents");
    void bridge.invoke("get_agent_logs", { name: "x", lines: undefined });
    expect(transport.sent).toEqual([
      { id: 1, cmd: "frontend_log", args: { msg: "a" }, bytes: false },
      { id: 2, cmd: "list_agents", args: {}, bytes: false },
      // Undefined optional arguments are left out, as JSON has no undefined.
      { id: 3, cmd: "get_agent_logs", args: { name: "x" }, bytes: false },
    ]);
  });

  it("sends a copy of the args taken at call time", () => {
    const { transport, bridge } = setup();
    const args = { history: [{ role: "user", content: "hi" }] };
    void bridge.invoke("send_message", args);
    args.history[0].content = "changed";
    expect(transport.sent[0].args).toEqual({ history: [{ role: "user", content: "hi" }] });
  });

  it("settles each call with the reply of its id, whatever the order of the replies", async () => {
    const { transport, bridge } = setup();
    const a = bridge.invoke("a");
    const b = bridge.invoke("b");
    const c = bridge.invoke("c");
    const [ia, ib, ic] = transport.sent.map((r) => r.id);
    transport.reply(ic, { running: true, pid: 7 });
    transport.reply(ia, null);
    transport.reply(ib, ["x", "y"]);
    await expect(a).resolves.toBeNull();
    await expect(b).resolves.toEqual(["x", "y"]);
    await expect(c).resolves.toEqual({ running: true, pid: 7 });
  });

  it.each([
    ["Command nope not found"],
    ["invalid args `msg` for command `frontend_log`: command frontend_log missing required key msg"],
    [""],
  ])("rejects with the native error text %j itself", async (text) => {
    const { transport, bridge } = setup();
    const call = bridge.invoke("x");
    transport.fail(transport.sent[0].id, text);
    await expect(call).rejects.toBe(text);
  });

  it("settles a call once and ignores replies to ids it does not know", async () => {
    const { transport, bridge } = setup();
    const first = track(bridge.invoke("first"));
    const second = track(bridge.invoke("second"));
    const [id1, id2] = transport.sent.map((r) => r.id);
    transport.reply(999, "stray");
    transport.fail(-1, "stray");
    transport.reply(id1, "one");
    transport.fail(id1, "late error");
    transport.reply(id1, "late value");
    await flush();
    expect(first.outcome).toEqual({ ok: "one" });
    expect(second.outcome).toBe("pending");
    transport.fail(id2, "two");
    await flush();
    expect(second.outcome).toEqual({ err: "two" });
  });

  it("settles a call that the transport answers while sending", async () => {
    const transport = new FakeTransport();
    transport.send = (request) => transport.reply(request.id, "at once");
    await expect(new Bridge(transport).invoke("x")).resolves.toBe("at once");
  });

  it("fails pending and later calls with the reason when the transport closes", async () => {
    const { transport, bridge } = setup();
    const pending = bridge.invoke("x");
    transport.onclose("gone");
    await expect(pending).rejects.toBe("gone");
    await expect(bridge.invoke("y")).rejects.toBe("gone");
    expect(transport.sent).toHaveLength(1);
  });

  it.each([
    ["Uint8Array", new Uint8Array([1, 2, 3])],
    ["ArrayBuffer", new Uint8Array([1, 2, 3]).buffer],
  ])("sends a %s as a bytes payload with null args", (_name, payload) => {
    const { transport, bridge } = setup();
    void bridge.invoke("frontend_log", payload);
    expect(transport.sent).toEqual([{ id: 1, cmd: "frontend_log", args: null, bytes: true }]);
  });
});

describe("Channel", () => {
  it("has an id unique on the page and writes itself as __CHANNEL__:<id>", () => {
    const a = new Channel();
    const b = new Channel();
    expect(Number.isInteger(a.id)).toBe(true);
    expect(b.id).not.toBe(a.id);
    expect(a.toJSON()).toBe(`__CHANNEL__:${a.id}`);
    expect(JSON.stringify({ onEvent: a })).toBe(`{"onEvent":"__CHANNEL__:${a.id}"}`);
  });

  it("reaches the native side as its __CHANNEL__ string wherever it sits in the args", () => {
    const { transport, bridge } = setup();
    const events = new Channel();
    const progress = new Channel();
    void bridge.invoke("connect_server", {
      url: "ws://x",
      onEvent: events,
      nested: { list: [progress] },
    });
    expect(transport.sent[0].args).toEqual({
      url: "ws://x",
      onEvent: `__CHANNEL__:${events.id}`,
      nested: { list: [`__CHANNEL__:${progress.id}`] },
    });
  });

  it("delivers pushed messages to the right channel in arrival order", () => {
    const { transport } = setup();
    const got: string[] = [];
    const a = new Channel<{ type: string }>((m) => got.push(`a:${m.type}`));
    const b = new Channel<{ type: string }>();
    b.onmessage = (m) => got.push(`b:${m.type}`);
    transport.push(a.id, { type: "chat.chunk" });
    transport.push(b.id, { type: "step" });
    transport.push(987654, { type: "nobody" });
    transport.push(a.id, { type: "chat.done" });
    transport.push(b.id, { type: "done" });
    expect(got).toEqual(["a:chat.chunk", "b:step", "a:chat.done", "b:done"]);
  });

  it("drops what arrives for a closed channel, and frees it", () => {
    const { transport } = setup();
    const got: number[] = [];
    const old = new Channel<number>((n) => got.push(n));
    const current = new Channel<number>((n) => got.push(n * 10));
    transport.push(old.id, 1);
    old.close();
    expect(old.closed).toBe(true);
    expect(current.closed).toBe(false);
    transport.push(old.id, 2);
    transport.push(current.id, 3);
    old.close(); // twice is harmless
    expect(got).toEqual([1, 30]);
  });

  it("reaches channels made before and after the bridge", () => {
    const early = new Channel<number>();
    const { transport } = setup();
    const late = new Channel<number>();
    const got: number[] = [];
    early.onmessage = (n) => got.push(n);
    late.onmessage = (n) => got.push(n * 10);
    transport.push(early.id, 1);
    transport.push(late.id, 2);
    expect(got).toEqual([1, 20]);
  });
});

function fakeWindow(protocol = "quorvik:", search = "") {
  return {
    location: { protocol, search },
    posted: [] as Array<[unknown, string]>,
    postMessage(message: unknown, origin: string) {
      this.posted.push([message, origin]);
    },
  };
}

type Ipc = { receive(items: unknown): void };
const ipcOf = (win: object) => (win as { __QUORVIK_IPC__: Ipc }).__QUORVIK_IPC__;

describe("postMessage transport (in the app)", () => {
  it("posts each call as a __quorvik invoke message to any origin", () => {
    const win = fakeWindow();
    const bridge = new Bridge(postMessageTransport(win));
    const ch = new Channel();
    void bridge.invoke("install_openclaw", { provider: "p", onProgress: ch });
    void bridge.invoke("frontend_log", new Uint8Array([9]));
    expect(win.posted).toEqual([
      [
        {
          __quorvik: "invoke",
          id: 1,
          cmd: "install_openclaw",
          args: { provider: "p", onProgress: `__CHANNEL__:${ch.id}` },
          bytes: false,
        },
        "*",
      ],
      [{ __quorvik: "invoke", id: 2, cmd: "frontend_log", args: null, bytes: true }, "*"],
    ]);
  });

  it("installs __QUORVIK_IPC__ so that it cannot be replaced", () => {
    const win = fakeWindow();
    postMessageTransport(win);
    const descriptor = Object.getOwnPropertyDescriptor(win, "__QUORVIK_IPC__")!;
    expect(descriptor.writable).toBe(false);
    expect(descriptor.configurable).toBe(false);
    expect(() => {
      (win as unknown as { __QUORVIK_IPC__: unknown }).__QUORVIK_IPC__ = { receive() {} };
    }).toThrow(TypeError);
    expect(() => {
      ipcOf(win).receive = () => {};
    }).toThrow(TypeError);
  });

  it("handles a batch of items in order: replies, errors and channel messages", async () => {
    const win = fakeWindow();
    const bridge = new Bridge(postMessageTransport(win));
    const seen: string[] = [];
    const events = new Channel<string>((m) => seen.push(`event ${m}`));
    const ok = bridge.invoke<string>("ok").then((v) => seen.push(`reply ${v}`));
    const err = bridge.invoke("err").catch((e) => seen.push(`error ${e}`));
    ipcOf(win).receive([
      { kind: "channel", channel: events.id, message: "first" },
      { kind: "reply", id: 1, ok: true, value: "one" },
      { kind: "bogus" },
      null,
      { kind: "reply", id: 2, ok: false, error: "Command err not found" },
      { kind: "channel", channel: events.id, message: "second" },
    ]);
    await Promise.all([ok, err]);
    // Channel messages are handed over during the batch, replies settle right after it.
    expect(seen).toEqual(["event first", "event second", "reply one", "error Command err not found"]);
  });

  it("goes on with the batch when a channel handler throws", () => {
    const win = fakeWindow();
    new Bridge(postMessageTransport(win));
    const got: number[] = [];
    const bad = new Channel(() => {
      throw new Error("handler bug");
    });
    const good = new Channel<number>((n) => got.push(n));
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    ipcOf(win).receive([
      { kind: "channel", channel: good.id, message: 1 },
      { kind: "channel", channel: bad.id, message: 0 },
      { kind: "channel", channel: good.id, message: 2 },
    ]);
    consoleError.mockRestore();
    expect(got).toEqual([1, 2]);
  });

  it("ignores a receive call without an array", () => {
    const win = fakeWindow();
    new Bridge(postMessageTransport(win));
    expect(() => ipcOf(win).receive({ kind: "reply", id: 1, ok: true })).not.toThrow();
  });
});

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  private listeners = new Map<string, Array<(event: never) => void>>();
  constructor(readonly url: string) {}
  send(data: string): void {
    if (this.readyState !== 1) throw new Error("send before open");
    this.sent.push(data);
  }
  addEventListener(type: string, listener: (event: never) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  emit(type: string, event: object = {}): void {
    for (const l of this.listeners.get(type) ?? []) (l as (e: object) => void)(event);
  }
  open(): void {
    this.readyState = 1;
    this.emit("open");
  }
  line(text: string): void {
    this.emit("message", { data: text });
  }
}

function socketSetup() {
  let socket!: FakeSocket;
  const transport = webSocketTransport("ws://127.0.0.1:9000", (url) => (socket = new FakeSocket(url)));
  return { socket, bridge: new Bridge(transport) };
}

describe("WebSocket transport (against the test host)", () => {
  it("queues calls until the socket opens, then sends them in order as host lines", () => {
    const { socket, bridge } = socketSetup();
    const ch = new Channel();
    void bridge.invoke("frontend_log", { msg: "one" });
    void bridge.invoke("connect_server", { url: "ws://s", onEvent: ch });
    void bridge.invoke("frontend_log", new Uint8Array([1]));
    expect(socket.url).toBe("ws://127.0.0.1:9000");
    expect(socket.sent).toEqual([]);
    socket.open();
    void bridge.invoke("list_agents");
    expect(socket.sent.map((line) => JSON.parse(line))).toEqual([
      { id: 1, cmd: "frontend_log", args: { msg: "one" } },
      { id: 2, cmd: "connect_server", args: { url: "ws://s", onEvent: `__CHANNEL__:${ch.id}` } },
      { id: 3, cmd: "frontend_log", bytes: true },
      { id: 4, cmd: "list_agents", args: {} },
    ]);
  });

  it("reads the host's ok, err and channel lines", async () => {
    const { socket, bridge } = socketSetup();
    socket.open();
    const got: unknown[] = [];
    const ch = new Channel((m) => got.push(m));
    const nullResult = bridge.invoke("frontend_log", { msg: "x" });
    const falseResult = bridge.invoke("check_local_pelmo_installed");
    const failed = bridge.invoke("nope");
    socket.line(`{"channel":${ch.id},"message":{"type":"connected","payload":{}}}`);
    socket.line('{"id":null,"err":"host: bad request line"}');
    socket.line("not json");
    socket.line('{"id":3,"err":"Command nope not found"}');
    socket.line('{"id":2,"ok":false}');
    socket.line('{"id":1,"ok":null}');
    await expect(nullResult).resolves.toBeNull();
    await expect(falseResult).resolves.toBe(false);
    await expect(failed).rejects.toBe("Command nope not found");
    expect(got).toEqual([{ type: "connected", payload: {} }]);
  });

  it("fails pending calls when the socket closes", async () => {
    const { socket, bridge } = socketSetup();
    const call = bridge.invoke("frontend_log", { msg: "x" });
    socket.emit("close", { code: 1011, reason: "host exited (1)" });
    await expect(call).rejects.toBe(
      "connection to the test host ws://127.0.0.1:9000 closed (1011: host exited (1))",
    );
  });
});

describe("choosing the transport", () => {
  function choose(protocol: string, search: string) {
    const win: PageEnv = fakeWindow(protocol, search);
    const opened: string[] = [];
    const transport = pageTransport(win, (url) => {
      opened.push(url);
      return new FakeSocket(url);
    });
    return { win, opened, bridge: new Bridge(transport) };
  }

  it("uses the native shell on the quorvik: origin, even with a host parameter", () => {
    const { win, opened, bridge } = choose("quorvik:", "?host=ws://127.0.0.1:9000");
    void bridge.invoke("frontend_log", { msg: "x" });
    expect(opened).toEqual([]);
    expect((win as ReturnType<typeof fakeWindow>).posted).toHaveLength(1);
    expect(ipcOf(win)).toBeDefined();
  });

  it("uses the test host named by the host parameter elsewhere", () => {
    const { win, opened } = choose("http:", "?x=1&host=ws%3A%2F%2F127.0.0.1%3A9000");
    expect(opened).toEqual(["ws://127.0.0.1:9000"]);
    expect(ipcOf(win)).toBeUndefined();
  });

  it("fails every call with a clear text when there is no native side", async () => {
    const { opened, bridge } = choose("http:", "");
    expect(opened).toEqual([]);
    await expect(bridge.invoke("frontend_log", { msg: "x" })).rejects.toMatch(/^no native side/);
  });

  it("fails every call when the host address cannot be opened", async () => {
    const win = fakeWindow("http:", "?host=nonsense");
    const bridge = new Bridge(
      pageTransport(win, () => {
        throw new SyntaxError("Invalid URL");
      }),
    );
    await expect(bridge.invoke("x")).rejects.toBe(
      "cannot open the test host nonsense: SyntaxError: Invalid URL",
    );
  });
});
