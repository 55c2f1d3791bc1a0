// The interface's own state that outlives a page (where the user was, panel
// sizes, filters, drafts) lives in local storage as {v, data} under
// "quibex.<key>". A value written by an older shape of the code carries another
// version and reads as the default instead of crashing the page that reads it.

import { useCallback, useState } from "react";

const PREFIX = "quibex.";

function storage(): Storage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readStored<T>(key: string, version: number, fallback: T): T {
  try {
    const raw = storage()?.getItem(PREFIX + key);
    if (raw === null || raw === undefined) return fallback;
    const parsed: unknown = JSON.parse(raw);
    if (parsed && typeof parsed === "object" && (parsed as { v?: unknown }).v === version && "data" in parsed) {
      return (parsed as { data: T }).data;
    }
    return fallback;
  } catch {
    return fallback;
  }
}

export function writeStored<T>(key: string, version: number, value: T): void {
  try {
    storage()?.setItem(PREFIX + key, JSON.stringify({ v: version, data: value }));
  } catch {
    // Storage full or disabled: the state simply does not survive a restart.
  }
}

/**
 * Calls `flush` when the page is hidden or left (window closed, reload): a page
 * going away takes its timers with it, so a store that writes some time after
 * the last change writes what is still due from here.
 */
export function onPageLeave(flush: () => void): void {
  if (typeof window === "undefined") return;
  window.addEventListener("pagehide", flush);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") flush();
  });
}

export function removeStored(key: string): void {
  try {
    storage()?.removeItem(PREFIX + key);
  } catch {
    // ignored, as for writes
  }
}

/** Key names (without "quibex.") of the stored keys that start with the prefix. */
export function listStored(prefix: string): string[] {
  try {
    const s = storage();
    if (!s) return [];
    const out: string[] = [];
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k && k.startsWith(PREFIX + prefix)) out.push(k.slice(PREFIX.length));
    }
    return out;
  } catch {
    return [];
  }
}

/** A view state that starts from the stored value (version 1) and writes every change back. */
export function usePersisted<T>(key: string, fallback: T): [T, (next: T | ((prev: T) => T)) => void] {
  const [value, setValue] = useState<T>(() => readStored(key, 1, fallback));
  const set = useCallback(
    (next: T | ((prev: T) => T)) => {
      setValue((prev) => {
        const v = typeof next === "function" ? (next as (p: T) => T)(prev) : next;
        writeStored(key, 1, v);
        return v;
      });
    },
    [key],
  );
  return [value, set];
}
