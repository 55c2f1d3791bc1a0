// Handles the end-to-end programs and the browser benchmarks drive the chart
// through (its bars, overlays, live feed, the symbol switch). Only the bundle
// those programs build (`vite build --mode e2e`) sets __QX_TEST_HOOKS__; every
// call site is guarded by it, so the product's build drops the calls and this
// module with them, and no page script can reach the chart's internals.

declare global {
  interface Window {
    __qxTest?: Record<string, unknown>;
  }
}

/** Adds (or replaces) one named handle on window.__qxTest. */
export function installTestHook(name: string, handle: unknown): void {
  window.__qxTest = { ...(window.__qxTest ?? {}), [name]: handle };
}
