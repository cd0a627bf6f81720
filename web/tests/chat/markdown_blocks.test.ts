import { describe, expect, it } from "vitest";
import { joinBlocks, splitBlocks } from "../../src/features/chat/markdown_blocks";
import { languageOf } from "../../src/features/chat/Markdown";

const reply = [
  "# Title",
  "",
  "Some text",
  "over two lines.",
  "",
  "```python",
  "def f():",
  "",
  "    return 1",
  "```",
  "",
  "",
  "- a",
  "- b",
  "",
  "~~~",
  "``` not a close",
  "",
  "~~~",
  "end",
].join("\n");

describe("splitBlocks", () => {
  it("cuts at blank lines outside code fences and joins back to the text", () => {
    const blocks = splitBlocks(reply);
    expect(blocks.join("")).toBe(reply);
    expect(blocks).toEqual([
      "# Title\n\n",
      "Some text\nover two lines.\n\n",
      "```python\ndef f():\n\n    return 1\n```\n\n\n",
      "- a\n- b\n\n",
      "~~~\n``` not a close\n\n~~~\nend",
    ]);
  });

  it("never changes a finished block as the text grows", () => {
    let previous: string[] = [];
    for (let n = 0; n <= reply.length; n++) {
      const blocks = splitBlocks(reply.slice(0, n));
      expect(blocks.join("")).toBe(reply.slice(0, n));
      // Every block but the last of the shorter text is there, unchanged.
      expect(blocks.slice(0, previous.length - 1)).toEqual(previous.slice(0, -1));
      previous = blocks;
    }
  });

  it("keeps an unclosed fence in the last block", () => {
    expect(splitBlocks("a\n\n```js\nx\n\ny")).toEqual(["a\n\n", "```js\nx\n\ny"]);
    expect(splitBlocks("")).toEqual([""]);
  });
});

describe("joinBlocks", () => {
  it.each([
    ["short blocks, joined until a part reaches the size", ["ab", "cd", "ef", "g"], 4, Infinity, ["abcd", "efg"]],
    ["a long block closes its part at once", ["a", "bcdefg", "h"], 4, Infinity, ["abcdefg", "h"]],
    ["a block that would take its part past the limit starts its own", ["ab", "cdefg", "h"], 4, 6, ["ab", "cdefg", "h"]],
    ["a short part within the limit takes the next block", ["ab", "cd", "e"], 4, 6, ["abcd", "e"]],
    ["a block past the limit stays alone", ["a", "bcdefgh", "i"], 4, 6, ["a", "bcdefgh", "i"]],
    ["nothing", [], 4, Infinity, []],
  ])("%s", (_name, blocks, partChars, limit, parts) => {
    expect(joinBlocks(blocks, partChars, limit)).toEqual(parts);
  });

  it("never changes a finished part as the text grows", () => {
    const long = reply + "\n\n" + reply.replaceAll("a", "b");
    let previous: string[] = [];
    for (let n = 0; n <= long.length; n++) {
      const parts = joinBlocks(splitBlocks(long.slice(0, n)), 20);
      expect(parts.join("")).toBe(long.slice(0, n));
      expect(parts.slice(0, previous.length - 1)).toEqual(previous.slice(0, -1));
      previous = parts;
    }
    // Short blocks were joined: fewer parts than blocks.
    expect(previous.length).toBeLessThan(splitBlocks(long).length);
  });
});

describe("languageOf", () => {
  it.each([
    ["language-python", "python"],
    ["language-c++", "c"],
    ["other language-ts", "ts"],
    ["language-", ""],
    ["hljs", undefined],
    [undefined, undefined],
  ])("%s -> %s", (className, language) => {
    expect(languageOf(className)).toBe(language);
  });
});
