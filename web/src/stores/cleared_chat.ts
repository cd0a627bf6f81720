// The way back from a clear: Ctrl+N and Clear Chat empty the stored
// conversation at once, and a stray key must not lose it for good. What a
// clear took from storage is kept here, in memory only (never in storage,
// where the next user of the computer could find it), until the user undoes
// the clear or moves on.

import type { WriteOutcome } from "../lib/storage";
import type { ConversationStorage, StoredMessage } from "./conversation_storage";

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
