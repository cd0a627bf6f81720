import { describe, expect, it } from "vitest";
import { GROUP_SIZE, MessageGroups } from "../../src/features/chat/message_groups";

const ids = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `m${from + i}`);

/** Which group each message is in. */
function groupOf(grouping: MessageGroups, list: string[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const { key, from, to } of grouping.split(list)) for (const id of list.slice(from, to)) out.set(id, key);
  return out;
}

describe("the groups of a conversation's rows", () => {
  // Each step is the list on screen after the one before; a message keeps its group throughout.
  it.each([
    ["older pages come in above", [ids(450, 500), ids(400, 500), ids(350, 500), ids(343, 500)]],
    ["new messages come in below", [ids(0, 7), ids(0, 8), ids(0, 23), ids(0, 24)]],
    ["a first page of an odd size, then older pages", [ids(77, 100), ids(27, 100), ids(0, 100)]],
    ["a retried reply leaves and another comes", [ids(0, 30), ids(0, 29), [...ids(0, 29), "again"]]],
    ["a long conversation cut back after a reply", [ids(0, 500), [...ids(0, 500), "new"], [...ids(450, 500), "new", "next"]]],
  ])("%s", (_name, steps) => {
    const grouping = new MessageGroups();
    const seen = new Map<string, string>();
    for (const list of steps) {
      const groups = groupOf(grouping, list);
      for (const [id, key] of groups) {
        if (seen.has(id)) expect(key, id).toBe(seen.get(id));
        seen.set(id, key);
      }
    }
  });

  it("splits the list into runs of at most ten, each shown once and in order", () => {
    const grouping = new MessageGroups();
    grouping.split(ids(450, 500));
    const list = ids(403, 500);
    const groups = grouping.split(list);
    expect(groups.map((g) => g.to - g.from).every((n) => n >= 1 && n <= GROUP_SIZE)).toBe(true);
    expect(groups[0].from).toBe(0);
    for (let i = 1; i < groups.length; i++) expect(groups[i].from).toBe(groups[i - 1].to);
    expect(groups.at(-1)!.to).toBe(list.length);
    expect(new Set(groups.map((g) => g.key)).size).toBe(groups.length);
    // The pages above the first line up with it: full groups but the oldest.
    expect(groups.map((g) => g.to - g.from)).toEqual([7, ...Array(9).fill(10)]);
  });

  it("starts over for another conversation, and with nothing on screen draws no group", () => {
    const grouping = new MessageGroups();
    grouping.split(ids(0, 35));
    expect(grouping.split([])).toEqual([]);
    const other = grouping.split(["a", "b", "c"]);
    expect(other).toEqual([{ key: "g0", from: 0, to: 3 }]);
  });
});
