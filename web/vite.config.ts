/// <reference types="vitest/config" />
import { defineConfig, type HtmlTagDescriptor, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";

// The chunks the page may start on: each screen and each language's texts.
const FIRST_SCREEN_MODULES = [/\/features\/login\/LoginScreen\.tsx$/, /\/shell\/MainScreen\.tsx$/, /\/i18n\/(en|zh)\.ts$/];

/**
 * Has the document fetch the chunks the page may start on beside the entry
 * script: which screen and language it shows is only known once the entry
 * runs, and asking for them then cost one more round trip before the first
 * frame. Both screens are small; the one not shown loads next anyway.
 */
function preloadFirstScreen(): Plugin {
  return {
    name: "preload-first-screen",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, { bundle }) {
        if (!bundle) return [];
        const chunks = Object.values(bundle).flatMap((c) => (c.type === "chunk" ? [c] : []));
        const byName = new Map(chunks.map((c) => [c.fileName, c]));
        const files = new Set<string>();
        const add = (fileName: string) => {
          const chunk = byName.get(fileName);
          if (!chunk || chunk.isEntry || files.has(fileName)) return;
          files.add(fileName);
          chunk.imports.forEach(add);
        };
        for (const chunk of chunks) {
          if (chunk.facadeModuleId && FIRST_SCREEN_MODULES.some((m) => m.test(chunk.facadeModuleId!))) add(chunk.fileName);
        }
        // Their sheets too: the chunk's loader adds them as style sheets, and waits for them.
        const sheets = [...files].flatMap((fileName) => [...(byName.get(fileName)?.viteMetadata?.importedCss ?? [])]);
        return [
          ...[...files].sort().map(
            (fileName): HtmlTagDescriptor => ({
              tag: "link",
              attrs: { rel: "modulepreload", crossorigin: true, href: `/${fileName}` },
              injectTo: "head",
            }),
          ),
          ...[...new Set(sheets)].sort().map(
            (fileName): HtmlTagDescriptor => ({
              tag: "link",
              attrs: { rel: "preload", as: "style", crossorigin: true, href: `/${fileName}` },
              injectTo: "head",
            }),
          ),
        ];
      },
    },
  };
}

// The one version of the program, shared with the native build.
const APP_VERSION = readFileSync(new URL("../VERSION", import.meta.url), "utf8").trim();

// The program embeds every file of the build folder (index.html, assets/,
// avatar/), so names may carry content hashes. Views off the first screen are
// their own chunks, loaded when first shown; the styles stay one sheet.
//
// The views are written against React's API and rendered by Preact's
// compatible one: React's renderer was three quarters of the first screen's
// script, and the web view's start-up and memory follow the script's size.
export default defineConfig({
  base: "/",
  plugins: [react(), preloadFirstScreen()],
  resolve: {
    alias: [
      { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
      { find: /^react-dom\/server$/, replacement: "preact/compat/server" },
      { find: /^react-dom$/, replacement: "preact/compat" },
      { find: /^react\/jsx-runtime$/, replacement: "preact/jsx-runtime" },
      { find: /^react\/jsx-dev-runtime$/, replacement: "preact/jsx-dev-runtime" },
      { find: /^react$/, replacement: "preact/compat" },
    ],
  },
  define: { __APP_VERSION__: JSON.stringify(APP_VERSION) },
  build: {
    modulePreload: { polyfill: false },
    // Each lazy view's sheet loads with its chunk; the entry's sheet holds the base and the shell.
    cssCodeSplit: true,
    // Small images would otherwise become data: URLs; keep every asset a real file.
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "node",
    // The texts of both languages, as a page that has shown both has them.
    setupFiles: ["tests/setup_languages.ts"],
    // Libraries that import React go through the aliases above, as in the build.
    server: { deps: { inline: [/zustand/, /react-markdown/, /hast-util-to-jsx-runtime/] } },
    include: ["tests/**/*.test.ts"],
    exclude: ["tests/e2e/**"],
  },
});
