#!/usr/bin/env node
// The chat probe page: the product's page as the build made it (WEB_DIST),
// with reporter.js and looks.js loaded in front of it, copied into OUT_DIR
// for the probe program to embed.
//
//   node assemble.mjs WEB_DIST OUT_DIR

import { copyFileSync, cpSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [dist, out] = process.argv.slice(2).map((p) => resolve(p));
if (!dist || !out) {
  process.stderr.write("usage: node assemble.mjs WEB_DIST OUT_DIR\n");
  process.exit(2);
}
rmSync(out, { recursive: true, force: true });
cpSync(dist, out, { recursive: true });
copyFileSync(join(here, "reporter.js"), join(out, "chat-reporter.js"));
copyFileSync(join(here, "looks.js"), join(out, "looks-reporter.js"));
const index = readFileSync(join(out, "index.html"), "utf8");
if (!index.includes("</head>")) throw new Error(`no </head> in ${join(dist, "index.html")}`);
writeFileSync(
  join(out, "index.html"),
  index.replace("</head>", '  <script src="/chat-reporter.js"></script>\n  <script src="/looks-reporter.js"></script>\n  </head>'),
);
