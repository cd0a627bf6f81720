import { defineConfig } from "vitest/config";

// End-to-end tests: Chromium, the real test host and the fake platform. One
// file at a time: each starts its own browser.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.e2e.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
