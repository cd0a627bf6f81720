#!/usr/bin/env node
// Builds the gateway probe page (index.html + probe.js, one script) into OUT_DIR
// with the page's own Vite, for the window test's probe program to embed.
//
//   node build.mjs OUT_DIR

import { copyFileSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..", "..", "..", "web");
const out = resolve(process.argv[2] ?? "gateway-probe-page");
const require = createRequire(join(web, "package.json"));
const { build } = await import(require.resolve("vite"));

mkdirSync(out, { recursive: true });
await build({
  configFile: false,
  logLevel: "warn",
  root: web,
  publicDir: false,
  build: {
    outDir: out,
    emptyOutDir: false,
    minify: false,
    // One file: the page's policy allows scripts from the app only.
    rolldownOptions: { output: { codeSplitting: false } },
    lib: { entry: join(here, "probe.ts"), formats: ["iife"], name: "GatewayProbe", fileName: () => "probe.js" },
  },
});
copyFileSync(join(here, "index.html"), join(out, "index.html"));
