// Small stores that the realtime client fills and views read: the newest quote
// per symbol and the newest record per job.

import { create } from "zustand";
import type { Job, Quote } from "@/api/records";

interface QuoteState {
  bySymbol: Record<string, Quote>;
  merge: (quotes: Quote[] | null | undefined) => void;
}

export const useQuoteStore = create<QuoteState>()((set) => ({
  bySymbol: {},
  merge: (quotes) => {
    if (!quotes || quotes.length === 0) return;
    set((s) => {
      const next = { ...s.bySymbol };
      for (const q of quotes) if (q && typeof q.symbol === "string") next[q.symbol] = q;
      return { bySymbol: next };
    });
  },
}));

interface JobState {
  byId: Record<string, Job>;
  upsert: (job: Job) => void;
}

export const useJobStore = create<JobState>()((set) => ({
  byId: {},
  upsert: (job) => {
    if (!job || typeof job.id !== "string") return;
    set((s) => ({ byId: { ...s.byId, [job.id]: job } }));
  },
}));
