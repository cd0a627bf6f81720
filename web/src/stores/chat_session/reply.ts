// The reply's rules, apart from any screen: a reply starts (the waiting
// state), takes pieces that show at most once per frame however fast they
// come, and ends exactly once: finished, failed, stopped, or settled by its
// client's call. A dropped reply (the vault locked while it streamed) leaves
// nothing; a clear stops the reply as Stop does, so what it had shown goes
// with the rest of the chat and comes back with it on Undo. Each reply
// remembers the conversation it was sent from and the login of that moment:
// what it leaves is stored there, for that login, even when the user has
// moved to another mode or account meanwhile; it shows only while its
// conversation is on screen.

import { errorMessage } from "../../lib/values";
import type { ChatCallbacks } from "../../protocols/chat_client";
import type { SkillInvocation } from "../server_route";
import type { ChatAccount, ChatMessage, ChatRoute, StoreHold } from "./types";

export const STOP_MARK = "\n\n*(generation stopped)*";

export interface Reply {
  readonly conversationId: string;
  readonly route: ChatRoute;
  /** Whose reply it is: what it stores and cuts goes to that login, whoever is logged in when it ends. */
  readonly account: ChatAccount;
  /** The whole text received so far: every route hands over pieces. */
  text: string;
  ended: boolean;
  /** It is discarded when it ends. */
  dropped: boolean;
  /** Cancels it on a page route; null on the server route. */
  abort: AbortController | null;
}

export interface ReplyState {
  /** The reply being received; "" right after a send; null when none is in progress. */
  streamingText: string | null;
  /** A reply of the gateway or local-agent route is in progress. */
  agentStreaming: boolean;
  /** The gateway queued the message behind an earlier run: the reply waits for that run's answer. */
  awaitingQueuedRun: boolean;
}

/** No reply in progress. */
export function noReply(): ReplyState {
  return { streamingText: null, agentStreaming: false, awaitingQueuedRun: false };
}

type Screen = ReplyState & { conversationId: string; vaultMode: boolean; messages: ChatMessage[] };

/** What the rules need of the session around them. */
export interface ReplyHost extends StoreHold<Screen, ReplyState & { messages: ChatMessage[] }> {
  /** Stores a message the reply leaves, in its conversation, for its login. */
  keep(message: ChatMessage, reply: Reply): void;
  /** Cuts the reply's conversation back when it has grown long; true when the screen now shows the stored page. */
  trim(reply: Reply): boolean;
  /** Ends the reply at its source: the page route's abort, or a stop asked of the server. */
  halt(reply: Reply): void;
  /** The streaming text has gone: what waited for the reply's end comes now. */
  streamingEnded(): void;
  now(): number;
  newId(): string;
  /** Runs `fn` before the next paint; answers a cancel. */
  frame(fn: () => void): () => void;
}

export class ReplyRules {
  private reply: Reply | null = null;
  private cancelFrame: (() => void) | null = null;
  private frameText = "";

  constructor(private readonly host: ReplyHost) {}

  /** The reply in progress, or null. */
  get current(): Reply | null {
    return this.reply;
  }

  /** A reply to the conversation on screen starts, for `account` as it is now. */
  start(route: ChatRoute, account: ChatAccount): Reply {
    const r: Reply = {
      conversationId: this.host.get().conversationId,
      route,
      text: "",
      ended: false,
      dropped: false,
      abort: null,
      // A copy: the login of the moment, not whatever the object later holds.
      account: { ...account },
    };
    this.reply = r;
    this.cancelPaint();
    this.host.set({ streamingText: "" });
    return r;
  }

  /** A page route carries the reply: it can be aborted, and its agent shows as busy. */
  onPageRoute(r: Reply): AbortSignal {
    r.abort = new AbortController();
    this.host.set({ agentStreaming: true });
    return r.abort.signal;
  }

  callbacks(r: Reply): ChatCallbacks {
    return {
      onChunk: (piece) => {
        if (r.ended) return;
        r.text += piece;
        this.show(r);
      },
      onReset: () => {
        if (r.ended) return;
        r.text = "";
        this.show(r);
      },
      onWaiting: (waiting) => {
        if (r.ended || this.reply !== r) return;
        if (this.host.get().awaitingQueuedRun !== waiting) this.host.set({ awaitingQueuedRun: waiting });
      },
      onDone: (full) => this.finish(r, full),
      onError: (text) => this.fail(r, text),
    };
  }

  /** A peer that sends no full text at the end ("") leaves the pieces as the reply. */
  finish(r: Reply, fullText: string, skills?: SkillInvocation[], attachments?: unknown[]): void {
    if (!this.end(r)) return;
    const content = fullText || r.text;
    if (r.dropped) {
      if (this.isCurrent(r)) this.endStreaming();
      return;
    }
    const vault = this.host.get().vaultMode;
    const message = this.assistant(content, vault);
    if (skills) message.skillsInvoked = skills;
    if (attachments && attachments.length > 0) message.attachments = attachments;
    let onScreen = false;
    if (!vault) {
      this.host.keep(message, r);
      // A cut shows the stored page, the reply in it.
      onScreen = this.host.trim(r);
    }
    if (this.isCurrent(r)) {
      if (!onScreen) this.add([message]);
      // Last: pushes that came during the reply go below it.
      this.endStreaming();
    }
  }

  /**
   * The reply failed. What had arrived of it stays, marked as cut off, and is
   * stored like any reply; the failure itself is a line of its own, never stored.
   */
  fail(r: Reply, text: string): void {
    if (!this.end(r)) return;
    const vault = this.host.get().vaultMode;
    const added: ChatMessage[] = [];
    if (r.text && !r.dropped) {
      const partial = this.assistant(r.text, vault);
      partial.cutOff = true;
      if (!vault) this.host.keep(partial, r);
      added.push(partial);
    }
    if (!this.isCurrent(r)) return;
    const message = this.assistant(`Error: ${text}`, vault);
    message.isError = true;
    added.push(message);
    this.add(added);
    this.endStreaming();
  }

  /** The client's call has settled: a reply that neither finished nor failed ends with what it has. */
  settled(r: Reply, outcome: { error?: unknown }): void {
    if (r.ended) return;
    if (outcome.error !== undefined) this.fail(r, errorMessage(outcome.error));
    else if (r.text) this.finish(r, r.text);
    else {
      this.end(r);
      if (this.isCurrent(r)) this.endStreaming();
    }
  }

  /** The user stops the reply in progress: what arrived stays, marked as stopped. False when there is none. */
  stop(): boolean {
    const r = this.reply;
    if (!r) return false;
    this.end(r);
    this.host.halt(r);
    if (r.text && !r.dropped) {
      const vault = this.host.get().vaultMode;
      const message = this.assistant(r.text + STOP_MARK, vault);
      if (this.isCurrent(r)) this.add([message]);
      if (!vault) this.host.keep(message, r);
    }
    if (this.isCurrent(r)) this.endStreaming();
    return true;
  }

  /** The reply in progress is not to be kept (the vault locked): it shows only that it is busy. */
  drop(): void {
    const r = this.reply;
    if (!r) return;
    r.dropped = true;
    this.show(r);
  }

  /** `conversationId` is about to be cleared: a reply in progress there is stopped, what it had shown kept as Stop keeps it. */
  clear(conversationId: string): void {
    if (this.reply?.conversationId === conversationId) this.stop();
    this.cancelPaint();
  }

  /** The login changed: the reply in progress ends without a trace. */
  abandon(): void {
    const r = this.reply;
    if (r) {
      this.end(r);
      r.abort?.abort();
    }
    if (this.host.get().streamingText !== null) this.endStreaming();
  }

  /** What the screen shows of the reply once `conversationId` is on it: null unless the reply is of it. */
  shownIn(conversationId: string): string | null {
    this.cancelPaint();
    const r = this.reply;
    if (!r || r.conversationId !== conversationId) return null;
    return r.dropped ? "" : r.text;
  }

  private isCurrent(r: Reply): boolean {
    return r.conversationId === this.host.get().conversationId;
  }

  /** The reply's text on screen at the next frame (a dropped reply shows only that it is busy). */
  private show(r: Reply): void {
    if (!this.isCurrent(r)) return;
    this.frameText = r.dropped ? "" : r.text;
    if (this.cancelFrame) return;
    this.cancelFrame = this.host.frame(() => {
      this.cancelFrame = null;
      if (this.reply === r && this.isCurrent(r)) this.host.set({ streamingText: this.frameText });
    });
  }

  private cancelPaint(): void {
    this.cancelFrame?.();
    this.cancelFrame = null;
  }

  private endStreaming(): void {
    this.cancelPaint();
    this.host.set({ streamingText: null });
    this.host.streamingEnded();
  }

  /** False when it had ended already: a reply ends once. */
  private end(r: Reply): boolean {
    if (r.ended) return false;
    r.ended = true;
    if (this.reply === r) this.reply = null;
    const { agentStreaming, awaitingQueuedRun } = this.host.get();
    if (agentStreaming && r.route !== "server") this.host.set({ agentStreaming: false });
    if (awaitingQueuedRun) this.host.set({ awaitingQueuedRun: false });
    return true;
  }

  private assistant(content: string, vault: boolean): ChatMessage {
    const message: ChatMessage = { id: this.host.newId(), role: "assistant", content, timestamp: this.host.now() };
    if (vault) message.isVault = true;
    return message;
  }

  private add(messages: ChatMessage[]): void {
    this.host.set({ messages: [...this.host.get().messages, ...messages] });
  }
}
