// Work the interface does ahead of need (loading a page's chunk before its
// first open) waits until the frame being drawn has painted and the browser has
// nothing else to do, so it never delays what the user is looking at. Work a
// click needs but need not paint in its own frame (a page's toolbars, a chart)
// follows right after that frame.

import { startTransition, useEffect, useState } from "react";

// Without requestIdleCallback (not every WebKit has it) the work waits this
// long after the paint instead, leaving the shell's own first requests ahead.
const FALLBACK_MS = 300;
// With it, the work runs at the latest this long after the paint.
const IDLE_TIMEOUT_MS = 2000;

/** Resolves in a task of its own, at once (a timer's would wait 4 ms once nested). */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/**
 * Runs `work` once in a task of its own right after the next paint (not when
 * idle): what a click must show is painted first, and the rest follows in
 * the frames after it. The returned function cancels it.
 */
export function afterPaint(work: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  // A frame callback runs just before the paint; a task queued from it runs after.
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(work, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

// A hidden window paints no frames: what waits for a paint goes ahead after this long.
const NO_PAINT_MS = 100;

/**
 * Runs `work` once in the frame callbacks of the frame after the next paint.
 * Work done there is laid out and painted in that frame, and what it asks to
 * draw in a frame callback (a canvas chart's drawing) is drawn in the frame
 * after it: the work and the drawing it causes never hold one frame together.
 * The returned function cancels it.
 */
export function inFrameAfterPaint(work: () => void): () => void {
  let inner: number | undefined;
  const outer = requestAnimationFrame(() => {
    inner = requestAnimationFrame(() => work());
  });
  return () => {
    cancelAnimationFrame(outer);
    if (inner !== undefined) cancelAnimationFrame(inner);
  };
}

/** Resolves where `inFrameAfterPaint` runs its work, or after NO_PAINT_MS where no frame comes. */
export function frameAfterPaint(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, NO_PAINT_MS);
    inFrameAfterPaint(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

/** Runs `work` once after the next paint when the browser is idle; the returned function cancels it. */
export function afterPaintWhenIdle(work: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let idle: number | undefined;
  const painted = afterPaint(() => {
    if (typeof window.requestIdleCallback === "function") idle = window.requestIdleCallback(work, { timeout: IDLE_TIMEOUT_MS });
    else timer = setTimeout(work, FALLBACK_MS);
  });
  return () => {
    painted();
    clearTimeout(timer);
    if (idle !== undefined) window.cancelIdleCallback(idle);
  };
}

/** Resolves once after the next paint when the browser is idle. */
export function afterIdle(): Promise<void> {
  return new Promise((resolve) => void afterPaintWhenIdle(resolve));
}

/**
 * False in the render that mounts the caller and true from a render started
 * once that frame has painted. That render is a transition: it gives way to
 * input and to the frames in between, so a click that mounts a page paints
 * the page's outline at once and draws the parts behind this flag after.
 */
export function usePaintedOnce(): boolean {
  const [painted, setPainted] = useState(false);
  useEffect(() => afterPaint(() => startTransition(() => setPainted(true))), []);
  return painted;
}
