/// <reference types="vitest/config" />
import { availableParallelism } from "node:os";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

const TESTS = "src/**/*.test.{ts,tsx}";

// The shell serves the build from its own scheme (quibex://localhost/), so every
// asset URL must be relative to the page. The end-to-end programs build their
// own bundle with `--mode e2e`, the only one that installs the test hooks.
export default defineConfig(({ mode }) => ({
  base: "./",
  define: { __QX_TEST_HOOKS__: JSON.stringify(mode === "e2e") },
  plugins: [react(), tailwindcss()],
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    // The entry holds the shell (layout, bars, palette, watchlist, stores and
    // the API client); every page is a chunk of its own loaded when its tab
    // first opens (see pages/registry.tsx), as is the notification module.
    // Chart parts a single page needs register inside that page's chunk.
    chunkSizeWarningLimit: 4000,
    cssCodeSplit: false,
    modulePreload: false,
  },
  preview: { port: 1420, strictPort: true, host: "127.0.0.1" },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // Component tests render whole pages, and their waits end on what they
    // wait for; this only stops a test that hangs. On a loaded two-core
    // machine the heaviest page tests take over 20 s, so the guard is wide.
    testTimeout: 60_000,
    include: [TESTS],
    // Each file runs in a VM context of its own (a fresh jsdom and module
    // graph) inside long-lived worker threads: starting a process and a jsdom
    // per file cost four times the tests themselves. With one worker Vitest
    // would hand every file to one shared context, so there are at least two.
    pool: "vmThreads",
    maxWorkers: Math.max(2, availableParallelism() - 1),
  },
}));
