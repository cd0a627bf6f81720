/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The native build embeds a fixed list of files (index.html, assets/index.js,
// assets/index.css and public/), so names carry no hashes and nothing is split.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    // Small images would otherwise become data: URLs; keep every asset a real file.
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index.js",
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? "assets/index.css" : "assets/[name][extname]",
      },
    },
  },
  test: {
    environment: "node",
    include: ["tests/**/*.test.ts"],
  },
});
