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
    // A polled condition gets the bound of a locator's wait: on a loaded
    // 2-core machine the page's answers can take seconds, not the 1 s default.
    expect: { poll: { timeout: 30_000 } },
  },
});
