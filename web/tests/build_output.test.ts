// The native build embeds a fixed list of files; the page build must yield exactly those.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, expect, it } from "vitest";

const webDir = fileURLToPath(new URL("..", import.meta.url));
const outDir = mkdtempSync(join(tmpdir(), "page-build-"));

afterAll(() => rmSync(outDir, { recursive: true, force: true }));

function filesUnder(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => relative(dir, join(entry.parentPath, entry.name)))
    .sort();
}

it("builds index.html, one script, one style sheet and the public files, as named", () => {
  // The same command line as the CMake build.
  const run = spawnSync(
    "npm",
    ["run", "--silent", "build", "--", "--outDir", outDir, "--emptyOutDir", "--logLevel", "warn"],
    { cwd: webDir, encoding: "utf8" },
  );
  expect(run.status, run.stdout + run.stderr).toBe(0);

  const expected = ["index.html", "assets/index.js", "assets/index.css"];
  expected.push(...filesUnder(join(webDir, "public")));
  expect(filesUnder(outDir)).toEqual(expected.sort());

  const html = readFileSync(join(outDir, "index.html"), "utf8");
  expect(html).toContain('src="/assets/index.js"');
  expect(html).toContain('href="/assets/index.css"');
  expect(html).not.toContain("modulepreload");
}, 120_000);
