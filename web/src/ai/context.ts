// What a chat message carries besides its text: the page the user is on, the
// page's own context (the security, period, run and so on it shows), and a
// text selection taken when an AI control was pressed.

import { useEffect } from "react";
import { create } from "zustand";
import { useNavStore } from "@/stores/nav";
import { readStored, writeStored } from "@/stores/storage";

export interface AiPageContext {
  symbol?: string | null;
  name?: string | null;
  period?: string | null;
  strategy_id?: number | null;
  run_id?: string | null;
  pm_market_id?: string | null;
  variety?: string | null;
}

/** The page context fields the chat route takes (the name is only shown). */
const CONTEXT_FIELDS = ["symbol", "period", "strategy_id", "run_id", "pm_market_id", "variety"] as const;

export const SELECTION_LIMIT = 4000;

interface AiContextState {
  pageContext: AiPageContext;
  pendingSelection: string | null;
  attach: boolean;
  setPageContext: (c: AiPageContext) => void;
  setSelection: (s: string | null) => void;
  setAttach: (on: boolean) => void;
}

export const useAiContextStore = create<AiContextState>()((set) => ({
  pageContext: {},
  pendingSelection: null,
  attach: readStored<boolean>("ai.attachContext", 1, true) !== false,
  setPageContext: (pageContext) => set({ pageContext }),
  setSelection: (pendingSelection) => set({ pendingSelection }),
  setAttach: (attach) => {
    writeStored("ai.attachContext", 1, attach);
    set({ attach });
  },
}));

/**
 * Takes the window's current selection as the pending selection, unless it is
 * empty or lies inside the AI panel itself (quoting the assistant back to
 * itself is never what was meant).
 */
export function captureSelection(): void {
  const sel = typeof window !== "undefined" ? window.getSelection?.() : null;
  if (!sel || sel.rangeCount === 0) return;
  const text = sel.toString().trim();
  if (!text) return;
  const node = sel.anchorNode;
  const el = node && (node.nodeType === 1 ? (node as Element) : node.parentElement);
  if (el?.closest("[data-ai-panel]")) return;
  useAiContextStore.getState().setSelection(text.slice(0, SELECTION_LIMIT));
}

/** While the calling page is mounted, its context is the one chat messages carry. */
export function useAiPageContext(context: AiPageContext): void {
  const set = useAiContextStore((s) => s.setPageContext);
  const key = JSON.stringify(context);
  useEffect(() => {
    set(JSON.parse(key) as AiPageContext);
  }, [key, set]);
  useEffect(() => () => set({}), [set]);
}

/** The context sent with a chat message: the tab, the page's fields when attached, the pending selection. */
export function chatContext(attach: boolean): Record<string, unknown> {
  const { pageContext, pendingSelection } = useAiContextStore.getState();
  const ctx: Record<string, unknown> = { page: useNavStore.getState().route.tab };
  if (attach) {
    for (const f of CONTEXT_FIELDS) {
      const v = pageContext[f];
      if (v !== undefined && v !== null && v !== "") ctx[f] = v;
    }
  }
  if (pendingSelection) ctx.selection = pendingSelection;
  return ctx;
}
