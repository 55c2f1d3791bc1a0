// One pending journal draft handed from the portfolio page to the journal:
// set by "写日志", taken (and cleared) once when the journal opens.

import { create } from "zustand";

export interface JournalDraft {
  tx_id: number;
  symbol: string;
  trade_date: string;
}

interface HandOffState {
  draft: JournalDraft | null;
  writeJournal: (draft: JournalDraft) => void;
  takeDraft: () => JournalDraft | null;
}

export const useJournalHandOff = create<HandOffState>()((set, get) => ({
  draft: null,
  writeJournal: (draft) => set({ draft }),
  takeDraft: () => {
    const d = get().draft;
    set({ draft: null });
    return d;
  },
}));
