/// <reference types="vitest/config" />
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

const TESTS = "src/**/*.test.{ts,tsx}";

// Test files that replace a module with vi.mock: in a shared module graph the
// replacement would leak into the files that run after them in that worker.
function filesReplacingModules(dir: string): string[] {
  const out: string[] = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesReplacingModules(p));
    else if (/\.test\.tsx?$/.test(e.name) && readFileSync(p, "utf8").includes("vi.mock(")) out.push(p);
  }
  return out;
}
const ROOT_DIR = fileURLToPath(new URL(".", import.meta.url));
const MOCKING = filesReplacingModules(path.join(ROOT_DIR, "src")).map((p) => path.relative(ROOT_DIR, p));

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
    // Component tests render whole pages; on a loaded two-core machine the
    // default 5 s is too tight for the heavier ones.
    testTimeout: 20_000,
    projects: [
      // One module graph and one DOM per worker instead of one per file: a
      // fresh jsdom and a fresh import of the pages for each file cost five
      // times the tests themselves. Tests reset what they change (stores,
      // the DOM) in their own set-up and clean-up.
      { extends: true as const, test: { name: "shared", include: [TESTS], exclude: MOCKING, isolate: false } },
      ...(MOCKING.length ? [{ extends: true as const, test: { name: "isolated", include: MOCKING, isolate: true } }] : []),
    ],
  },
}));
