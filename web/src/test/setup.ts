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

// findBy and waitFor give up after one second by default, which a page's first
// answer can outlast on a loaded two-core machine; they still return as soon
// as what they wait for is there.
import { configure } from "@testing-library/react";
configure({ asyncUtilTimeout: 10_000 });
