// A screener view's stored choices: read once (through `read`, which lays the
// stored value over the defaults and mends what it must), every change merged
// and written back at once.

import { useState } from "react";
import { readStored, writeStored } from "@/stores/storage";

export function useStoredChoices<T extends object>(
  key: string,
  version: number,
  read: (stored: unknown) => T,
): [T, (patch: Partial<T> | ((cur: T) => Partial<T>)) => void] {
  const [value, setValue] = useState<T>(() => read(readStored<unknown>(key, version, null)));
  // A patch may be worked out from the choices as they are when it applies,
  // so that two quick changes of one list (ticking two boxes before the page
  // redraws) both land.
  const set = (patch: Partial<T> | ((cur: T) => Partial<T>)) =>
    setValue((cur) => {
      const next = { ...cur, ...(typeof patch === "function" ? patch(cur) : patch) };
      writeStored(key, version, next);
      return next;
    });
  return [value, set];
}

/** The stored object laid over the defaults (anything but an object reads as the defaults). */
export const overDefaults =
  <T extends object>(defaults: T) =>
  (stored: unknown): T => ({ ...defaults, ...(stored && typeof stored === "object" ? (stored as Partial<T>) : {}) });
