// The way back from a clear: Ctrl+N and Clear Chat empty the stored
// conversation at once, and a stray key must not lose it for good. What a
// clear took from storage is kept here, in memory only (never in storage,
// where the next user of the computer could find it), until the user undoes
// the clear or moves on.

import type { WriteOutcome } from "../../lib/storage";
import type { ConversationStorage, StoredMessage } from "../conversation_storage";
import { toScreen } from "./conversation";
import type { ChatMessage, StoreHold } from "./types";

export class ClearedChat {
  private kept: { conversationId: string; messages: StoredMessage[] } | null = null;

  constructor(private readonly storage: ConversationStorage) {}

  /** Whether a clear of `conversationId` can be undone. */
  offered(conversationId: string): boolean {
    return this.kept !== null && this.kept.conversationId === conversationId;
  }

  /**
   * Empties the conversation's stored messages, keeping them aside. A clear
   * that finds nothing stored (a second Ctrl+N) keeps what the last one took.
   */
  clear(conversationId: string): void {
    const stored = this.storage.messagesOf(conversationId);
    this.storage.clear(conversationId);
    if (stored.length > 0) this.kept = { conversationId, messages: stored };
    else if (!this.offered(conversationId)) this.kept = null;
  }

  /**
   * Puts the kept messages back into storage, beside any stored since. Null
   * when nothing of this conversation is kept; a failed write keeps them.
   */
  restore(conversationId: string): WriteOutcome | null {
    if (!this.kept || !this.offered(conversationId)) return null;
    const { messages } = this.kept;
    const ids = new Set(messages.map((m) => m.id));
    const since = this.storage.messagesOf(conversationId).filter((m) => !ids.has(m.id));
    const outcome = this.storage.replaceMessages(conversationId, [...messages, ...since]);
    if (outcome.ok) this.kept = null;
    return outcome;
  }

  /** The user has moved on: the kept messages go for good. */
  drop(): void {
    this.kept = null;
  }
}

export interface ClearState {
  /** The last clear can be undone (until the next message, or the user moves on). */
  clearUndoable: boolean;
}

export interface ClearActions {
  clearChat(): void;
  /** Brings back what the last clear took, on screen and in storage; false when nothing is kept. */
  undoClear(): boolean;
  /** The user has left the emptied chat: the last clear is for good. */
  forgetCleared(): void;
}

/** What a clear does to the rest of the session. */
export interface ClearAround {
  /** The reply in progress there is stopped, what it had shown stored as Stop stores it: the clear takes it with the rest. */
  clearReply(conversationId: string): void;
  /** The pushes that waited for a reply go too. */
  dropPushes(): void;
  /** Whether the page's storage took a write. */
  noteSave(ok: boolean): void;
}

type Screen = ClearState & {
  conversationId: string;
  messages: ChatMessage[];
  hasMore: boolean;
  streamingText: string | null;
};

export function createClearing(storage: ConversationStorage, hold: StoreHold<Screen>, around: ClearAround) {
  const { get, set } = hold;
  const cleared = new ClearedChat(storage);

  const slice: ClearState & ClearActions = {
    clearUndoable: false,
    clearChat() {
      const conversationId = get().conversationId;
      // Before the reply stops: its end would land the pushes that waited for it.
      around.dropPushes();
      around.clearReply(conversationId);
      cleared.clear(conversationId);
      set({ messages: [], streamingText: null, hasMore: false, clearUndoable: cleared.offered(conversationId) });
    },
    undoClear() {
      const conversationId = get().conversationId;
      const outcome = cleared.restore(conversationId);
      if (!outcome) return false;
      around.noteSave(outcome.ok);
      if (!outcome.ok) return false;
      const page = storage.page(conversationId);
      // What came since the clear (pushes) was never stored: it stays, below.
      set({
        messages: [...page.map(toScreen), ...get().messages],
        hasMore: page.length < storage.count(conversationId),
        clearUndoable: false,
      });
      return true;
    },
    forgetCleared() {
      cleared.drop();
      if (get().clearUndoable) set({ clearUndoable: false });
    },
  };
  return slice;
}
