// The conversation on screen and its storage: its newest page, older pages on
// request, and how a message is kept: stored for the login it belongs to (a
// page's storage that is full says so), its conversation touched, and a long
// conversation cut back, what was cut going to that login's memory on the
// platform, one post at a time.

import {
  MemoryBacklog,
  PAGE_SIZE,
  type ConversationRecord,
  type RoleContent,
  type StoredMessage,
} from "../conversation_storage";
import type { ChatAccount, ChatMessage, ChatSessionDeps, StoreHold } from "./types";

export interface ConversationState {
  messages: ChatMessage[];
  hasMore: boolean;
  conversationId: string;
  /** A message could not be stored because the page's storage is full. */
  storageFull: boolean;
}

export interface ConversationActions {
  loadMore(): void;
}

export function toScreen(m: StoredMessage): ChatMessage {
  const out: ChatMessage = { id: m.id, role: m.role, content: m.content, timestamp: m.timestamp };
  if (m.attachments) out.attachments = m.attachments;
  if (m.cutOff === true) out.cutOff = true;
  return out;
}

type ConversationDeps = Pick<ChatSessionDeps, "storage" | "account" | "extractMemory" | "now" | "newId">;

export function createConversation(deps: ConversationDeps, hold: StoreHold<ConversationState>) {
  const { get, set } = hold;
  // Messages cut from long conversations, on their way to the platform's memory.
  const memory = new MemoryBacklog<ChatAccount>(
    (account, messages) => deps.extractMemory(account, messages),
    (account) => JSON.stringify([account.serverUrl, account.authToken]),
  );
  const toMemory = (account: ChatAccount) => async (cut: RoleContent[]) => {
    memory.add(account, cut);
    return true;
  };

  function noteSave(ok: boolean): void {
    if (!ok && !get().storageFull) set({ storageFull: true });
    else if (ok && get().storageFull) set({ storageFull: false });
  }

  function save(message: ChatMessage, conversationId: string, account = deps.account()): void {
    const stored: StoredMessage = {
      id: message.id,
      conversationId,
      role: message.role,
      content: message.content,
      timestamp: message.timestamp,
    };
    if (message.attachments && message.attachments.length > 0) stored.attachments = message.attachments;
    if (message.cutOff) stored.cutOff = true;
    const outcome = deps.storage.saveMessage(stored, account.authToken ? toMemory(account) : undefined);
    noteSave(outcome.ok);
  }

  function touch(conversationId: string, change?: (c: ConversationRecord) => void): void {
    const record = deps.storage.findConversation(conversationId);
    if (!record) return;
    change?.(record);
    record.updatedAt = deps.now();
    deps.storage.saveConversation(record);
  }

  /** Whether the screen now shows the stored page in place of what it had. */
  function trim(conversationId: string, account = deps.account()): boolean {
    const result = deps.storage.trimAfterReply(conversationId, account.authToken ? toMemory(account) : null);
    if (result.cut > 0 && get().conversationId === conversationId) {
      set({ messages: result.onScreen.map(toScreen), hasMore: result.hasMore });
      return true;
    }
    return false;
  }

  function loadMore(): void {
    const { hasMore, messages, conversationId } = get();
    if (!hasMore || messages.length === 0) return;
    const first = messages[0];
    const older = deps.storage.page(conversationId, { timestamp: first.timestamp, id: first.id });
    if (older.length === 0) {
      set({ hasMore: false });
      return;
    }
    set({ messages: [...older.map(toScreen), ...messages], hasMore: older.length >= PAGE_SIZE });
  }

  const slice: ConversationState & ConversationActions = {
    messages: [],
    hasMore: true,
    conversationId: deps.newId(),
    storageFull: false,
    loadMore,
  };
  return { slice, noteSave, save, touch, trim };
}
