// The reply's rules on their own: no store, no page; a plain screen object
// stands for the session around them.
import { describe, expect, it } from "vitest";
import { ReplyRules, STOP_MARK, type Reply, type ReplyState } from "../src/stores/chat_session/reply";
import type { ChatAccount, ChatMessage } from "../src/stores/chat_session/types";

function setup() {
  const screen: ReplyState & { conversationId: string; vaultMode: boolean; messages: ChatMessage[] } = {
    conversationId: "c1",
    vaultMode: false,
    messages: [],
    streamingText: null,
    agentStreaming: false,
    awaitingQueuedRun: false,
  };
  const frames: Array<() => void> = [];
  /** What was stored: [conversation, login token, content]. */
  const kept: Array<[string, string, string]> = [];
  const halted: Reply[] = [];
  let ended = 0;
  let ids = 0;
  const rules = new ReplyRules({
    get: () => screen,
    set: (partial) => Object.assign(screen, partial),
    keep: (m, r) => kept.push([r.conversationId, r.account.authToken, m.content]),
    trim: () => false,
    halt: (r) => halted.push(r),
    streamingEnded: () => ended++,
    now: () => 1000,
    newId: () => `m${++ids}`,
    frame: (fn) => {
      frames.push(fn);
      return () => frames.splice(frames.indexOf(fn), 1);
    },
  });
  const account: ChatAccount = { mode: "builtin", userId: "u1", authToken: "tok-1", serverUrl: "ws://h/ws" };
  return {
    screen,
    rules,
    account,
    kept,
    halted,
    ended: () => ended,
    /** Runs the frames asked for so far (one paint); answers how many there were. */
    paint: () => {
      const due = frames.splice(0);
      due.forEach((fn) => fn());
      return due.length;
    },
    shown: () => screen.messages.map((m) => m.content),
  };
}

describe("the reply's rules", () => {
  it("shows the pieces at most once per frame, and nothing of them once the reply has ended", () => {
    const s = setup();
    const r = s.rules.start("server", s.account);
    expect(s.screen.streamingText).toBe("");
    const cb = s.rules.callbacks(r);
    cb.onChunk("Hel");
    cb.onChunk("lo");
    expect(s.screen.streamingText).toBe("");
    expect(s.paint()).toBe(1);
    expect(s.screen.streamingText).toBe("Hello");
    cb.onChunk("!");
    cb.onDone("");
    s.paint();
    expect(s.screen.streamingText).toBeNull();
    expect(s.shown()).toEqual(["Hello!"]);
    cb.onChunk(" late");
    cb.onError("late failure");
    s.paint();
    expect(s.shown()).toEqual(["Hello!"]);
    expect(s.kept).toEqual([["c1", "tok-1", "Hello!"]]);
    expect(s.ended()).toBe(1);
  });

  it("stores a reply in the conversation and for the login it was sent from, shown only there", () => {
    const s = setup();
    const r = s.rules.start("server", s.account);
    // The user moves to another mode and another login meanwhile.
    s.account.authToken = "tok-2";
    s.screen.conversationId = "c2";
    s.rules.callbacks(r).onChunk("for c1");
    s.paint();
    expect(s.screen.streamingText).toBe("");
    s.rules.finish(r, "done for c1");
    expect(s.kept).toEqual([["c1", "tok-1", "done for c1"]]);
    expect(s.shown()).toEqual([]);
    expect(s.rules.current).toBeNull();
    // A failure there keeps what had arrived, and shows nothing here.
    s.screen.conversationId = "c1";
    const failing = s.rules.start("server", s.account);
    s.screen.conversationId = "c2";
    s.rules.callbacks(failing).onChunk("half");
    s.rules.fail(failing, "lost");
    expect(s.kept).toEqual([
      ["c1", "tok-1", "done for c1"],
      ["c1", "tok-2", "half"],
    ]);
    expect(s.shown()).toEqual([]);
  });

  it.each([
    ["finished", (s: ReturnType<typeof setup>, r: Reply) => s.rules.finish(r, "whole"), ["whole"], ["whole"]],
    ["finished with no full text", (s: ReturnType<typeof setup>, r: Reply) => s.rules.finish(r, ""), ["part"], ["part"]],
    ["failed", (s: ReturnType<typeof setup>, r: Reply) => s.rules.fail(r, "boom"), ["part", "Error: boom"], ["part"]],
    ["stopped", (s: ReturnType<typeof setup>) => s.rules.stop(), [`part${STOP_MARK}`], [`part${STOP_MARK}`]],
    ["settled with an error", (s: ReturnType<typeof setup>, r: Reply) => s.rules.settled(r, { error: new Error("gone") }), ["part", "Error: gone"], ["part"]],
    ["settled without an end", (s: ReturnType<typeof setup>, r: Reply) => s.rules.settled(r, {}), ["part"], ["part"]],
  ])("ends once when %s: what shows and what is stored", (_name, endIt, shown, stored) => {
    const s = setup();
    const r = s.rules.start("gateway", s.account);
    s.rules.onPageRoute(r);
    expect(s.screen.agentStreaming).toBe(true);
    s.rules.callbacks(r).onChunk("part");
    endIt(s, r);
    endIt(s, r);
    s.rules.finish(r, "too late");
    expect(s.shown()).toEqual(shown);
    expect(s.kept.map(([, , content]) => content)).toEqual(stored);
    expect(s.screen).toMatchObject({ streamingText: null, agentStreaming: false });
    expect(s.screen.messages.find((m) => m.cutOff)?.content ?? null).toBe(shown.length === 2 ? "part" : null);
  });

  it("a failed reply with nothing received shows only the failure, and a stop with nothing received adds nothing", () => {
    const s = setup();
    s.rules.fail(s.rules.start("server", s.account), "no route");
    expect(s.shown()).toEqual(["Error: no route"]);
    s.rules.start("server", s.account);
    expect(s.rules.stop()).toBe(true);
    expect(s.halted).toHaveLength(1);
    expect(s.shown()).toEqual(["Error: no route"]);
    expect(s.kept).toEqual([]);
    expect(s.rules.stop()).toBe(false);
  });

  it.each([
    ["finishes", (s: ReturnType<typeof setup>, r: Reply) => s.rules.finish(r, "secret reply"), []],
    ["fails", (s: ReturnType<typeof setup>, r: Reply) => s.rules.fail(r, "cut"), ["Error: cut"]],
    ["is stopped", (s: ReturnType<typeof setup>) => s.rules.stop(), []],
  ])("a dropped reply shows only that it is busy, and leaves nothing of itself when it %s", (_name, endIt, shown) => {
    const s = setup();
    const r = s.rules.start("server", s.account);
    s.rules.callbacks(r).onChunk("secret");
    s.rules.drop();
    s.paint();
    expect(s.screen.streamingText).toBe("");
    endIt(s, r);
    expect(s.screen.streamingText).toBeNull();
    expect(s.shown()).toEqual(shown);
    expect(s.kept).toEqual([]);
  });

  it("keeps nothing of a private reply in storage", () => {
    const s = setup();
    s.screen.vaultMode = true;
    const r = s.rules.start("server", s.account);
    s.rules.callbacks(r).onChunk("hush");
    s.rules.fail(r, "cut");
    expect(s.screen.messages.map((m) => [m.content, m.isVault])).toEqual([
      ["hush", true],
      ["Error: cut", true],
    ]);
    expect(s.kept).toEqual([]);
  });
});
