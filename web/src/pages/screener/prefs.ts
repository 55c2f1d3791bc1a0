// A screener view's stored choices: read once (through `read`, which lays the
// stored value over the defaults and mends what it must), every change merged
// and written back at once.

import { useState } from "react";
import { readStored, writeStored } from "@/stores/storage";

export function useStoredChoices<T extends object>(key: string, version: number, read: (stored: unknown) => T): [T, (patch: Partial<T>) => void] {
  const [value, setValue] = useState<T>(() => read(readStored<unknown>(key, version, null)));
  const set = (patch: Partial<T>) =>
    setValue((cur) => {
      const next = { ...cur, ...patch };
      writeStored(key, version, next);
      return next;
    });
  return [value, set];
}

/** The stored object laid over the defaults (anything but an object reads as the defaults). */
export const overDefaults =
  <T extends object>(defaults: T) =>
  (stored: unknown): T => ({ ...defaults, ...(stored && typeof stored === "object" ? (stored as Partial<T>) : {}) });
