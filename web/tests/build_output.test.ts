// The program embeds every file of the page's build folder: the build must
// yield a document whose script and style sheet exist, the mascots, and views
// off the first screen as chunks of their own. QUORVIK_PAGE_DIR names the
// CMake build's folder, which is checked as it is (make test sets it);
// without it the page is built here, as CMake builds it.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, expect, it } from "vitest";

const webDir = fileURLToPath(new URL("..", import.meta.url));
const givenDir = process.env.QUORVIK_PAGE_DIR;
const outDir = givenDir ?? mkdtempSync(join(tmpdir(), "page-build-"));

afterAll(() => {
  if (!givenDir) rmSync(outDir, { recursive: true, force: true });
});

function filesUnder(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => relative(dir, join(entry.parentPath, entry.name)))
    .sort();
}

it("builds a document, its style sheet, the mascots and a chunk with its sheet per screen", () => {
  if (!givenDir) {
    // The same command line as the CMake build.
    const run = spawnSync(
      "npm",
      ["run", "--silent", "build", "--", "--outDir", outDir, "--emptyOutDir", "--logLevel", "warn"],
      { cwd: webDir, encoding: "utf8" },
    );
    expect(run.status, run.stdout + run.stderr).toBe(0);
  }

  const files = filesUnder(outDir);
  for (const state of ["idle", "thinking", "happy", "proactive"]) {
    expect(files).toContain(`avatar/${state}.jpg`);
  }
  // One sheet for the document (base and shell); each lazy screen's own comes with its chunk.
  expect(files.filter((f) => /^assets\/index-[\w-]+\.css$/.test(f))).toHaveLength(1);
  for (const screen of ["LoginScreen", "MainScreen", "SettingsPanel", "SkillsPanel"]) {
    expect(files.some((f) => new RegExp(`^assets/${screen}-[\\w-]+\\.js$`).test(f))).toBe(true);
    expect(files.some((f) => new RegExp(`^assets/${screen}-[\\w-]+\\.css$`).test(f))).toBe(true);
  }

  const html = readFileSync(join(outDir, "index.html"), "utf8");
  const script = /<script type="module" crossorigin src="\/(assets\/index-[\w-]+\.js)"><\/script>/.exec(html);
  const sheet = /<link rel="stylesheet" crossorigin href="\/(assets\/index-[\w-]+\.css)">/.exec(html);
  expect(script, html).not.toBeNull();
  expect(sheet, html).not.toBeNull();
  expect(files).toContain(script![1]);
  expect(files).toContain(sheet![1]);
  // The first screens' sheets are fetched beside the entry, as their chunks are.
  for (const screen of ["LoginScreen", "MainScreen"]) {
    expect(html).toMatch(new RegExp(`<link rel="preload" as="style" crossorigin href="/assets/${screen}-[\\w-]+\\.css">`));
  }
  // No inline script or style in the document: the program's policy allows neither.
  expect(html).not.toMatch(/<script(?![^>]*\ssrc=)[^>]*>/);
  expect(html).not.toMatch(/<style|\sstyle=/);
  expect(html).toContain('<div id="root"></div>');
}, 300_000);
