// The bell's unread count and the alert rule dialog's open state.

import { create } from "zustand";

export interface AlertDialogState {
  open: boolean;
  initial: Record<string, unknown> | null;
}

interface AlertUnreadState {
  unread: number;
  dialog: AlertDialogState;
  setUnread: (n: number) => void;
  incUnread: () => void;
  openDialog: (initial?: Record<string, unknown> | null) => void;
  closeDialog: () => void;
}

export const useAlertUnreadStore = create<AlertUnreadState>()((set) => ({
  unread: 0,
  dialog: { open: false, initial: null },
  setUnread: (n) => set({ unread: Math.max(0, Number.isFinite(n) ? Math.floor(n) : 0) }),
  incUnread: () => set((s) => ({ unread: s.unread + 1 })),
  openDialog: (initial = null) => set({ dialog: { open: true, initial } }),
  closeDialog: () => set((s) => ({ dialog: { open: false, initial: s.dialog.initial } })),
}));
