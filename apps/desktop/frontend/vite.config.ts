import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The built folder is embedded into the program, which serves it from its own
// origin: absolute asset paths, every asset a file of its own.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: "es2022",
  },
  server: { port: 1430, strictPort: true, host: "127.0.0.1" },
});
