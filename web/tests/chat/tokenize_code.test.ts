import { describe, expect, it } from "vitest";
import { familyOf, tokenizeCode, type TokenType } from "../../src/features/chat/tokenize_code";

const t = (type: TokenType, value: string) => ({ type, value });

describe("tokenizeCode", () => {
  it.each([
    ["js keywords, calls and properties", "const x = obj.run(1);", "js", [
      t("keyword", "const"), t("plain", " "), t("plain", "x"), t("plain", " "), t("punctuation", "="), t("plain", " "),
      t("plain", "obj"), t("punctuation", "."), t("function", "run"), t("punctuation", "("), t("number", "1"),
      t("punctuation", ")"), t("punctuation", ";"),
    ]],
    ["a property that is not called", "a.b", undefined, [t("plain", "a"), t("punctuation", "."), t("property", "b")]],
    ["1e-5: the number 1e, the punctuation - and the number 5", "1e-5", "js", [t("number", "1e"), t("punctuation", "-"), t("number", "5")]],
    ["0xFF_FF as one number", "0xFF_FF;", "js", [t("number", "0xFF_FF"), t("punctuation", ";")]],
    [".5 and 3.14", ".5 3.14", "js", [t("number", ".5"), t("plain", " "), t("number", "3.14")]],
    ["an unterminated block comment to the end", "a /* open\nstill", "js", [t("plain", "a"), t("plain", " "), t("comment", "/* open\nstill")]],
    ["a block comment closed after its opener only", "/*/ x */y", "ts", [t("comment", "/*/ x */"), t("plain", "y")]],
    ["a line comment up to the line break", "x // note\ny", "go", [t("plain", "x"), t("plain", " "), t("comment", "// note"), t("plain", "\n"), t("plain", "y")]],
    ["an unterminated double-quoted string ends before the line break", '"abc\ndef', "js", [t("string", '"abc'), t("plain", "\n"), t("plain", "def")]],
    ["a backquoted string runs over lines", "`a\nb`", "js", [t("string", "`a\nb`")]],
    ["an escaped quote inside a string", "'it\\'s' x", "js", [t("string", "'it\\'s'"), t("plain", " "), t("plain", "x")]],
    ["a trailing backslash in an open string", '"abc\\', "js", [t("string", '"abc\\')]],
    ["python: # comments, no block comments", "def f(): # hi /* x", "py", [
      t("keyword", "def"), t("plain", " "), t("function", "f"), t("punctuation", "("), t("punctuation", ")"),
      t("punctuation", ":"), t("plain", " "), t("comment", "# hi /* x"),
    ]],
    ["sql: lower-case select is no keyword; COUNT( stays a keyword", "select COUNT(*) -- n", "sql", [
      t("plain", "select"), t("plain", " "), t("keyword", "COUNT"), t("punctuation", "("), t("punctuation", "*"),
      t("punctuation", ")"), t("plain", " "), t("comment", "-- n"),
    ]],
    ["bash through its alias", "echo $HOME # c", "sh", [t("keyword", "echo"), t("plain", " "), t("plain", "$HOME"), t("plain", " "), t("comment", "# c")]],
    ["kotlin falls back to js keywords and // comments", "val x = null // k", "kotlin", [
      t("plain", "val"), t("plain", " "), t("plain", "x"), t("plain", " "), t("punctuation", "="), t("plain", " "),
      t("keyword", "null"), t("plain", " "), t("comment", "// k"),
    ]],
    ["an emoji stays one character", "😀+", "js", [t("punctuation", "😀"), t("punctuation", "+")]],
    ["identifiers with letters of any script", "变量 = 1", "js", [t("plain", "变量"), t("plain", " "), t("punctuation", "="), t("plain", " "), t("number", "1")]],
  ])("%s", (_name, code, language, tokens) => {
    expect(tokenizeCode(code, language)).toEqual(tokens);
  });

  it.each([
    ["c++", "java"],
    [" Python ", "python"],
    ["golang", "go"],
    ["yaml", "js"],
    [undefined, "js"],
    ["rust", "rust"],
  ])("maps the language %s to the %s keywords", (language, family) => {
    expect(familyOf(language)).toBe(family);
  });

  const samples = [
    "",
    "/* never closed",
    '"a\\',
    "\\",
    "'",
    "0x",
    "a.b.c(d)[e] = `x${y}`;\n\t// done",
    "SELECT * FROM t WHERE a = 'x''y' -- c",
    "fn main() { let s = \"\\u{1F600}\"; }",
    "😀😀 \ud83d lone \udc00 surrogates",
    Array.from({ length: 400 }, (_, i) => `let v${i} = "s${i}" /* ${i} */ + 0x${i.toString(16)}; // ${i}\n`).join(""),
  ];
  it.each(samples.map((s) => [s.length, s]))("joins back to the input (%i characters)", (_n, code) => {
    for (const language of ["js", "python", "sql", "bash", "rust", "kotlin"]) {
      expect(tokenizeCode(code, language).map((token) => token.value).join("")).toBe(code);
    }
  });

  it("keeps a 3,000+ character input whole", () => {
    expect(samples.at(-1)!.length).toBeGreaterThan(3000);
  });
});
