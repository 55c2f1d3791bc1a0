// The strategy tab's own state: the open strategies (a tab strip of at most 8,
// kept across restarts) and the draft of each open strategy (kept in local
// storage 1 s after the last edit, or at once when the page goes away, so an
// unsaved edit survives a restart).
// Backtest settings being edited live in memory only.

import { create } from "zustand";
import { confirmDialog } from "@/widgets/confirm";
import { useNavStore } from "./nav";
import { listStored, onPageLeave, readStored, removeStored, writeStored } from "./storage";

export interface StrategyDraft {
  name: string;
  mode: "blocks" | "code";
  definition: unknown;
  code: string | null;
  baseUpdatedAt: string;
}

export function draftsEqual(a: StrategyDraft, b: StrategyDraft): boolean {
  if (a.name !== b.name || a.mode !== b.mode) return false;
  if (a.mode === "code") return (a.code ?? "") === (b.code ?? "");
  return JSON.stringify(a.definition ?? null) === JSON.stringify(b.definition ?? null);
}

export const DRAFT_FAMILY = "strategy.draft";
export const DRAFT_WRITE_MS = 1000;
const draftKey = (id: string) => `${DRAFT_FAMILY}.${id}`;

export function readStoredDraft(id: string): StrategyDraft | null {
  const d = readStored<StrategyDraft | null>(draftKey(id), 1, null);
  return d && typeof d === "object" && typeof d.name === "string" && (d.mode === "blocks" || d.mode === "code") ? d : null;
}

/** Ids with a draft in local storage (unsaved edits from an earlier session). */
export function storedDraftIds(): Set<string> {
  return new Set(listStored(DRAFT_FAMILY + ".").map((k) => k.slice(DRAFT_FAMILY.length + 1)));
}

interface DraftState {
  drafts: Record<string, StrategyDraft>;
  dirty: Record<string, boolean>;
  settings: Record<string, Record<string, unknown>>;
  setSettings: (id: string, settings: Record<string, unknown>) => void;
  setDraft: (id: string, draft: StrategyDraft, dirty: boolean) => void;
  clear: (id: string) => void;
}

const timers = new Map<string, ReturnType<typeof setTimeout>>();

function persistDraft(id: string): void {
  timers.delete(id);
  const st = useStrategyDraftStore.getState();
  const d = st.drafts[id];
  if (d && st.dirty[id]) writeStored(draftKey(id), 1, d);
  else removeStored(draftKey(id));
}

export const useStrategyDraftStore = create<DraftState>()((set) => ({
  drafts: {},
  dirty: {},
  settings: {},
  setSettings: (id, settings) => set((s) => ({ settings: { ...s.settings, [id]: settings } })),
  setDraft: (id, draft, dirty) => {
    set((s) => ({ drafts: { ...s.drafts, [id]: draft }, dirty: { ...s.dirty, [id]: dirty } }));
    const old = timers.get(id);
    if (old) clearTimeout(old);
    timers.set(
      id,
      setTimeout(() => persistDraft(id), DRAFT_WRITE_MS),
    );
  },
  clear: (id) => {
    const t = timers.get(id);
    if (t) clearTimeout(t);
    timers.delete(id);
    removeStored(draftKey(id));
    set((s) => {
      const drafts = { ...s.drafts };
      const dirty = { ...s.dirty };
      const settings = { ...s.settings };
      delete drafts[id];
      delete dirty[id];
      delete settings[id];
      return { drafts, dirty, settings };
    });
  },
}));

// An edit made less than a second before the window closes or reloads is
// written at once; drafts with no write due are left as they are stored.
onPageLeave(() => {
  for (const [id, t] of [...timers]) {
    clearTimeout(t);
    persistDraft(id);
  }
});

/**
 * Dirty as the tab strip sees it. Before its editor has loaded, a tab whose
 * draft sits in local storage (edits from before a restart) counts as dirty,
 * so closing it asks instead of dropping those edits silently.
 */
export function isDirty(id: string, st: Pick<DraftState, "drafts" | "dirty"> = useStrategyDraftStore.getState()): boolean {
  if (id in st.drafts) return !!st.dirty[id];
  return readStoredDraft(id) !== null;
}

export interface StrategyTab {
  id: string;
  name: string;
  used: number;
}

export const MAX_TABS = 8;
const TABS_KEY = "strategy.openTabs";

function readTabs(): StrategyTab[] {
  const raw = readStored<unknown>(TABS_KEY, 1, []);
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (t): t is StrategyTab => !!t && typeof t === "object" && typeof t.id === "string" && typeof t.name === "string" && typeof t.used === "number",
  );
}

interface TabState {
  tabs: StrategyTab[];
  touch: (id: string, name?: string) => void;
  close: (id: string) => void;
  reload: () => void;
}

export const subId = (id: string) => `s:${id}`;

export const useStrategyTabStore = create<TabState>()((set, get) => {
  const write = (tabs: StrategyTab[]) => {
    writeStored(TABS_KEY, 1, tabs);
    set({ tabs });
  };
  return {
    tabs: readTabs(),
    touch: (id, name) => {
      const now = Date.now();
      const tabs = get().tabs;
      const i = tabs.findIndex((t) => t.id === id);
      if (i >= 0) write(tabs.map((t) => (t.id === id ? { ...t, used: now, name: name ?? t.name } : t)));
      else write([...tabs, { id, name: name ?? `策略 ${id}`, used: now }]);
    },
    close: (id) => {
      write(get().tabs.filter((t) => t.id !== id));
      useStrategyDraftStore.getState().clear(id);
      const nav = useNavStore.getState();
      if (nav.route.tab === "strategy" && nav.route.sub === subId(id)) nav.navigate({ tab: "strategy", sub: "home" }, { replace: true });
    },
    reload: () => set({ tabs: readTabs() }),
  };
});

/** The least recently used tab among those that pass the filter. */
export function leastRecent(tabs: readonly StrategyTab[], keep: (t: StrategyTab) => boolean = () => true): StrategyTab | null {
  let best: StrategyTab | null = null;
  for (const t of tabs) if (keep(t) && (!best || t.used < best.used)) best = t;
  return best;
}

/** Opens a strategy's tab, making room by the least-recently-used rule; false when the user declined. */
export async function openStrategy(id: string, name: string, view = "edit"): Promise<boolean> {
  const store = useStrategyTabStore.getState();
  if (!store.tabs.some((t) => t.id === id) && store.tabs.length >= MAX_TABS) {
    const clean = leastRecent(store.tabs, (t) => !isDirty(t.id));
    if (clean) store.close(clean.id);
    else {
      const lru = leastRecent(store.tabs);
      if (!lru) return false;
      const ok = await confirmDialog({
        title: "最多同时打开 8 个策略",
        description: `关闭「${lru.name}」并放弃它没保存的修改？`,
        confirmText: "关闭并打开",
        danger: true,
      });
      if (!ok) return false;
      store.close(lru.id);
    }
  }
  useStrategyTabStore.getState().touch(id, name);
  useNavStore.getState().navigate({ tab: "strategy", sub: subId(id), params: { view } });
  return true;
}

/** Closes a tab, asking first when it holds unsaved edits. */
export async function closeStrategyTab(id: string): Promise<void> {
  if (isDirty(id)) {
    const ok = await confirmDialog({ title: "关闭这个策略？", description: "还有没保存的修改，关闭后会丢失", confirmText: "关闭", danger: true });
    if (!ok) return;
  }
  useStrategyTabStore.getState().close(id);
}

export function tabLabel(name: string): string {
  const chars = Array.from(name);
  return chars.length > 12 ? chars.slice(0, 12).join("") + "…" : name;
}

/** The open strategies as sub-tabs after the list. */
export function useStrategySubs() {
  const tabs = useStrategyTabStore((s) => s.tabs);
  const dirty = useStrategyDraftStore((s) => s.dirty);
  const drafts = useStrategyDraftStore((s) => s.drafts);
  return tabs.map((t) => ({
    id: subId(t.id),
    label: tabLabel(t.name),
    after: "home",
    dirty: isDirty(t.id, { drafts, dirty }),
    onClose: () => void closeStrategyTab(t.id),
  }));
}
