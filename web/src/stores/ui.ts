// Open/closed state of the shell's overlays, shared by the shortcuts, the top
// bar and the overlays themselves.

import { create } from "zustand";
import { readStored, writeStored } from "./storage";

interface UiState {
  paletteOpen: boolean;
  paletteSeed: string;
  shortcutsOpen: boolean;
  aiSidebarOpen: boolean;
  setPalette: (open: boolean, seed?: string) => void;
  togglePalette: () => void;
  setShortcuts: (open: boolean) => void;
  setAiSidebar: (open: boolean) => void;
  toggleAiSidebar: () => void;
}

export const useUiStore = create<UiState>()((set, get) => ({
  paletteOpen: false,
  paletteSeed: "",
  shortcutsOpen: false,
  aiSidebarOpen: readStored<boolean>("ai.sidebarOpen", 1, false) === true,
  setPalette: (open, seed = "") => set({ paletteOpen: open, paletteSeed: open ? seed : "" }),
  togglePalette: () => set({ paletteOpen: !get().paletteOpen, paletteSeed: "" }),
  setShortcuts: (open) => set({ shortcutsOpen: open }),
  setAiSidebar: (open) => {
    writeStored("ai.sidebarOpen", 1, open);
    set({ aiSidebarOpen: open });
  },
  toggleAiSidebar: () => get().setAiSidebar(!get().aiSidebarOpen),
}));
