// The command palette (⌘K): searches securities by code, name or pinyin,
// remembers the last securities opened, and after ">" lists the pages and
// commands. Enter opens the chart, ⌘Enter the stock page, ⌥Enter adds the
// highlighted security to the watchlist; all of it works by keyboard.

import { useMemo, useState, type KeyboardEvent } from "react";
import { StarIcon } from "lucide-react";
import { toast } from "sonner";
import { isApiError } from "@/api/errors";
import { useSearch, verifySecurity } from "@/api/queries";
import type { SearchHit } from "@/api/records";
import { pickGroup, useWatchlistMutation, useWatchlists, useWatchlistsServed } from "@/api/watchlists";
import { codeOf, isMac, label, platformText } from "@/format";
import { readStored, writeStored } from "@/stores/storage";
import { TABS, useNavStore, type Route, type TabId } from "@/stores/nav";
import { useUiStore } from "@/stores/ui";
import { describeError } from "@/widgets/describeError";
import { useDebounced } from "@/widgets/inputs";
import { MarketBadge } from "@/widgets/values";
import { Command, CommandGroup, CommandInput, CommandItem, CommandList } from "@/widgets/ui/command";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/widgets/ui/dialog";

export interface RecentSymbol {
  symbol: string;
  name: string;
  market: string;
}

export const RECENT_KEY = "recent.symbols";
export const RECENT_LIMIT = 8;

/** The recent list with the entry at the front: no symbol twice, at most eight. */
export function pushRecent(list: readonly RecentSymbol[], entry: RecentSymbol): RecentSymbol[] {
  return [entry, ...list.filter((r) => r.symbol !== entry.symbol)].slice(0, RECENT_LIMIT);
}

export function readRecent(): RecentSymbol[] {
  const v = readStored<unknown>(RECENT_KEY, 1, []);
  if (!Array.isArray(v)) return [];
  return v.filter((r): r is RecentSymbol => !!r && typeof r === "object" && typeof (r as RecentSymbol).symbol === "string");
}

export function rememberRecent(entry: RecentSymbol): void {
  writeStored(RECENT_KEY, 1, pushRecent(readRecent(), entry));
}

/** Search hits grouped by type in the palette's fixed order; other types are left out. */
export const HIT_TYPES = ["stock", "etf", "index", "future", "commodity"] as const;

export function groupHits(hits: readonly SearchHit[]): Array<{ type: string; hits: SearchHit[] }> {
  return HIT_TYPES.map((type) => ({ type, hits: hits.filter((h) => h.type === type) })).filter((g) => g.hits.length > 0);
}

const marketWord = (market: string | null | undefined) => (market === "hk" ? "港股" : "美股");

interface CommandEntry {
  id: string;
  label: string;
  run: () => void;
}

function commandEntries(): CommandEntry[] {
  const nav = () => useNavStore.getState();
  const go = (route: Route) => () => nav().navigate(route);
  const out: CommandEntry[] = [];
  for (const tab of TABS) {
    if (tab.subs.length === 0) out.push({ id: `tab:${tab.id}`, label: tab.label, run: go({ tab: tab.id }) });
    else
      for (const sub of tab.subs)
        out.push({ id: `tab:${tab.id}:${sub.id}`, label: `${tab.label} · ${sub.label}`, run: go({ tab: tab.id, sub: sub.id }) });
  }
  return [...out, ...commonCommands()];
}

function commonCommands(): CommandEntry[] {
  return [
    { id: "cmd:settings", label: "打开设置", run: () => useNavStore.getState().navigate({ tab: "settings" }) },
    { id: "cmd:shortcuts", label: "查看快捷键", run: () => useUiStore.getState().setShortcuts(true) },
  ];
}

/** cmdk's own filtering in command mode: the text after ">" as a plain substring. */
export function commandFilter(value: string, search: string, keywords?: string[]): number {
  const q = search.replace(/^>/, "").trim().toLowerCase();
  if (!q) return 1;
  const hay = [value, ...(keywords ?? [])].join(" ").toLowerCase();
  return hay.includes(q) ? 1 : 0;
}

/** The values of the items the palette lists, in their order on screen. */
export function shownValues(
  text: string,
  commandMode: boolean,
  groups: ReadonlyArray<{ hits: readonly SearchHit[] }>,
  recent: readonly RecentSymbol[],
  commands: readonly CommandEntry[],
): string[] {
  if (commandMode) return commands.filter((c) => commandFilter(c.label, text) > 0).map((c) => c.label);
  if (text.trim() !== "") return groups.flatMap((g) => g.hits.map((h) => h.symbol));
  return [...recent.map((r) => r.symbol), ...commands.map((c) => c.label)];
}

export function CommandPalette() {
  const open = useUiStore((s) => s.paletteOpen);
  const seed = useUiStore((s) => s.paletteSeed);
  const setPalette = useUiStore((s) => s.setPalette);
  return (
    <Dialog open={open} onOpenChange={(o) => setPalette(o)}>
      <DialogContent showCloseButton={false} className="top-24 translate-y-0 p-0 sm:max-w-xl" data-testid="command-palette">
        <DialogTitle className="sr-only">命令面板</DialogTitle>
        <DialogDescription className="sr-only">搜索证券或输入 &gt; 进入命令模式</DialogDescription>
        {open && <PaletteBody seed={seed} />}
      </DialogContent>
    </Dialog>
  );
}

function PaletteBody({ seed }: { seed: string }) {
  const close = () => useUiStore.getState().setPalette(false);
  const [text, setText] = useState(seed);
  const [selected, setSelected] = useState("");
  const [recent] = useState(readRecent);
  const commandMode = text.startsWith(">");
  const q = useDebounced(commandMode ? "" : text.trim(), 120);
  const search = useSearch(q, 20);
  const hits = useMemo(() => (q && !commandMode ? (search.data ?? []) : []), [q, commandMode, search.data]);
  const groups = useMemo(() => groupHits(hits), [hits]);
  const watchServed = useWatchlistsServed();
  const watchlists = useWatchlists();
  const mutate = useWatchlistMutation();
  const commands = useMemo(() => (commandMode ? commandEntries() : commonCommands()), [commandMode]);
  const shown = useMemo(
    () => shownValues(text, commandMode, groups, recent, commands),
    [text, commandMode, groups, recent, commands],
  );
  // cmdk moves the highlight off an item only when that item is the last one
  // unmounted in a commit; when late hits replace several old ones at once it
  // keeps pointing at a gone item, and Enter does nothing. Whenever the
  // highlighted value is no longer listed, the first listed item takes over
  // (with nothing highlighted yet, cmdk picks the first item that mounts).
  if (selected !== "" && !shown.includes(selected)) setSelected(shown[0] ?? "");

  const openHit = async (entry: { symbol: string; name: string; market: string; unverified?: boolean }, tab: TabId) => {
    if (entry.unverified) {
      try {
        await verifySecurity(entry.symbol);
      } catch (e) {
        toast.error(isApiError(e) && e.code === "SYMBOL_NOT_FOUND" ? `没有找到这个${marketWord(entry.market)}代码` : describeError(e).title);
        return;
      }
    }
    rememberRecent({ symbol: entry.symbol, name: entry.name, market: entry.market });
    useNavStore.getState().openSymbol(entry.symbol, tab);
    close();
  };

  const highlighted = () => {
    const v = selected.toLowerCase();
    if (text.trim()) return hits.find((h) => h.symbol.toLowerCase() === v) ?? null;
    const r = recent.find((x) => x.symbol.toLowerCase() === v);
    return r ? { ...r, unverified: false, in_watchlist: false } : null;
  };

  const addHighlighted = () => {
    const hit = highlighted();
    if (!hit || hit.in_watchlist) return;
    if (watchServed === false) {
      toast.error("该功能尚未实现");
      return;
    }
    const group = pickGroup(watchlists.data);
    if (!group) {
      toast.error(watchlists.isError ? describeError(watchlists.error).title : "还没有自选分组");
      return;
    }
    mutate.mutate({ kind: "add", id: group.id, symbols: [hit.symbol] });
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing || commandMode) return;
    const command = isMac ? e.metaKey : e.ctrlKey;
    if (!command && !e.altKey) return;
    e.preventDefault();
    if (e.altKey) {
      addHighlighted();
      return;
    }
    const hit = highlighted();
    if (hit) void openHit(hit, "stock");
  };

  const showNothing = !commandMode && q !== "" && !search.isFetching && hits.length === 0 && text.trim() !== "";

  return (
    <Command
      shouldFilter={commandMode}
      filter={commandFilter}
      value={selected}
      onValueChange={setSelected}
      onKeyDown={onKeyDown}
      loop
    >
      <CommandInput
        autoFocus
        value={text}
        onValueChange={setText}
        placeholder="搜索代码 / 名称 / 拼音；输入 > 进入命令模式"
        aria-label="搜索代码 / 名称 / 拼音"
      />
      <CommandList className="max-h-[360px]">
        {showNothing && <div className="py-6 text-center text-[13px] text-fg-muted">没有找到</div>}
        {!commandMode && text.trim() !== "" &&
          groups.map((g) => (
            <CommandGroup key={g.type} heading={label("secType", g.type)}>
              {g.hits.map((h) => (
                <CommandItem key={h.symbol} value={h.symbol} onSelect={() => void openHit(h, "chart")} data-testid="palette-hit">
                  <span className="min-w-0 flex-1 truncate">{h.name}</span>
                  <span className="font-mono text-xs text-fg-muted">{codeOf(h.symbol)}</span>
                  {h.unverified && <span className="text-xs text-warn">{marketWord(h.market)}代码，打开时验证</span>}
                  {h.in_watchlist && <StarIcon className="size-3.5 fill-current text-warn" aria-label="已在自选" />}
                  <MarketBadge market={h.market} />
                </CommandItem>
              ))}
            </CommandGroup>
          ))}
        {!commandMode && text.trim() === "" && recent.length > 0 && (
          <CommandGroup heading="最近打开">
            {recent.map((r) => (
              <CommandItem key={r.symbol} value={r.symbol} onSelect={() => void openHit(r, "chart")}>
                <span className="min-w-0 flex-1 truncate">{r.name}</span>
                <span className="font-mono text-xs text-fg-muted">{codeOf(r.symbol)}</span>
                <MarketBadge market={r.market} />
              </CommandItem>
            ))}
          </CommandGroup>
        )}
        {(commandMode || text.trim() === "") && (
          <CommandGroup heading={commandMode ? "命令" : "常用命令"}>
            {commands.map((c) => (
              <CommandItem
                key={c.id}
                value={c.label}
                onSelect={() => {
                  c.run();
                  close();
                }}
              >
                {c.label}
              </CommandItem>
            ))}
          </CommandGroup>
        )}
      </CommandList>
      <div className="border-t px-3 py-1.5 text-xs text-fg-muted">{platformText("Enter 打开图表 · ⌘Enter 打开个股 · ⌥Enter 加入自选")}</div>
    </Command>
  );
}
