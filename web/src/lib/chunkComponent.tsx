// A component that lives in a chunk of its own, loaded on its first show or
// ahead of it, and drawn the moment its chunk is in.
//
// Not React's lazy under a Suspense boundary: content revealed after a
// boundary's fallback has been shown is held back by React's throttle for
// suspended content (300 ms from the fallback), so a chunk that arrives in
// 30 ms would still be drawn after 300. Here the placeholder is ordinary
// content and the chunk's arrival an ordinary state change, drawn in the next
// frame; once loaded (by a preload or an earlier show) the component is drawn
// at once, with no placeholder at all.

import { useEffect, useState, type ComponentType } from "react";

export interface ChunkComponent {
  /** Starts loading the chunk (once; a failed load is tried again on the next ask). */
  load: () => Promise<unknown>;
  component: ComponentType;
}

export function chunkComponent(importer: () => Promise<{ default: ComponentType }>, Placeholder: ComponentType): ChunkComponent {
  let pending: Promise<unknown> | null = null;
  let loaded: ComponentType | null = null;
  const load = () =>
    (pending ??= importer().then(
      (m) => {
        loaded = m.default;
      },
      (e: unknown) => {
        pending = null;
        throw e;
      },
    ));
  function Chunk() {
    const [Ready, setReady] = useState<ComponentType | null>(() => loaded);
    const [failure, setFailure] = useState<{ error: unknown } | null>(null);
    useEffect(() => {
      if (Ready) return;
      let live = true;
      load().then(
        () => live && setReady(() => loaded),
        (error: unknown) => live && setFailure({ error }),
      );
      return () => {
        live = false;
      };
    }, [Ready]);
    // A chunk that cannot load goes to the nearest error boundary, whose retry mounts this afresh.
    if (failure) throw failure.error;
    return Ready ? <Ready /> : <Placeholder />;
  }
  return { load, component: Chunk };
}
