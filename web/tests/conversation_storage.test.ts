import { describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../src/lib/storage";
import {
  ConversationStorage,
  CONVERSATIONS_KEY,
  historyFor,
  messagesKey,
  MIGRATED_KEY,
  type ConversationRecord,
  type ScreenMessage,
  type StoredMessage,
} from "../src/stores/conversation_storage";

function setup() {
  const storage = new MemoryStorage();
  return { storage, conversations: new ConversationStorage(() => storage) };
}

function message(i: number, conversationId = "c1", timestamp = 1000 + i): StoredMessage {
  return { id: `m${String(i).padStart(4, "0")}`, conversationId, role: i % 2 ? "assistant" : "user", content: `text ${i}`, timestamp };
}

function fill(storage: MemoryStorage, n: number, conversationId = "c1") {
  storage.setItem(messagesKey(conversationId), JSON.stringify(Array.from({ length: n }, (_, i) => message(i, conversationId))));
}

describe("conversations", () => {
  it("creates one per mode and user and finds it again, newest first", () => {
    const { conversations } = setup();
    const a = conversations.getOrCreate("builtin", "u1", 10);
    expect(a).toMatchObject({ title: "Chat", mode: "builtin", userId: "u1", createdAt: 10, updatedAt: 10 });
    expect(conversations.getOrCreate("builtin", "u1", 20)).toEqual(a);
    conversations.saveConversation({ ...a, id: "newer", updatedAt: 99 });
    expect(conversations.conversationsOf("builtin", "u1").map((c) => c.id)).toEqual(["newer", a.id]);
    expect(conversations.conversationsOf("", "u1")).toHaveLength(2);
    expect(conversations.conversationsOf("pelmo", "u1")).toEqual([]);
  });

  it("counts a record without userId and one with an empty userId as the same logged-out pair", () => {
    const { conversations, storage } = setup();
    storage.setItem(CONVERSATIONS_KEY, JSON.stringify([
      { id: "a", title: "Chat", mode: "builtin", createdAt: 1, updatedAt: 1 },
      { id: "b", title: "Chat", mode: "builtin", userId: "", createdAt: 2, updatedAt: 2 },
    ]));
    expect(conversations.conversationsOf("builtin").map((c) => c.id)).toEqual(["b", "a"]);
    expect(conversations.conversationsOf("builtin", "")).toHaveLength(2);
  });

  it("keeps entries it cannot read when it rewrites the list", () => {
    const { conversations, storage } = setup();
    storage.setItem(CONVERSATIONS_KEY, JSON.stringify([{ weird: true }]));
    conversations.getOrCreate("builtin", undefined, 5);
    const list = JSON.parse(storage.getItem(CONVERSATIONS_KEY)!);
    expect(list).toHaveLength(2);
    expect(list[0]).toEqual({ weird: true });
  });
});

describe("messages", () => {
  it("stores, replaces by id and reads in timestamp order", () => {
    const { conversations } = setup();
    conversations.saveMessage(message(2));
    conversations.saveMessage(message(1));
    conversations.saveMessage({ ...message(2), content: "edited" });
    expect(conversations.messagesOf("c1").map((m) => [m.id, m.content])).toEqual([["m0001", "text 1"], ["m0002", "edited"]]);
    expect(conversations.count("c1")).toBe(2);
    conversations.clear("c1");
    expect(conversations.count("c1")).toBe(0);
  });

  it("pages the last 50 before a time, excluding that exact time", () => {
    const { conversations, storage } = setup();
    fill(storage, 120);
    const last = conversations.page("c1");
    expect(last).toHaveLength(50);
    expect(last[0].id).toBe("m0070");
    const before = conversations.page("c1", last[0].timestamp);
    expect(before.map((m) => m.id).at(-1)).toBe("m0069");
    expect(conversations.page("c1", 1000)).toEqual([]);
  });

  it("pages by cursor without skipping messages of the same millisecond", () => {
    const { conversations, storage } = setup();
    // 80 messages, the last 60 all in one millisecond: a page ends inside them.
    const messages = Array.from({ length: 80 }, (_, i) => message(i, "c1", i < 20 ? 1000 + i : 5000));
    storage.setItem(messagesKey("c1"), JSON.stringify(messages));
    const first = conversations.page("c1");
    const older = conversations.page("c1", { timestamp: first[0].timestamp, id: first[0].id });
    const seen = [...older, ...first].map((m) => m.id);
    expect(seen).toEqual(messages.map((m) => m.id));
    // The bare timestamp form drops the rest of that millisecond.
    expect(conversations.page("c1", first[0].timestamp).length).toBeLessThan(older.length);
  });

  it("cuts the oldest", () => {
    const { conversations, storage } = setup();
    fill(storage, 5);
    expect(conversations.cutOldest("c1", 2)).toEqual([
      { role: "user", content: "text 0" },
      { role: "assistant", content: "text 1" },
    ]);
    expect(conversations.count("c1")).toBe(3);
  });

  it("reads a corrupt item as empty and keeps it aside before writing anew", () => {
    const { conversations, storage } = setup();
    storage.setItem(messagesKey("c1"), "[{broken");
    expect(conversations.messagesOf("c1")).toEqual([]);
    conversations.saveMessage(message(1));
    const keys = [...Array(storage.length).keys()].map((i) => storage.key(i)!);
    const aside = keys.find((k) => k.startsWith(messagesKey("c1") + ".corrupt-"));
    expect(aside && storage.getItem(aside)).toBe("[{broken");
    expect(conversations.count("c1")).toBe(1);
  });

  it("makes room in a full storage instead of throwing into the send path", () => {
    const { conversations, storage } = setup();
    fill(storage, 450);
    storage.quota = storage.getItem(messagesKey("c1"))!.length + 40;
    const extract = vi.fn(async () => true);
    const outcome = conversations.saveMessage(message(999), extract);
    expect(outcome).toEqual({ ok: true, trimmed: 251 });
    expect(conversations.count("c1")).toBe(200);
    expect(conversations.messagesOf("c1").at(-1)!.id).toBe("m0999");
    expect(extract).toHaveBeenCalledTimes(1);
    expect((extract.mock.calls[0] as unknown[])[0]).toHaveLength(251);
  });

  it("reports a full storage it cannot make room in", () => {
    const { conversations, storage } = setup();
    storage.quota = 10;
    expect(conversations.saveMessage(message(1))).toMatchObject({ ok: false });
  });
});

describe("trimming after a reply", () => {
  it("with 501 messages cuts 301 once the platform took them, and 200 stay", async () => {
    const { conversations, storage } = setup();
    fill(storage, 501);
    const extract = vi.fn(async () => true);
    const result = await conversations.trimAfterReply("c1", extract);
    expect((extract.mock.calls[0] as unknown[])[0]).toHaveLength(301);
    expect(result.cut).toBe(301);
    expect(conversations.count("c1")).toBe(200);
    expect(result.onScreen).toHaveLength(50);
    expect(result.onScreen.at(-1)!.id).toBe("m0500");
    expect(result.hasMore).toBe(true);
  });

  it("with exactly 500 cuts nothing", async () => {
    const { conversations, storage } = setup();
    fill(storage, 500);
    const extract = vi.fn(async () => true);
    expect((await conversations.trimAfterReply("c1", extract)).cut).toBe(0);
    expect(extract).not.toHaveBeenCalled();
  });

  it.each([
    ["refuses them", async () => false],
    ["fails", async () => Promise.reject(new Error("offline"))],
    ["never answers", () => new Promise<boolean>(() => {})],
  ])("cuts when the platform %s: the newest 200 stay", async (_name, extract) => {
    const { conversations, storage } = setup();
    fill(storage, 510);
    const result = await conversations.trimAfterReply("c1", extract);
    expect(result.cut).toBe(310);
    expect(conversations.count("c1")).toBe(200);
    expect(conversations.messagesOf("c1")[0].id).toBe("m0310");
  });

  it("logged out, cuts without sending", async () => {
    const { conversations, storage } = setup();
    fill(storage, 501);
    expect((await conversations.trimAfterReply("c1", null)).cut).toBe(301);
    expect(conversations.count("c1")).toBe(200);
  });

  it("keeps messages stored while the platform answered", async () => {
    const { conversations, storage } = setup();
    fill(storage, 501);
    const result = await conversations.trimAfterReply("c1", async () => {
      conversations.saveMessage(message(777));
      return true;
    });
    expect(result.cut).toBe(301);
    expect(conversations.count("c1")).toBe(201);
  });
});

describe("one conversation per mode and user", () => {
  it("keeps the newest of each pair, drops the others' messages, runs once", () => {
    const { conversations, storage } = setup();
    const list: ConversationRecord[] = [
      { id: "old", title: "Chat", mode: "builtin", userId: "u1", createdAt: 1, updatedAt: 1 },
      { id: "other", title: "Chat", mode: "pelmo", createdAt: 1, updatedAt: 3 },
      { id: "new", title: "Chat", mode: "builtin", userId: "u1", createdAt: 2, updatedAt: 2 },
      { id: "blank", title: "Chat", mode: "pelmo", userId: "", createdAt: 1, updatedAt: 1 },
    ];
    storage.setItem(CONVERSATIONS_KEY, JSON.stringify(list));
    for (const c of list) fill(storage, 1, c.id);
    conversations.migrateToOneConversation();
    expect(conversations.list().map((c) => c.id)).toEqual(["new", "other"]);
    expect(storage.getItem(messagesKey("old"))).toBeNull();
    expect(storage.getItem(messagesKey("blank"))).toBeNull();
    expect(storage.getItem(messagesKey("new"))).not.toBeNull();
    expect(storage.getItem(MIGRATED_KEY)).toBe("1");

    conversations.saveConversation({ ...list[0], id: "again" });
    conversations.migrateToOneConversation();
    expect(conversations.list()).toHaveLength(3);
  });
});

describe("history sent with a message", () => {
  it("skips push, vault and error messages and holds at most 40", () => {
    const onScreen: ScreenMessage[] = Array.from({ length: 60 }, (_, i) => ({
      id: `s${i}`,
      role: i % 2 ? "assistant" : "user",
      content: `c${i}`,
      timestamp: i,
      isPush: i === 55,
      isVault: i === 56,
      isError: i === 57,
    }));
    const history = historyFor(onScreen);
    expect(history).toHaveLength(40);
    expect(history.map((h) => h.content)).not.toContain("c55");
    expect(history.map((h) => h.content)).not.toContain("c56");
    expect(history.map((h) => h.content)).not.toContain("c57");
    expect(history.at(-1)).toEqual({ role: "assistant", content: "c59" });
    // 57 remain; the oldest of the last 40 is the 18th of them.
    expect(history[0]).toEqual({ role: "assistant", content: "c17" });
  });
});
