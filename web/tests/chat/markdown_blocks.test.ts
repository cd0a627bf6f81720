import { describe, expect, it } from "vitest";
import { splitBlocks } from "../../src/features/chat/markdown_blocks";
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
