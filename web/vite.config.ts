/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";

// The one version of the program, shared with the native build.
const APP_VERSION = readFileSync(new URL("../VERSION", import.meta.url), "utf8").trim();

// The program embeds every file of the build folder (index.html, assets/,
// avatar/), so names may carry content hashes. Views off the first screen are
// their own chunks, loaded when first shown; the styles stay one sheet.
export default defineConfig({
  base: "/",
  plugins: [react()],
  define: { __APP_VERSION__: JSON.stringify(APP_VERSION) },
  build: {
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    // Small images would otherwise become data: URLs; keep every asset a real file.
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash].css" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "node",
    include: ["tests/**/*.test.ts"],
    exclude: ["tests/e2e/**"],
  },
});
