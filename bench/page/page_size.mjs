#!/usr/bin/env node
// Sizes of the built page: what the first screen loads (the document, the
// entry script, the style sheet and the login screen's chunk, plus the mascot
// it shows) and the whole bundle, raw and gzipped.
//
//   node bench/page/page_size.mjs <web-dist folder>

import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { gzipSync } from "node:zlib";

const dist = process.argv[2];
if (!dist) {
  process.stderr.write("usage: page_size.mjs <web-dist folder>\n");
  process.exit(2);
}

const files = readdirSync(dist, { recursive: true, withFileTypes: true })
  .filter((e) => e.isFile())
  .map((e) => relative(dist, join(e.parentPath, e.name)))
  .sort();
const size = (f) => {
  const bytes = readFileSync(join(dist, f));
  return { raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
};
const kb = (n) => (n / 1024).toFixed(1).padStart(8);

const html = readFileSync(join(dist, "index.html"), "utf8");
const entry = /src="\/(assets\/[^"]+\.js)"/.exec(html)[1];
const sheet = /href="\/(assets\/[^"]+\.css)"/.exec(html)[1];
const login = files.find((f) => /^assets\/LoginScreen-.*\.js$/.test(f));
const first = { "index.html": "document", [entry]: "entry script", [sheet]: "style sheet", [login]: "login screen" };

console.log(`${"file".padEnd(36)} ${"raw kB".padStart(8)} ${"gzip kB".padStart(8)}`);
let firstRaw = 0;
let firstGzip = 0;
let allRaw = 0;
let allGzip = 0;
for (const f of files) {
  const s = size(f);
  allRaw += s.raw;
  allGzip += s.gzip;
  const role = first[f];
  if (role) {
    firstRaw += s.raw;
    firstGzip += s.gzip;
  }
  console.log(`${f.padEnd(36)} ${kb(s.raw)} ${kb(s.gzip)}${role ? `   first screen (${role})` : ""}`);
}
const code = files.filter((f) => /\.(js|css|html)$/.test(f)).reduce((a, f) => a + size(f).gzip, 0);
console.log(`first screen JS + CSS + document: ${kb(firstRaw)} kB raw, ${kb(firstGzip)} kB gzip`);
console.log(`  JS ${kb(size(entry).gzip + size(login).gzip)} kB gzip, CSS ${kb(size(sheet).gzip)} kB gzip`);
console.log(`whole bundle: ${kb(allRaw)} kB raw, ${kb(allGzip)} kB gzip (code only: ${kb(code)} kB gzip)`);
