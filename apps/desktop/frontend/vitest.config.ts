import { defineConfig } from "vitest/config";

// Unit tests: plain logic, no browser and no program.
export default defineConfig({
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // A rendering test takes a second or two alone and several times that
    // on a machine busy with builds; a stuck one still fails.
    testTimeout: 20_000,
  },
});
