import { describe, expect, it } from "vitest";
import { parseSlice, takeNew } from "../../src/features/chat/parse_later";

const blocksOf = (...sizes: number[]) => sizes.map((n) => "x".repeat(n));
const flags = (parsed: boolean[]) => parsed.map((p) => (p ? "P" : ".")).join("");

describe("the blocks of a reply parsed later", () => {
  it.each([
    ["a reply that grows a block at a time is parsed as it comes", [[1000], [1000, 1000], [1000, 1000, 1000, 1000, 1000]], 4000, ["P", "PP", "PPPPP"]],
    ["a burst: only the view's worth at the end at once", [[10], [1000, 1000, 1000, 1000, 1000, 1000]], 2500, ["P", "P..PPP"]],
    ["a reply shown long already", [[1000, 1000, 1000, 1000]], 1500, ["..PP"]],
    ["one block larger than the tail is parsed at once", [[9000, 9000]], 4000, [".P"]],
    ["a shorter text keeps no flags past its blocks", [[1000, 1000, 1000], [10]], 1000, ["..P", "."]],
  ] as const)("%s", (_name, drawings, tail, expected) => {
    const parsed: boolean[] = [];
    expect(drawings.map((sizes) => (takeNew(parsed, blocksOf(...sizes), tail), flags(parsed)))).toEqual(expected);
  });

  it("says whether it left a new block for later", () => {
    const parsed: boolean[] = [];
    expect(takeNew(parsed, blocksOf(100, 100), 1000)).toBe(false);
    expect(takeNew(parsed, blocksOf(100, 100, 3000, 3000), 1000)).toBe(true);
    expect(takeNew(parsed, blocksOf(100, 100, 3000, 3000, 10), 1000)).toBe(false);
  });

  it.each([
    ["a slice's worth a frame, nearest the end first", [500, 500, 500, 500, 500], 1000, ["...PP", ".PPPP", "PPPPP"]],
    ["a block larger than a slice comes alone", [100, 5000, 100, 100], 1000, ["..PP", ".PPP", "PPPP"]],
    ["blocks of no text cost a slice nothing", [0, 0, 1000], 1000, ["PPP"]],
  ] as const)("%s", (_name, sizes, slice, expected) => {
    const blocks = blocksOf(...sizes);
    const parsed = blocks.map(() => false);
    const seen: string[] = [];
    let left = true;
    while (left) {
      left = parseSlice(parsed, blocks, slice);
      seen.push(flags(parsed));
    }
    expect(seen).toEqual(expected);
  });
});
