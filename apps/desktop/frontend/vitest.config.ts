import { defineConfig } from "vitest/config";

// Unit tests: plain logic, no browser and no program.
export default defineConfig({
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
