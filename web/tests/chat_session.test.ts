import { describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../src/lib/storage";
import type { ChatCallbacks, GatewayChatClient, LocalAgentChatClient } from "../src/protocols/chat_client";
import { createChatSession, STOP_MARK, type ChatAccount, type ChatRoute } from "../src/stores/chat_session";
import { ConversationStorage, messagesKey, type StoredMessage } from "../src/stores/conversation_storage";
import { createServerRoute } from "../src/stores/server_route";
import { FakeNative, settle } from "./fake_native";

interface Options {
  route?: ChatRoute;
  gateway?: GatewayChatClient | null;
  localAgent?: LocalAgentChatClient | null;
  account?: Partial<ChatAccount>;
  /** The platform's answer to a memory post (taken by default). */
  extract?: (messages: unknown[]) => Promise<boolean>;
}

function setup(options: Options = {}) {
  const items = new MemoryStorage();
  const storage = new ConversationStorage(() => items);
  const native = new FakeNative();
  const server = createServerRoute(native.deps());
  const account: ChatAccount = { mode: "builtin", userId: "u1", authToken: "tok", serverUrl: "ws://h/ws", ...options.account };
  let clock = 1_000_000;
  let ids = 0;
  const frames: Array<() => void> = [];
  const notes: Array<[string, string]> = [];
  const extracted: unknown[] = [];
  /** The login each memory post went with. */
  const extractedFor: string[] = [];
  let hidden = false;
  const env = {
    route: options.route ?? "server",
  };
  const session = createChatSession({
    storage,
    route: () => env.route,
    server: () => server.getState(),
    gatewayClient: () => options.gateway ?? null,
    localAgentClient: () => options.localAgent ?? null,
    account: () => account,
    extractMemory: async (a, messages) => {
      extracted.push(...messages);
      extractedFor.push(a.authToken);
      return options.extract ? options.extract(messages) : true;
    },
    setPlan: vi.fn(),
    notify: (title, body) => notes.push([title, body]),
    documentHidden: () => hidden,
    now: () => (clock += 1000),
    newId: () => `id${++ids}`,
    frame: (fn) => {
      frames.push(fn);
      return () => {
        const at = frames.indexOf(fn);
        if (at >= 0) frames.splice(at, 1);
      };
    },
  });
  const stopListening = session.getState().listen(server.getState());
  session.getState().selectConversation();
  const state = () => session.getState();
  return {
    items,
    storage,
    native,
    server,
    session,
    account,
    env,
    notes,
    extracted,
    extractedFor,
    state,
    stopListening,
    hide: (h: boolean) => (hidden = h),
    /** Runs the frames asked for so far (one paint). */
    paint() {
      const due = frames.splice(0);
      for (const fn of due) fn();
      return due.length;
    },
    stored: (id = state().conversationId): StoredMessage[] => storage.messagesOf(id),
    contents: () => state().messages.map((m) => `${m.role}:${m.content}`),
  };
}

async function connectedSetup(options: Options = {}) {
  const s = setup(options);
  await s.server.getState().connect("ws://h/ws", "builtin", { authToken: "tok" });
  return s;
}

describe("sending on the server route", () => {
  it("stores the message, sends it with its history, streams once per frame and stores the reply", async () => {
    const s = await connectedSetup();
    expect(s.session.getState().send("first")).toBe(true);
    await settle();
    s.native.emit("chat.done", { fullContent: "one" });
    expect(s.session.getState().send("second")).toBe(true);
    expect(s.state().streamingText).toBe("");
    await settle();
    expect(s.native.callsOf("send_message")[1]).toMatchObject({
      conversationId: s.state().conversationId,
      content: "second",
      history: [
        { role: "user", content: "first" },
        { role: "assistant", content: "one" },
      ],
    });
    s.native.emit("chat.chunk", { delta: "Hel" });
    s.native.emit("chat.chunk", { delta: "lo" });
    s.native.emit("chat.chunk", { delta: " world" });
    // Three pieces, one paint.
    expect(s.state().streamingText).toBe("");
    expect(s.paint()).toBe(1);
    expect(s.state().streamingText).toBe("Hello world");
    s.native.emit("chat.done", { fullContent: "Hello world!", skillsInvoked: [{ name: "search" }] });
    expect(s.state().streamingText).toBeNull();
    expect(s.paint()).toBe(0);
    expect(s.contents()).toEqual(["user:first", "assistant:one", "user:second", "assistant:Hello world!"]);
    expect(s.state().messages[3].skillsInvoked).toEqual([{ name: "search", output: undefined }]);
    expect(s.stored().map((m) => m.content)).toEqual(["first", "one", "second", "Hello world!"]);
  });

  it.each([
    ["missing", {}],
    ["empty", { fullContent: "" }],
    ["not text", { fullContent: 42 }],
  ])("keeps the text of the pieces when the end's fullContent is %s", async (_name, done) => {
    const s = await connectedSetup();
    s.session.getState().send("hi");
    s.native.emit("chat.chunk", { delta: "ab" });
    s.native.emit("chat.chunk", { delta: 7 });
    s.native.emit("chat.chunk", { delta: "c" });
    s.native.emit("chat.done", done);
    expect(s.contents()).toEqual(["user:hi", "assistant:abc"]);
    expect(s.stored().map((m) => m.content)).toEqual(["hi", "abc"]);
  });

  it("takes a megabyte in one piece", async () => {
    const s = await connectedSetup();
    const big = "x".repeat(1 << 20);
    s.session.getState().send("hi");
    s.native.emit("chat.chunk", { delta: big });
    s.paint();
    expect(s.state().streamingText).toBe(big);
    s.native.emit("chat.done", {});
    expect(s.contents()).toEqual(["user:hi", `assistant:${big}`]);
  });

  it("names the conversation after the first 50 characters once, never splitting a character", async () => {
    const s = await connectedSetup();
    const text = "😀".repeat(60);
    s.session.getState().send(text);
    const id = s.state().conversationId;
    expect(s.storage.findConversation(id)!.title).toBe("😀".repeat(50));
    s.native.emit("chat.done", { fullContent: "ok" });
    s.session.getState().send("another");
    expect(s.storage.findConversation(id)!.title).toBe("😀".repeat(50));
  });

  it("refuses a send, a retry or a suggestion while a reply streams", async () => {
    const s = await connectedSetup();
    s.session.getState().send("one");
    expect(s.session.getState().send("two")).toBe(false);
    expect(s.session.getState().retry()).toBe(false);
    expect(s.contents()).toEqual(["user:one"]);
    await settle();
    expect(s.native.callsOf("send_message")).toHaveLength(1);
  });

  it("shows a failure as an error message that is neither stored nor sent as history", async () => {
    const s = await connectedSetup();
    s.native.fail("send_message", "Not connected");
    s.session.getState().send("hi");
    await settle();
    expect(s.contents()).toEqual(["user:hi", "assistant:Error: Not connected"]);
    expect(s.state().streamingText).toBeNull();
    expect(s.stored().map((m) => m.content)).toEqual(["hi"]);
    s.native.answer("send_message", () => null);
    s.session.getState().send("again");
    await settle();
    expect(s.native.callsOf("send_message").at(-1)!.history).toEqual([{ role: "user", content: "hi" }]);
  });

  it.each([
    ["a lost connection", (s: ReturnType<typeof setup>) => s.native.emit("disconnected", { reason: "stream_ended" }), "Error: Disconnected from the server (stream_ended)"],
    ["a used-up quota", (s: ReturnType<typeof setup>) => s.native.emit("error", { message: "今日额度已用完", code: "RATE_LIMITED" }), "Error: 今日额度已用完"],
    ["disconnect()", (s: ReturnType<typeof setup>) => void s.server.getState().disconnect(), "Error: Disconnected from the server"],
  ])("ends the reply once on %s, keeping what had arrived as cut off", async (_name, cause, shown) => {
    const s = await connectedSetup();
    s.session.getState().send("hi");
    await settle();
    s.native.emit("chat.chunk", { delta: "part" });
    cause(s);
    s.native.emit("chat.done", { fullContent: "late" });
    expect(s.contents()).toEqual(["user:hi", "assistant:part", `assistant:${shown}`]);
    expect(s.state().messages.map((m) => [m.cutOff === true, m.isError === true])).toEqual([
      [false, false],
      [true, false],
      [false, true],
    ]);
    expect(s.state().streamingText).toBeNull();
    expect(s.session.getState().replying()).toBe(false);
  });

  it("stores the cut-off text (not the failure), sends it as history, and shows it again after a restart", async () => {
    const s = await connectedSetup();
    s.session.getState().send("tell me a story");
    await settle();
    s.native.emit("chat.chunk", { delta: "Once upon " });
    s.native.emit("chat.chunk", { delta: "a time" });
    s.native.emit("disconnected", { reason: "stream_ended" });
    expect(s.stored().map((m) => [m.content, m.cutOff])).toEqual([
      ["tell me a story", undefined],
      ["Once upon a time", true],
    ]);
    await s.server.getState().connect("ws://h/ws", "builtin", { authToken: "tok" });
    s.session.getState().send("go on");
    await settle();
    expect(s.native.callsOf("send_message").at(-1)!.history).toEqual([
      { role: "user", content: "tell me a story" },
      { role: "assistant", content: "Once upon a time" },
    ]);
    s.native.emit("chat.done", { fullContent: "The end." });
    s.session.getState().selectConversation();
    expect(s.state().messages.map((m) => [m.content, m.cutOff === true])).toEqual([
      ["tell me a story", false],
      ["Once upon a time", true],
      ["go on", false],
      ["The end.", false],
    ]);
  });

  it("keeps the cut-off text of the private mode on screen only", async () => {
    const s = await connectedSetup();
    s.native.emit("vault.unlocked", { message: "秘洞已开启" });
    s.session.getState().send("secret");
    await settle();
    s.native.emit("chat.chunk", { delta: "hush" });
    s.native.emit("disconnected", { reason: "server_close" });
    expect(s.state().messages.filter((m) => m.cutOff).map((m) => [m.content, m.isVault])).toEqual([["hush", true]]);
    expect(s.stored()).toEqual([]);
  });

  it("stores a reply in the conversation it was sent from, after a mode switch", async () => {
    const s = await connectedSetup();
    s.session.getState().send("in builtin");
    const builtin = s.state().conversationId;
    await settle();
    s.native.emit("chat.chunk", { delta: "par" });
    s.account.mode = "openclaw";
    s.session.getState().selectConversation();
    const other = s.state().conversationId;
    expect(other).not.toBe(builtin);
    expect(s.state().streamingText).toBeNull();
    s.native.emit("chat.chunk", { delta: "tial" });
    s.paint();
    expect(s.state().streamingText).toBeNull();
    s.native.emit("chat.done", { fullContent: "the reply" });
    expect(s.state().messages).toEqual([]);
    expect(s.stored(builtin).map((m) => m.content)).toEqual(["in builtin", "the reply"]);
    expect(s.stored(other)).toEqual([]);
  });
});

describe("stop", () => {
  it("keeps the partial text with its mark, and a late done adds nothing", async () => {
    const s = await connectedSetup();
    s.session.getState().send("hi");
    await settle();
    s.native.emit("chat.chunk", { delta: "partial" });
    s.session.getState().stop();
    await settle();
    expect(s.native.callsOf("stop_generation")).toHaveLength(1);
    s.native.emit("chat.chunk", { delta: " more" });
    s.native.emit("chat.done", { fullContent: "partial more" });
    expect(s.contents()).toEqual(["user:hi", `assistant:partial${STOP_MARK}`]);
    expect(s.stored().map((m) => m.content)).toEqual(["hi", `partial${STOP_MARK}`]);
    expect(s.state().streamingText).toBeNull();
  });

  it.each([
    ["a retry", (s: ReturnType<typeof setup>) => s.session.getState().retry()],
    ["a new message", (s: ReturnType<typeof setup>) => s.session.getState().send("next")],
    ["a new message after a clear", (s: ReturnType<typeof setup>) => s.session.getState().send("next")],
  ])("holds %s until the server has answered the stop: the stopped reply's last pieces never join the next", async (what, next) => {
    const s = await connectedSetup();
    s.session.getState().send("hi");
    await settle();
    s.native.emit("chat.chunk", { delta: "old" });
    let answerStop: (value: unknown) => void = () => {};
    s.native.answer("stop_generation", () => new Promise((resolve) => (answerStop = resolve)));
    if (what.endsWith("clear")) s.session.getState().clearChat();
    else s.session.getState().stop();
    expect(next(s)).toBe(false);
    // Passed on by the native side before its answer to the stop.
    s.native.emit("chat.chunk", { delta: " old tail" });
    s.native.emit("chat.done", { fullContent: "old old tail" });
    answerStop(null);
    await settle();
    expect(next(s)).toBe(true);
    await settle();
    s.native.emit("chat.chunk", { delta: "new" });
    s.paint();
    expect(s.state().streamingText).toBe("new");
    s.native.emit("chat.done", { fullContent: "" });
    expect(s.stored().at(-1)!.content).toBe("new");
    expect(s.native.callsOf("send_message")).toHaveLength(2);
  });

  it("lets the next message go when the stop itself fails", async () => {
    const s = await connectedSetup();
    s.session.getState().send("hi");
    await settle();
    s.native.answer("stop_generation", () => Promise.reject(new Error("not connected")));
    s.session.getState().stop();
    await settle();
    expect(s.session.getState().send("next")).toBe(true);
  });

  it("appends nothing when no text had arrived", async () => {
    const s = await connectedSetup();
    s.session.getState().send("hi");
    s.session.getState().stop();
    expect(s.contents()).toEqual(["user:hi"]);
    expect(s.state().streamingText).toBeNull();
  });
});

describe("retry, load more and clear", () => {
  it("retries the last reply: removed from the screen only, the question sent again", async () => {
    const s = await connectedSetup();
    s.session.getState().send("question");
    s.native.emit("chat.done", { fullContent: "bad answer" });
    expect(s.session.getState().retry()).toBe(true);
    expect(s.contents()).toEqual(["user:question", "user:question"]);
    s.native.emit("chat.done", { fullContent: "good answer" });
    expect(s.stored().map((m) => m.content)).toEqual(["question", "bad answer", "question", "good answer"]);
    // After a restart the old reply is back from storage.
    s.session.getState().selectConversation();
    expect(s.contents()).toEqual(["user:question", "assistant:bad answer", "user:question", "assistant:good answer"]);
  });

  it.each([
    ["with text that had arrived", "part", ["user:question"]],
    ["with nothing that had arrived", "", ["user:question"]],
  ])("retries a failed reply %s: the cut-off text and the failure leave the screen, the question goes again", async (_name, piece, left) => {
    const s = await connectedSetup();
    s.session.getState().send("question");
    await settle();
    if (piece) s.native.emit("chat.chunk", { delta: piece });
    s.native.emit("disconnected", { reason: "stream_ended" });
    await s.server.getState().connect("ws://h/ws", "builtin", { authToken: "tok" });
    expect(s.session.getState().retry()).toBe(true);
    expect(s.contents()).toEqual([...left, "user:question"]);
    await settle();
    expect(s.native.callsOf("send_message").at(-1)).toMatchObject({ content: "question", history: [{ role: "user", content: "question" }] });
  });

  it("loads older pages of 50 until there are none", () => {
    const s = setup();
    const id = s.state().conversationId;
    const messages = Array.from({ length: 120 }, (_, i) => ({
      id: `m${i}`,
      conversationId: id,
      role: i % 2 ? "assistant" : "user",
      content: `text ${i}`,
      timestamp: 1000 + i,
    }));
    s.items.setItem(messagesKey(id), JSON.stringify(messages));
    s.session.getState().selectConversation();
    expect(s.state().messages).toHaveLength(50);
    expect(s.state().hasMore).toBe(true);
    s.session.getState().loadMore();
    expect(s.state().messages.map((m) => m.id).slice(0, 2)).toEqual(["m20", "m21"]);
    expect(s.state().hasMore).toBe(true);
    s.session.getState().loadMore();
    expect(s.state().messages).toHaveLength(120);
    expect(s.state().messages[0].id).toBe("m0");
    expect(s.state().hasMore).toBe(false);
    s.session.getState().loadMore();
    expect(s.state().messages).toHaveLength(120);
  });

  it("clears the stored messages but keeps the conversation and its title", async () => {
    const s = await connectedSetup();
    s.session.getState().send("hello");
    s.native.emit("chat.done", { fullContent: "hi" });
    const id = s.state().conversationId;
    s.session.getState().clearChat();
    expect(s.state().messages).toEqual([]);
    expect(s.state().hasMore).toBe(false);
    expect(s.stored(id)).toEqual([]);
    expect(s.storage.findConversation(id)!.title).toBe("hello");
  });

  it("trims a conversation past 500 stored messages to the newest 200, handing the rest to memory", async () => {
    const s = await connectedSetup();
    const id = s.state().conversationId;
    s.items.setItem(
      messagesKey(id),
      JSON.stringify(Array.from({ length: 499 }, (_, i) => ({ id: `m${i}`, conversationId: id, role: "user", content: `t${i}`, timestamp: i }))),
    );
    s.session.getState().send("q");
    s.native.emit("chat.done", { fullContent: "a" });
    await settle();
    expect(s.stored()).toHaveLength(200);
    expect(s.extracted).toHaveLength(301);
    expect(s.state().messages).toHaveLength(50);
    expect(s.state().hasMore).toBe(true);
  });
});

describe("undoing a clear", () => {
  async function chatted() {
    const s = await connectedSetup();
    s.session.getState().send("hello");
    s.native.emit("chat.done", { fullContent: "hi there" });
    s.session.getState().send("how are you");
    s.native.emit("chat.done", { fullContent: "fine" });
    return s;
  }
  const everything = ["user:hello", "assistant:hi there", "user:how are you", "assistant:fine"];

  it("brings the cleared messages back on screen and in storage, once", async () => {
    const s = await chatted();
    const id = s.state().conversationId;
    s.session.getState().clearChat();
    // Kept in memory only: no item of storage holds them.
    const items = Array.from({ length: s.items.length }, (_, i) => s.items.getItem(s.items.key(i)!)).join("\n");
    expect(items).not.toContain("how are you");
    expect(s.stored(id)).toEqual([]);
    expect(s.state().clearUndoable).toBe(true);
    expect(s.session.getState().undoClear()).toBe(true);
    expect(s.contents()).toEqual(everything);
    expect(s.stored(id).map((m) => m.content)).toEqual(["hello", "hi there", "how are you", "fine"]);
    expect(s.state().clearUndoable).toBe(false);
    expect(s.session.getState().undoClear()).toBe(false);
    // A restart reads them from storage.
    s.session.getState().selectConversation();
    expect(s.contents()).toEqual(everything);
  });

  it("brings back the newest page of a long conversation, the older ones behind load more", () => {
    const s = setup();
    const id = s.state().conversationId;
    s.items.setItem(
      messagesKey(id),
      JSON.stringify(Array.from({ length: 120 }, (_, i) => ({ id: `m${i}`, conversationId: id, role: "user", content: `t${i}`, timestamp: 1000 + i }))),
    );
    s.session.getState().selectConversation();
    s.session.getState().clearChat();
    s.session.getState().undoClear();
    expect(s.state().messages.map((m) => m.id)).toEqual(Array.from({ length: 50 }, (_, i) => `m${70 + i}`));
    expect(s.state().hasMore).toBe(true);
    expect(s.stored(id)).toHaveLength(120);
  });

  it("keeps the first clear's messages when the emptied chat is cleared again", async () => {
    const s = await chatted();
    s.session.getState().clearChat();
    s.session.getState().clearChat();
    expect(s.state().clearUndoable).toBe(true);
    expect(s.session.getState().undoClear()).toBe(true);
    expect(s.contents()).toEqual(everything);
  });

  it("offers nothing when the chat held nothing stored", async () => {
    const s = await connectedSetup();
    s.native.emit("push.message", { content: "a push" });
    s.session.getState().clearChat();
    expect(s.state().clearUndoable).toBe(false);
    expect(s.session.getState().undoClear()).toBe(false);
  });

  it("leaves a push that came after the clear below the messages it brings back", async () => {
    const s = await chatted();
    s.session.getState().clearChat();
    s.native.emit("push.message", { content: "a push" });
    s.session.getState().undoClear();
    expect(s.contents()).toEqual([...everything, "assistant:a push"]);
    expect(s.stored().map((m) => m.content)).not.toContain("a push");
  });

  it.each([
    ["the next message", (s: ReturnType<typeof setup>) => void s.session.getState().send("new start")],
    ["another conversation (mode or user)", (s: ReturnType<typeof setup>) => s.session.getState().selectConversation()],
    ["the user going", (s: ReturnType<typeof setup>) => s.session.getState().forgetUser()],
    ["leaving the emptied chat", (s: ReturnType<typeof setup>) => s.session.getState().forgetCleared()],
  ])("is no longer offered after %s, and the clear stands", async (_name, moveOn) => {
    const s = await chatted();
    const id = s.state().conversationId;
    s.session.getState().clearChat();
    moveOn(s);
    expect(s.state().clearUndoable).toBe(false);
    expect(s.session.getState().undoClear()).toBe(false);
    expect(s.stored(id).map((m) => m.content)).not.toContain("how are you");
    // Not even a clear of the chat as it is now brings them back.
    s.session.getState().clearChat();
    s.session.getState().undoClear();
    expect(s.stored(id).map((m) => m.content)).not.toContain("how are you");
  });

  it("keeps the offer while a send is refused (the stopped reply's server has not answered)", async () => {
    const s = await chatted();
    s.session.getState().send("third");
    await settle();
    s.native.emit("chat.chunk", { delta: "partial" });
    let answerStop: (value: unknown) => void = () => {};
    s.native.answer("stop_generation", () => new Promise((resolve) => (answerStop = resolve)));
    s.session.getState().clearChat();
    expect(s.session.getState().send("next")).toBe(false);
    expect(s.state().clearUndoable).toBe(true);
    answerStop(null);
    await settle();
    expect(s.session.getState().undoClear()).toBe(true);
    expect(s.contents()).toEqual([...everything, "user:third", `assistant:partial${STOP_MARK}`]);
  });

  it.each([
    ["with its text on screen", "partial", ["third", `partial${STOP_MARK}`]],
    ["before any of its text", "", ["third"]],
  ])("brings back a reply cleared while it streamed, %s, as Stop leaves it; its late pieces add nothing", async (_name, piece, back) => {
    const s = await chatted();
    const id = s.state().conversationId;
    s.session.getState().send("third");
    await settle();
    if (piece) s.native.emit("chat.chunk", { delta: piece });
    s.paint();
    expect(s.state().streamingText).toBe(piece);
    s.session.getState().clearChat();
    await settle();
    expect(s.native.callsOf("stop_generation")).toHaveLength(1);
    expect(s.contents()).toEqual([]);
    expect(s.state().streamingText).toBeNull();
    expect(s.stored(id)).toEqual([]);
    // Passed on by the server before it took the stop.
    s.native.emit("chat.chunk", { delta: " more" });
    s.native.emit("chat.done", { fullContent: `${piece} more` });
    s.paint();
    expect(s.contents()).toEqual([]);
    expect(s.state().streamingText).toBeNull();
    expect(s.stored(id)).toEqual([]);

    expect(s.session.getState().undoClear()).toBe(true);
    const contents = ["hello", "hi there", "how are you", "fine", ...back];
    const rows = contents.map((content, i) => `${i % 2 ? "assistant" : "user"}:${content}`);
    expect(s.contents()).toEqual(rows);
    expect(s.stored(id).map((m) => m.content)).toEqual(contents);
    s.session.getState().selectConversation();
    expect(s.contents()).toEqual(rows);
  });

  it("lets the pushes that waited for the streaming reply go with the clear, unannounced", async () => {
    const s = await chatted();
    s.session.getState().send("third");
    await settle();
    s.native.emit("chat.chunk", { delta: "partial" });
    s.hide(true);
    s.native.emit("push.message", { content: "a push" });
    s.session.getState().clearChat();
    expect(s.contents()).toEqual([]);
    expect(s.notes).toEqual([]);
    s.session.getState().undoClear();
    expect(s.contents()).not.toContain("assistant:a push");
  });
});

describe("trimming when the platform's memory does not take the messages", () => {
  /** Stored messages of the current conversation, made to reach `total` with newer ones. */
  function grow(s: ReturnType<typeof setup>, total: number, from: number) {
    const id = s.state().conversationId;
    const now = s.stored();
    const more = Array.from({ length: total - now.length }, (_, i) => ({
      id: `g${from + i}`,
      conversationId: id,
      role: "user",
      content: `g${from + i}`,
      timestamp: 2_000_000_000 + from + i,
    }));
    s.items.setItem(messagesKey(id), JSON.stringify([...now, ...more]));
  }

  it.each([
    ["refuses", () => Promise.resolve(false)],
    ["fails", () => Promise.reject(new Error("offline"))],
  ])("cuts to the newest 200 when the platform %s", async (_name, answer) => {
    const s = await connectedSetup({ extract: answer });
    grow(s, 499, 0);
    s.session.getState().send("q");
    s.native.emit("chat.done", { fullContent: "a" });
    await settle();
    expect(s.stored()).toHaveLength(200);
    expect(s.extracted).toHaveLength(301);
    expect(s.state().messages).toHaveLength(50);
  });

  it("hands what a reply's end cuts to the login it was sent under, though another has come in since", async () => {
    const s = await connectedSetup({ account: { userId: "uA", authToken: "tok-A" } });
    const id = s.state().conversationId;
    s.items.setItem(
      messagesKey(id),
      JSON.stringify(Array.from({ length: 300 }, (_, i) => ({ id: `m${i}`, conversationId: id, role: "user", content: `t${i}`, timestamp: i }))),
    );
    s.session.getState().send("q");
    await settle();
    s.native.emit("chat.chunk", { delta: "partial" });
    // The page's storage is full: storing the cut-off text cuts the conversation.
    let used = 0;
    for (let i = 0; i < s.items.length; i++) used += s.items.key(i)!.length + s.items.getItem(s.items.key(i)!)!.length;
    s.items.quota = used + 50;
    // Another login, then the shell ends the old one's connection, which fails the reply.
    Object.assign(s.account, { userId: "uB", authToken: "tok-B" });
    await s.server.getState().disconnect();
    await settle();
    expect(s.stored().filter((m) => m.cutOff).map((m) => m.content)).toEqual(["partial"]);
    expect(s.stored()).toHaveLength(200);
    expect(s.extractedFor).toEqual(["tok-A"]);
  });

  it("posts one backlog at a time, however long the platform takes, and never the same messages twice", async () => {
    const posts: Array<{ size: number; answer: (ok: boolean) => void }> = [];
    const s = await connectedSetup({
      extract: (messages) => new Promise<boolean>((resolve) => posts.push({ size: messages.length, answer: resolve })),
    });
    grow(s, 499, 0);
    s.session.getState().send("q1");
    s.native.emit("chat.done", { fullContent: "a1" });
    await settle();
    expect(s.stored()).toHaveLength(200);
    expect(posts.map((p) => p.size)).toEqual([301]);
    // The platform has not answered; the conversation passes 500 twice more.
    for (const round of [1, 2]) {
      grow(s, 499, round * 1000);
      s.session.getState().send(`q${round + 1}`);
      s.native.emit("chat.done", { fullContent: `a${round + 1}` });
      await settle();
      expect(s.stored()).toHaveLength(200);
    }
    expect(posts.map((p) => p.size)).toEqual([301]);
    // A reply that cuts nothing posts nothing.
    s.session.getState().send("short");
    s.native.emit("chat.done", { fullContent: "reply" });
    await settle();
    expect(posts).toHaveLength(1);
    posts[0].answer(false);
    await settle();
    // What waited goes in one post, once.
    expect(posts.map((p) => p.size)).toEqual([301, 602]);
    posts[1].answer(true);
    await settle();
    expect(posts).toHaveLength(2);
    expect(s.extracted).toHaveLength(903);
  });
});

describe("push messages", () => {
  it("lands after a reply that streams, in arrival order, never stored", async () => {
    const s = await connectedSetup();
    s.session.getState().send("hi");
    await settle();
    s.native.emit("chat.chunk", { delta: "reply" });
    s.native.emit("push.message", { content: "first push", source: "calendar" });
    s.native.emit("push.message", { content: "second push" });
    expect(s.contents()).toEqual(["user:hi"]);
    s.native.emit("chat.done", {});
    expect(s.contents()).toEqual(["user:hi", "assistant:reply", "assistant:first push", "assistant:second push"]);
    expect(s.state().messages.slice(2).map((m) => [m.isPush, m.source])).toEqual([[true, "calendar"], [true, "system"]]);
    expect(s.stored().map((m) => m.content)).toEqual(["hi", "reply"]);
  });

  it("lands after a reply that cuts its long conversation back", async () => {
    const s = await connectedSetup();
    const id = s.state().conversationId;
    s.items.setItem(
      messagesKey(id),
      JSON.stringify(Array.from({ length: 499 }, (_, i) => ({ id: `m${i}`, conversationId: id, role: "user", content: `t${i}`, timestamp: i }))),
    );
    s.session.getState().selectConversation();
    s.session.getState().send("q");
    await settle();
    s.native.emit("chat.chunk", { delta: "a" });
    s.native.emit("push.message", { content: "push", source: "calendar" });
    s.native.emit("chat.done", { fullContent: "a" });
    await settle();
    expect(s.stored()).toHaveLength(200);
    expect(s.contents().slice(-3)).toEqual(["user:q", "assistant:a", "assistant:push"]);
    expect(s.state().streamingText).toBeNull();
  });

  it("notifies only while the page is hidden, with the first 200 characters", async () => {
    const s = await connectedSetup();
    s.native.emit("push.message", { content: "seen" });
    s.hide(true);
    s.native.emit("push.message", { content: "字".repeat(300) });
    expect(s.notes).toEqual([["泽朵", "字".repeat(200)]]);
  });
});

describe("the vault", () => {
  it("opens the dialog, sends the password, keeps vault messages off the disk and drops them on lock", async () => {
    const s = await connectedSetup();
    s.session.getState().send("normal");
    s.native.emit("chat.done", { fullContent: "normal reply" });
    s.native.emit("vault.password.request", { isFirstTime: true });
    expect(s.state()).toMatchObject({ vaultDialogOpen: true, vaultSetup: true, vaultError: null });
    s.session.getState().submitVault("1234", "1234");
    await settle();
    expect(s.native.callsOf("send_vault_password")).toEqual([{ password: "1234", confirmPassword: "1234", isSetup: true }]);
    s.native.emit("error", { message: "密码错误", code: "VAULT_WRONG_PASSWORD" });
    expect(s.state().vaultError).toBe("密码错误");
    s.native.emit("vault.unlocked", { message: "已进入秘洞" });
    expect(s.state()).toMatchObject({ vaultMode: true, vaultDialogOpen: false, vaultError: null });
    s.session.getState().send("secret");
    s.native.emit("chat.done", { fullContent: "secret reply" });
    expect(s.contents()).toEqual(["user:normal", "assistant:normal reply", "assistant:已进入秘洞", "user:secret", "assistant:secret reply"]);
    expect(JSON.stringify([...Array(s.items.length).keys()].map((i) => s.items.getItem(s.items.key(i)!)))).not.toContain("secret");
    // Vault messages never go out as history either.
    s.session.getState().send("more secret");
    await settle();
    expect(s.native.callsOf("send_message").at(-1)!.history).toEqual([
      { role: "user", content: "normal" },
      { role: "assistant", content: "normal reply" },
    ]);
    s.native.emit("chat.chunk", { delta: "private text" });
    s.native.emit("vault.locked");
    expect(s.state().vaultMode).toBe(false);
    expect(s.contents()).toEqual(["user:normal", "assistant:normal reply"]);
    s.paint();
    expect(s.state().streamingText).toBe("");
    s.native.emit("chat.done", { fullContent: "private text" });
    expect(s.contents()).toEqual(["user:normal", "assistant:normal reply"]);
  });

  it("drops nothing after a lock that came while no reply was in progress", async () => {
    const s = await connectedSetup();
    s.native.emit("vault.unlocked", { message: "" });
    s.native.emit("vault.locked");
    s.session.getState().send("next");
    s.native.emit("chat.done", { fullContent: "kept" });
    expect(s.contents()).toEqual(["user:next", "assistant:kept"]);
  });

  it("does not let the first vault message name the conversation", async () => {
    const s = await connectedSetup();
    s.native.emit("vault.unlocked", { message: "" });
    s.session.getState().send("my bank password hint");
    expect(s.storage.findConversation(s.state().conversationId)!.title).toBe("Chat");
  });

  it.each([
    ["endVault", (s: ReturnType<typeof setup>) => s.session.getState().endVault()],
    ["forgetUser", (s: ReturnType<typeof setup>) => s.session.getState().forgetUser()],
  ])("%s ends vault mode as a lock would: its messages and its reply go, the next message is stored", async (_name, end) => {
    const s = await connectedSetup();
    s.session.getState().send("normal");
    s.native.emit("chat.done", { fullContent: "normal reply" });
    s.native.emit("vault.unlocked", { message: "已进入秘洞" });
    s.session.getState().send("secret");
    s.native.emit("chat.chunk", { delta: "private" });
    end(s);
    expect(s.state()).toMatchObject({ vaultMode: false, vaultDialogOpen: false, vaultError: null });
    expect(s.contents()).toEqual(["user:normal", "assistant:normal reply"]);
    s.native.emit("chat.done", { fullContent: "private reply" });
    expect(s.contents()).toEqual(["user:normal", "assistant:normal reply"]);
    s.session.getState().send("after");
    s.native.emit("chat.done", { fullContent: "after reply" });
    expect(s.stored().map((m) => m.content)).toEqual(["normal", "normal reply", "after", "after reply"]);
  });

  it("endVault closes a pending password request and leaves a reply outside the vault alone", async () => {
    const s = await connectedSetup();
    s.native.emit("vault.password.request", { isFirstTime: true });
    s.session.getState().send("plain");
    s.native.emit("chat.chunk", { delta: "kept" });
    s.session.getState().endVault();
    expect(s.state()).toMatchObject({ vaultDialogOpen: false, vaultSetup: false, vaultMode: false });
    s.native.emit("chat.done", { fullContent: "kept" });
    expect(s.contents()).toEqual(["user:plain", "assistant:kept"]);
  });

  it("forgetUser drops the last user's quote and chosen attachments", () => {
    const s = setup();
    s.session.getState().quote("a quoted line");
    s.session.getState().setPendingAttachments([{ id: "f1", type: "file", url: "https://h/f1", name: "a.txt", size: 1, mimeType: "text/plain" }]);
    s.session.getState().forgetUser();
    expect(s.state()).toMatchObject({ quotedText: null, pendingAttachments: [] });
  });

  it("drops files whose upload ends after their user has gone, logged out or with the next login in", () => {
    const s = setup();
    const file = (id: string) => ({ id, type: "file", url: `https://h/${id}`, name: `${id}.txt`, size: 1, mimeType: "text/plain" }) as const;
    const ids = () => s.state().pendingAttachments.map((a) => a.id);
    s.session.getState().addAttachments([file("f1")], "u1");
    s.session.getState().addAttachments([file("f2")], "u1");
    expect(ids()).toEqual(["f1", "f2"]);
    // The user leaves while two more uploads are on their way.
    s.session.getState().forgetUser();
    Object.assign(s.account, { userId: "" });
    s.session.getState().addAttachments([file("f3")], "u1");
    expect(ids()).toEqual([]);
    Object.assign(s.account, { userId: "u2" });
    s.session.getState().addAttachments([file("f4")], "u1");
    expect(ids()).toEqual([]);
    // The next user's own upload is theirs.
    s.session.getState().addAttachments([file("f5")], "u2");
    expect(ids()).toEqual(["f5"]);
  });

  it("shows a failed password send in the dialog, and closing clears it", async () => {
    const s = await connectedSetup();
    s.native.emit("vault.password.request", {});
    s.native.fail("send_vault_password", "Not connected");
    s.session.getState().submitVault("abcd");
    await settle();
    expect(s.state().vaultError).toBe("Not connected");
    s.session.getState().closeVault();
    expect(s.state()).toMatchObject({ vaultDialogOpen: false, vaultError: null });
  });
});

class FakeGateway implements GatewayChatClient {
  readonly sessionKey = "quorvik-u1";
  calls: Array<{ text: string; callbacks: ChatCallbacks; options?: { signal?: AbortSignal; attachments?: unknown[] } }> = [];
  finish!: () => void;
  fail!: (e: unknown) => void;
  async ensureConnected() {}
  sendChat(text: string, callbacks: ChatCallbacks, options?: { signal?: AbortSignal; attachments?: unknown[] }) {
    this.calls.push({ text, callbacks, options });
    return new Promise<void>((resolve, reject) => {
      this.finish = resolve;
      this.fail = reject;
    });
  }
}

describe("the page's own routes", () => {
  it("streams pieces from the gateway, starts over on a reset and stores the reply", async () => {
    const gateway = new FakeGateway();
    const s = setup({ route: "gateway", gateway });
    s.session.getState().setPendingAttachments([{ id: "f", type: "image", url: "/f.png", name: "f.png", size: 9, mimeType: "image/png" }]);
    s.session.getState().send("hi");
    expect(s.state().agentStreaming).toBe(true);
    const { callbacks, options } = gateway.calls[0];
    expect(options!.attachments).toEqual([{ name: "f.png", size: 9, mimeType: "image/png", url: "/f.png" }]);
    callbacks.onChunk("Hel");
    callbacks.onChunk("lo");
    s.paint();
    expect(s.state().streamingText).toBe("Hello");
    callbacks.onReset!();
    callbacks.onChunk("Again");
    s.paint();
    expect(s.state().streamingText).toBe("Again");
    callbacks.onDone("Again, done");
    gateway.finish();
    await settle();
    expect(s.state()).toMatchObject({ agentStreaming: false, streamingText: null });
    expect(s.contents()).toEqual(["user:hi", "assistant:Again, done"]);
    expect(s.stored().map((m) => m.content)).toEqual(["hi", "Again, done"]);
  });

  it("aborts the gateway's reply on stop and keeps what came", async () => {
    const gateway = new FakeGateway();
    const s = setup({ route: "gateway", gateway });
    s.session.getState().send("hi");
    gateway.calls[0].callbacks.onChunk("some");
    s.session.getState().stop();
    expect(gateway.calls[0].options!.signal!.aborted).toBe(true);
    gateway.calls[0].callbacks.onDone("some more");
    expect(s.contents()).toEqual(["user:hi", `assistant:some${STOP_MARK}`]);
    expect(s.state().agentStreaming).toBe(false);
    expect(s.native.callsOf("stop_generation")).toEqual([]);
  });

  it("tells while the gateway holds the reply for a queued run, until the reply ends", async () => {
    const gateway = new FakeGateway();
    const s = setup({ route: "gateway", gateway });
    s.session.getState().send("hi");
    const { callbacks } = gateway.calls[0];
    callbacks.onWaiting!(true);
    expect(s.state().awaitingQueuedRun).toBe(true);
    callbacks.onWaiting!(false);
    expect(s.state().awaitingQueuedRun).toBe(false);
    callbacks.onWaiting!(true);
    callbacks.onDone("");
    expect(s.state().awaitingQueuedRun).toBe(false);
    // A late word of the ended reply changes nothing.
    callbacks.onWaiting!(true);
    expect(s.state().awaitingQueuedRun).toBe(false);
  });

  it("shows a connection the gateway could not make as an error", async () => {
    const gateway = new FakeGateway();
    const s = setup({ route: "gateway", gateway });
    s.session.getState().send("hi");
    gateway.fail(new Error("pairing required"));
    await settle();
    expect(s.contents()).toEqual(["user:hi", "assistant:Error: pairing required"]);
    expect(s.state().agentStreaming).toBe(false);
  });

  it.each([
    ["gateway", "Error: OpenClaw not configured."],
    ["localAgent", "Error: Pelmo not configured."],
  ] as const)("says so when the %s route has no client", (route, shown) => {
    const s = setup({ route });
    s.session.getState().send("hi");
    expect(s.contents()).toEqual(["user:hi", `assistant:${shown}`]);
    expect(s.state().streamingText).toBeNull();
  });

  it("runs the local agent on the user's thread, without attachments", async () => {
    const calls: Array<[string, string, { signal?: AbortSignal } | undefined]> = [];
    const localAgent: LocalAgentChatClient = {
      checkHealth: async () => true,
      async sendChat(text, threadId, callbacks, options) {
        calls.push([text, threadId, options]);
        callbacks.onChunk("fine");
        callbacks.onDone("fine");
      },
    };
    const s = setup({ route: "localAgent", localAgent, account: { userId: "" } });
    s.session.getState().send("how are you");
    await settle();
    expect(calls[0][1]).toBe("quorvik-pelmo-local");
    expect(Object.keys(calls[0][2]!)).toEqual(["signal"]);
    expect(s.contents()).toEqual(["user:how are you", "assistant:fine"]);
  });

  it("appends a gateway push at once", () => {
    const s = setup({ route: "gateway", gateway: new FakeGateway() });
    s.session.getState().gatewayPush("reminder");
    expect(s.state().messages[0]).toMatchObject({ content: "reminder", isPush: true });
  });
});

describe("listeners", () => {
  it("are removed when the shell ends", async () => {
    const s = await connectedSetup();
    s.stopListening();
    s.native.emit("push.message", { content: "nobody hears" });
    s.native.emit("vault.password.request", { isFirstTime: true });
    expect(s.state().messages).toEqual([]);
    expect(s.state().vaultDialogOpen).toBe(false);
  });
});
