// jsdom has no layout engine: components that watch their size (resizable
// panels, charts) get an observer that never reports.
class NoopResizeObserver {
  observe(): void {}
  unobserve(): void {}
  disconnect(): void {}
}
if (typeof globalThis.ResizeObserver === "undefined") {
  globalThis.ResizeObserver = NoopResizeObserver as unknown as typeof ResizeObserver;
}

// Each test file runs in a VM context of its own whose globals are jsdom's
// window: Node's web streams (which fetch bodies, msw and the event-stream
// reader use) are handed over from the worker.
import * as webStreams from "node:stream/web";
for (const [name, value] of Object.entries(webStreams)) {
  if (!(name in globalThis)) Object.defineProperty(globalThis, name, { value, writable: true, configurable: true });
}

// Every wait of the tests (testing-library's findBy and waitFor, vi.waitFor and
// vi.waitUntil) is bounded only to stop one that hangs: they give up after one
// second by default, which a page's first answer outlasts on a loaded two-core
// machine, and they still return as soon as what they wait for is there. The
// bound stays below the test's own (testTimeout), so that a wait that gives up
// reports what it waited for. Vitest has no setting for its waits' default,
// hence the wrappers; a bound a call passes itself still holds.
import { configure } from "@testing-library/react";
import { vi } from "vitest";

const WAIT_MS = 30_000;
configure({ asyncUtilTimeout: WAIT_MS });

type WaitOptions = number | { timeout?: number; interval?: number } | undefined;
const widened = (options: WaitOptions) => (typeof options === "number" ? { timeout: options } : { timeout: WAIT_MS, ...options });
const { waitFor, waitUntil } = vi;
vi.waitFor = ((callback, options) => waitFor(callback, widened(options))) as typeof vi.waitFor;
vi.waitUntil = ((callback, options) => waitUntil(callback, widened(options))) as typeof vi.waitUntil;
