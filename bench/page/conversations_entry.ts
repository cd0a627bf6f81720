// The page's conversation storage, bundled for the Chromium benchmark.
import { MemoryStorage, pageStorage, type KeyValueStorage } from "../../web/src/lib/storage";
import {
  ConversationStorage,
  CONVERSATIONS_KEY,
  messagesKey,
  type ConversationRecord,
  type StoredMessage,
} from "../../web/src/stores/conversation_storage";

const WORDS = ["今天", "天气", "不错", "我们", "可以", "一起", "the", "meeting", "is", "at", "ten", "plan", "代码", "测试"];

function text(seed: number): string {
  // About 120 characters, Chinese and English mixed, like a short chat turn.
  let out = "";
  for (let i = 0; out.length < 120; i++) out += WORDS[(seed * 7 + i * 3) % WORDS.length] + " ";
  return out;
}

/** Fills `storage` with `count` conversations of `perConversation` messages; how many fitted. */
function fill(storage: KeyValueStorage, count: number, perConversation: number): number {
  const records: ConversationRecord[] = [];
  const now = Date.UTC(2026, 0, 1);
  for (let c = 0; c < count; c++) {
    records.push({ id: `c${c}`, title: "Chat", mode: c % 2 ? "builtin" : "pelmo", userId: `u${c % 500}`, createdAt: now, updatedAt: now + c });
  }
  storage.setItem(CONVERSATIONS_KEY, JSON.stringify(records));
  let stored = 0;
  for (let c = 0; c < count; c++) {
    const messages: StoredMessage[] = [];
    for (let m = 0; m < perConversation; m++) {
      messages.push({ id: `m${c}-${m}`, conversationId: `c${c}`, role: m % 2 ? "assistant" : "user", content: text(c + m), timestamp: now + m * 1000 });
    }
    try {
      storage.setItem(messagesKey(`c${c}`), JSON.stringify(messages));
      stored++;
    } catch {
      break;
    }
  }
  return stored;
}

/** Opening the list of one user's conversations, then one conversation's newest page. */
function open(storage: KeyValueStorage, conversation: number) {
  const conversations = new ConversationStorage(() => storage);
  const t0 = performance.now();
  const list = conversations.conversationsOf("builtin", `u${conversation % 500}`);
  const t1 = performance.now();
  const page = conversations.page(`c${conversation}`);
  const total = conversations.count(`c${conversation}`);
  const t2 = performance.now();
  if (list.length === 0 || page.length === 0 || total === 0) throw new Error("nothing opened");
  return { list: t1 - t0, conversation: t2 - t1, both: t2 - t0 };
}

declare global {
  interface Window {
    conversationBench: {
      memory: MemoryStorage;
      fillMemory(count: number, perConversation: number): number;
      fillLocal(count: number, perConversation: number): number;
      openMemory(conversation: number): ReturnType<typeof open>;
      openLocal(conversation: number): ReturnType<typeof open>;
    };
  }
}

const memory = new MemoryStorage();
window.conversationBench = {
  memory,
  fillMemory: (count, per) => fill(memory, count, per),
  fillLocal: (count, per) => {
    localStorage.clear();
    return fill(pageStorage(), count, per);
  },
  openMemory: (c) => open(memory, c),
  openLocal: (c) => open(pageStorage(), c),
};
