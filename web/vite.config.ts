/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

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
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // One module graph and one DOM per worker instead of one per file: a
    // fresh jsdom and a fresh import of the pages for each file cost five
    // times the tests themselves. Tests reset what they change (stores,
    // mocks, the DOM) in their own set-up and clean-up.
    isolate: false,
    // Component tests render whole pages; on a loaded two-core machine the
    // default 5 s is too tight for the heavier ones.
    testTimeout: 20_000,
  },
}));
