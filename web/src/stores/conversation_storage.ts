// ConversationStorage: the chat history in localStorage. One conversation per
// chat mode and user; its messages in one item, read in pages of 50, trimmed
// once it passes 500 (the cut messages go to the platform's memory, one post
// at a time).

import { newId } from "../lib/ids";
import { pageStorage, readJsonArray, removeKey, writeJson, type KeyValueStorage, type WriteOutcome } from "../lib/storage";
import { isRecord } from "../lib/values";

export const CONVERSATIONS_KEY = "quorvik-conversations";
export const MIGRATED_KEY = "quorvik-single-conv-migrated";
export const PAGE_SIZE = 50;
export const TRIM_ABOVE = 500;
export const TRIM_KEEP = 200;
export const HISTORY_LENGTH = 40;

export function messagesKey(conversationId: string): string {
  return `quorvik-messages-${conversationId}`;
}

export interface ConversationRecord {
  id: string;
  title: string;
  mode: string;
  userId?: string;
  createdAt: number;
  updatedAt: number;
}

export interface StoredMessage {
  id: string;
  conversationId: string;
  role: "user" | "assistant";
  content: string;
  timestamp: number;
  attachments?: unknown[];
  /** A reply that ended before it was complete (the connection or the route failed). */
  cutOff?: boolean;
}

/** A message as the chat shows it; only stored messages carry none of the flags. */
export interface ScreenMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  timestamp: number;
  attachments?: unknown[];
  isPush?: boolean;
  isVault?: boolean;
  /** An error shown in the chat ("Error: …"): never sent to the model. */
  isError?: boolean;
  /** What had arrived of a reply that failed before it was complete. */
  cutOff?: boolean;
}

/** Where a page of older messages ends: the first message on screen. */
export interface PageCursor {
  timestamp: number;
  id: string;
}

export interface RoleContent {
  role: string;
  content: string;
}

/** Hands cut messages to the platform; true once it has them (2xx). */
export type ExtractMemory = (messages: RoleContent[]) => Promise<boolean>;

/**
 * The posts of cut messages to the platform's memory, one at a time: cuts made
 * while one is on its way wait, and those of one account go together in the
 * next post. A post that fails is not repeated (its messages are gone from
 * storage already).
 */
export class MemoryBacklog<Account> {
  private posting = false;
  private readonly waiting: Array<{ key: string; account: Account; messages: RoleContent[] }> = [];

  constructor(
    private readonly post: (account: Account, messages: RoleContent[]) => Promise<unknown>,
    private readonly keyOf: (account: Account) => string,
  ) {}

  add(account: Account, messages: RoleContent[]): void {
    if (messages.length === 0) return;
    const key = this.keyOf(account);
    const last = this.waiting.at(-1);
    if (last && last.key === key) last.messages.push(...messages);
    else this.waiting.push({ key, account, messages: [...messages] });
    this.next();
  }

  /** Posts on their way or waiting. */
  get pending(): number {
    return this.waiting.length + (this.posting ? 1 : 0);
  }

  private next(): void {
    if (this.posting) return;
    const batch = this.waiting.shift();
    if (!batch) return;
    this.posting = true;
    let sent: Promise<unknown>;
    try {
      sent = this.post(batch.account, batch.messages);
    } catch (error) {
      sent = Promise.reject(error);
    }
    void sent
      .catch(() => {})
      .finally(() => {
        this.posting = false;
        this.next();
      });
  }
}

export type SaveOutcome =
  | { ok: true; trimmed: number }
  | { ok: false; error: string };

export interface TrimResult {
  /** How many messages left storage. */
  cut: number;
  /** The newest page, for the screen. */
  onScreen: StoredMessage[];
  hasMore: boolean;
}

function isConversation(v: unknown): v is ConversationRecord {
  return (
    isRecord(v) &&
    typeof v.id === "string" &&
    typeof v.mode === "string" &&
    (v.userId === undefined || typeof v.userId === "string")
  );
}

function isMessage(v: unknown): v is StoredMessage {
  return (
    isRecord(v) &&
    typeof v.id === "string" &&
    (v.role === "user" || v.role === "assistant") &&
    typeof v.content === "string" &&
    typeof v.timestamp === "number"
  );
}

function byTimestamp(a: StoredMessage, b: StoredMessage): number {
  return a.timestamp - b.timestamp;
}

/** Gives cut messages to `extract` without waiting; its failure is its own. */
function handOver(extract: ExtractMemory, cut: StoredMessage[]): void {
  try {
    extract(cut.map((m) => ({ role: m.role, content: m.content }))).catch(() => {});
  } catch {
    // As above: the messages are cut whatever the hand-over does.
  }
}

export function historyFor(onScreen: ScreenMessage[]): RoleContent[] {
  return onScreen
    .filter((m) => !m.isPush && !m.isVault && !m.isError)
    .slice(-HISTORY_LENGTH)
    .map((m) => ({ role: m.role, content: m.content }));
}

export class ConversationStorage {
  constructor(private readonly storage: () => KeyValueStorage = pageStorage) {}

  // --- conversations ---

  list(): ConversationRecord[] {
    return readJsonArray(this.storage(), CONVERSATIONS_KEY).filter(isConversation);
  }

  conversationsOf(mode: string, userId?: string): ConversationRecord[] {
    const user = userId ?? "";
    return this.list()
      .filter((c) => (mode === "" || c.mode === mode) && (c.userId ?? "") === user)
      .sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0));
  }

  saveConversation(record: ConversationRecord): WriteOutcome {
    // Entries this release cannot read are written back as they were.
    const list = readJsonArray(this.storage(), CONVERSATIONS_KEY);
    const at = list.findIndex((c) => isConversation(c) && c.id === record.id);
    if (at >= 0) list[at] = record;
    else list.push(record);
    return writeJson(this.storage(), CONVERSATIONS_KEY, list);
  }

  findConversation(id: string): ConversationRecord | undefined {
    return this.list().find((c) => c.id === id);
  }

  getOrCreate(mode: string, userId?: string, now: number = Date.now()): ConversationRecord {
    const existing = this.conversationsOf(mode, userId)[0];
    if (existing) return existing;
    const record: ConversationRecord = {
      id: newId(now),
      title: "Chat",
      mode,
      createdAt: now,
      updatedAt: now,
    };
    if (userId) record.userId = userId;
    this.saveConversation(record);
    return record;
  }

  // --- messages ---

  /** Ascending by timestamp; messages of the same millisecond keep their stored order. */
  messagesOf(conversationId: string): StoredMessage[] {
    return readJsonArray(this.storage(), messagesKey(conversationId))
      .filter(isMessage)
      .sort(byTimestamp);
  }

  private writeMessages(conversationId: string, messages: StoredMessage[]): WriteOutcome {
    return writeJson(this.storage(), messagesKey(conversationId), messages);
  }

  /**
   * Stores `message` (replacing the one with its id). When storage is full the
   * oldest messages beyond the newest 200 are cut to make room (and handed to
   * `extract` when given) and the write is tried once more.
   */
  saveMessage(message: StoredMessage, extract?: ExtractMemory): SaveOutcome {
    const messages = this.messagesOf(message.conversationId);
    const at = messages.findIndex((m) => m.id === message.id);
    if (at >= 0) messages[at] = message;
    else messages.push(message);
    let outcome = this.writeMessages(message.conversationId, messages);
    if (outcome.ok) return { ok: true, trimmed: 0 };
    if (!outcome.full) return { ok: false, error: outcome.error };
    messages.sort(byTimestamp);
    const excess = messages.length - TRIM_KEEP;
    if (excess <= 0) return { ok: false, error: outcome.error };
    const cut = messages.splice(0, excess);
    outcome = this.writeMessages(message.conversationId, messages);
    if (!outcome.ok) return { ok: false, error: outcome.error };
    if (extract) handOver(extract, cut);
    return { ok: true, trimmed: cut.length };
  }

  /**
   * At most the last 50 messages before `before` (all when absent), ascending.
   * A number excludes messages of exactly that time; a cursor excludes only
   * the messages from its message on, so none of the same millisecond is lost.
   */
  page(conversationId: string, before?: number | PageCursor): StoredMessage[] {
    let messages = this.messagesOf(conversationId);
    if (typeof before === "number") {
      messages = messages.filter((m) => m.timestamp < before);
    } else if (before !== undefined) {
      const at = messages.findIndex((m) => m.id === before.id);
      messages =
        at >= 0 ? messages.slice(0, at) : messages.filter((m) => m.timestamp < before.timestamp);
    }
    return messages.slice(-PAGE_SIZE);
  }

  count(conversationId: string): number {
    return this.messagesOf(conversationId).length;
  }

  clear(conversationId: string): WriteOutcome {
    return this.writeMessages(conversationId, []);
  }

  /** Writes `messages` as the conversation's whole stored list, in timestamp order. */
  replaceMessages(conversationId: string, messages: StoredMessage[]): WriteOutcome {
    return this.writeMessages(conversationId, [...messages].sort(byTimestamp));
  }

  /** Removes the `n` oldest messages and returns them as {role, content}. */
  cutOldest(conversationId: string, n: number): RoleContent[] {
    const messages = this.messagesOf(conversationId);
    const cut = messages.splice(0, Math.max(0, n));
    if (cut.length > 0) this.writeMessages(conversationId, messages);
    return cut.map((m) => ({ role: m.role, content: m.content }));
  }

  /**
   * After a stored reply: past 500 messages the oldest are cut so that the
   * newest 200 stay, whatever becomes of them afterwards. Logged in, the cut
   * ones are handed to `extract` (not awaited: a platform that fails or never
   * answers must not let the conversation grow without end).
   */
  trimAfterReply(conversationId: string, extract: ExtractMemory | null): TrimResult {
    const messages = this.messagesOf(conversationId);
    let cut = 0;
    if (messages.length > TRIM_ABOVE) {
      const oldest = messages.slice(0, messages.length - TRIM_KEEP);
      if (this.writeMessages(conversationId, messages.slice(oldest.length)).ok) {
        cut = oldest.length;
        if (extract) handOver(extract, oldest);
      }
    }
    const total = this.count(conversationId);
    const onScreen = this.page(conversationId);
    return { cut, onScreen, hasMore: onScreen.length < total };
  }

  // --- one conversation per mode and user ---

  /** Keeps the newest conversation of each (mode, user); runs once. */
  migrateToOneConversation(): void {
    const storage = this.storage();
    try {
      if (storage.getItem(MIGRATED_KEY) !== null) return;
    } catch {
      return;
    }
    const all = readJsonArray(storage, CONVERSATIONS_KEY);
    const unreadable = all.filter((c) => !isConversation(c));
    const groups = new Map<string, ConversationRecord[]>();
    for (const record of all.filter(isConversation)) {
      const group = JSON.stringify([record.mode, record.userId ?? ""]);
      const members = groups.get(group);
      if (members) members.push(record);
      else groups.set(group, [record]);
    }
    const kept: ConversationRecord[] = [];
    for (const members of groups.values()) {
      members.sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0));
      kept.push(members[0]);
      for (const older of members.slice(1)) removeKey(storage, messagesKey(older.id));
    }
    if (all.length > 0 && !writeJson(storage, CONVERSATIONS_KEY, [...kept, ...unreadable]).ok) return;
    writeJson(storage, MIGRATED_KEY, 1);
  }
}
