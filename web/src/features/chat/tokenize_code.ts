// The page's own code highlighter: a one-pass tokenizer whose tokens always
// join back to the code it was given.

export type TokenType = "keyword" | "string" | "comment" | "number" | "function" | "property" | "plain" | "punctuation";

export interface Token {
  type: TokenType;
  value: string;
}

export const PALETTE: Record<TokenType, string> = {
  keyword: "#0000FF",
  string: "#A31515",
  comment: "#008000",
  number: "#098658",
  function: "#795E26",
  property: "#001080",
  plain: "#2D2620",
  punctuation: "#2D2620",
};

type Family = "js" | "python" | "go" | "rust" | "java" | "sql" | "bash";

const ALIASES: Record<string, Family> = {
  javascript: "js",
  typescript: "js",
  ts: "js",
  tsx: "js",
  jsx: "js",
  html: "js",
  css: "js",
  json: "js",
  xml: "js",
  py: "python",
  golang: "go",
  rs: "rust",
  c: "java",
  cpp: "java",
  "c++": "java",
  csharp: "java",
  cs: "java",
  sh: "bash",
  shell: "bash",
  zsh: "bash",
  mysql: "sql",
  postgres: "sql",
  sqlite: "sql",
};

const words = (text: string) => new Set(text.split(" "));

const KEYWORDS: Record<Family, Set<string>> = {
  js: words(
    "const let var function return if else for while do switch case break continue new delete typeof instanceof in of try catch finally throw class extends super this import export default from as async await yield true false null undefined void with",
  ),
  python: words(
    "def class return if elif else for while break continue pass import from as try except finally raise with yield lambda and or not in is True False None self global nonlocal del assert async await",
  ),
  go: words(
    "func return if else for range switch case default break continue go select chan defer fallthrough goto package import var const type struct interface map make new append len cap nil true false iota",
  ),
  rust: words(
    "fn let mut const return if else for while loop break continue match struct enum impl trait pub use mod crate self super type where as in ref move async await dyn true false Some None Ok Err",
  ),
  java: words(
    "public private protected static final abstract class interface extends implements return if else for while do switch case break continue new this super try catch finally throw throws import package void int long double float boolean char byte short true false null instanceof",
  ),
  sql: words(
    "SELECT FROM WHERE INSERT INTO VALUES UPDATE SET DELETE CREATE TABLE ALTER DROP INDEX JOIN LEFT RIGHT INNER OUTER ON AND OR NOT NULL IS IN LIKE BETWEEN ORDER BY GROUP HAVING LIMIT OFFSET AS DISTINCT COUNT SUM AVG MIN MAX UNION ALL EXISTS CASE WHEN THEN ELSE END PRIMARY KEY FOREIGN REFERENCES DEFAULT INTEGER TEXT REAL BLOB VARCHAR BOOLEAN",
  ),
  bash: words(
    "if then else elif fi for while do done case esac in function return exit echo export local readonly shift set unset source true false",
  ),
};

const FAMILIES = new Set<string>(Object.keys(KEYWORDS));

function normalise(language: string | undefined): string {
  return (language ?? "").trim().toLowerCase();
}

export function familyOf(language: string | undefined): Family {
  const name = normalise(language);
  if (Object.hasOwn(ALIASES, name)) return ALIASES[name];
  return FAMILIES.has(name) ? (name as Family) : "js";
}

interface CommentSyntax {
  line: string;
  block: boolean;
}

function commentsOf(language: string | undefined): CommentSyntax {
  const name = normalise(language);
  const mapped = Object.hasOwn(ALIASES, name) ? ALIASES[name] : name;
  if (mapped === "python" || mapped === "bash") return { line: "#", block: false };
  if (mapped === "sql") return { line: "--", block: false };
  return { line: "//", block: true };
}

const isDigit = (c: string) => c >= "0" && c <= "9";
const isHex = (c: string) => isDigit(c) || (c >= "a" && c <= "f") || (c >= "A" && c <= "F") || c === "_";
const NUMBER_PART = /[0-9._eE]/;
const WORD_START = /[\p{L}_$]/u;
const WORD_PART = /[\p{L}0-9_$]/u;
const SPACE = /\s/;

/** The code point at `i` (one or two UTF-16 units). */
function charAt(code: string, i: number): string {
  const cp = code.codePointAt(i);
  return cp === undefined ? "" : String.fromCodePoint(cp);
}

export function tokenizeCode(code: string, language?: string): Token[] {
  const keywords = KEYWORDS[familyOf(language)];
  const comments = commentsOf(language);
  const tokens: Token[] = [];
  const n = code.length;
  let p = 0;
  const take = (type: TokenType, end: number) => {
    tokens.push({ type, value: code.slice(p, end) });
    p = end;
  };

  while (p < n) {
    const c = code[p];

    if (comments.block && code.startsWith("/*", p)) {
      const close = code.indexOf("*/", p + 2);
      take("comment", close < 0 ? n : close + 2);
      continue;
    }
    if (code.startsWith(comments.line, p)) {
      const eol = code.indexOf("\n", p);
      take("comment", eol < 0 ? n : eol);
      continue;
    }
    if (c === '"' || c === "'" || c === "`") {
      let j = p + 1;
      while (j < n) {
        const d = code[j];
        if (d === "\\") {
          j += 2;
          continue;
        }
        if (d === c) {
          j += 1;
          break;
        }
        if (d === "\n" && c !== "`") break;
        j += 1;
      }
      take("string", Math.min(j, n));
      continue;
    }
    if (isDigit(c) || (c === "." && isDigit(code[p + 1] ?? ""))) {
      let j = p + 1;
      if (c === "0" && (code[p + 1] === "x" || code[p + 1] === "X")) {
        j = p + 2;
        while (j < n && isHex(code[j])) j++;
      } else {
        while (j < n && NUMBER_PART.test(code[j])) j++;
      }
      take("number", j);
      continue;
    }
    const ch = charAt(code, p);
    if (WORD_START.test(ch)) {
      let j = p + ch.length;
      while (j < n) {
        const next = charAt(code, j);
        if (!WORD_PART.test(next)) break;
        j += next.length;
      }
      const word = code.slice(p, j);
      let type: TokenType = "plain";
      if (keywords.has(word)) type = "keyword";
      else if (code[j] === "(") type = "function";
      else if (p > 0 && code[p - 1] === ".") type = "property";
      take(type, j);
      continue;
    }
    if (SPACE.test(c)) {
      let j = p + 1;
      while (j < n && SPACE.test(code[j])) j++;
      take("plain", j);
      continue;
    }
    take("punctuation", p + ch.length);
  }
  return tokens;
}
