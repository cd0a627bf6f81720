import { describe, expect, it } from "vitest";
import { newId } from "../src/lib/ids";
import { MemoryStorage, readJson, readJsonArray, writeJson } from "../src/lib/storage";

describe("readJson", () => {
  it("reads missing, valid and corrupt values; a corrupt one is kept aside", () => {
    const s = new MemoryStorage();
    expect(readJson(s, "quorvik-x")).toEqual({ kind: "missing" });
    s.setItem("quorvik-x", '{"a":1}');
    expect(readJson(s, "quorvik-x")).toEqual({ kind: "ok", value: { a: 1 } });
    s.setItem("quorvik-x", "{broken");
    const read = readJson(s, "quorvik-x");
    expect(read.kind).toBe("corrupt");
    const movedTo = (read as { movedTo: string }).movedTo;
    expect(movedTo).toMatch(/^quorvik-x\.corrupt-\d+$/);
    expect(s.getItem(movedTo)).toBe("{broken");
    expect(s.getItem("quorvik-x")).toBeNull();
  });

  it("leaves a corrupt value in place when there is no room for a copy", () => {
    const s = new MemoryStorage();
    s.setItem("quorvik-x", "{broken");
    s.quota = 20;
    expect(readJson(s, "quorvik-x")).toEqual({ kind: "corrupt", movedTo: null });
    expect(s.getItem("quorvik-x")).toBe("{broken");
  });

  it("moves aside JSON that is not the array a list key needs", () => {
    const s = new MemoryStorage();
    s.setItem("quorvik-list", '{"not":"a list"}');
    expect(readJsonArray(s, "quorvik-list")).toEqual([]);
    expect(s.getItem("quorvik-list")).toBeNull();
    expect(s.length).toBe(1);
  });
});

describe("writeJson", () => {
  it("reports a full storage instead of throwing", () => {
    const s = new MemoryStorage();
    s.quota = 10;
    expect(writeJson(s, "quorvik-k", "a long value")).toMatchObject({ ok: false, full: true });
    expect(writeJson(s, "k", 1)).toEqual({ ok: true });
  });
});

describe("newId", () => {
  it("is the time in base 36 and six random base-36 characters", () => {
    const ids = new Set<string>();
    for (let i = 0; i < 2000; i++) {
      const id = newId(1_700_000_000_000);
      expect(id).toMatch(/^[0-9a-z]{8}[0-9a-z]{6}$/);
      expect(id.startsWith((1_700_000_000_000).toString(36))).toBe(true);
      ids.add(id);
    }
    expect(ids.size).toBe(2000);
  });
});
