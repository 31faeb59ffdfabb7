import { defineConfig } from "vitest/config";

// Browser tests: the built program as the loopback host, chromium driven by
// playwright-core (see e2e/harness.ts). Each file runs its own program and
// browser; two files at a time at most.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 120_000,
    hookTimeout: 120_000,
    maxWorkers: 2,
    minWorkers: 1,
    sequence: { concurrent: false },
    // What a page shows can take seconds on a busy machine; a poll that
    // waits for it gives up after 10 s rather than Vitest's 1 s.
    expect: { poll: { timeout: 10_000 } },
  },
});
