// The watchlist panel beside the chart and stock pages: the selected group's
// securities with live prices, sortable by amount or change, reordered by drag
// while unsorted, edited through the group menu and each row's context menu,
// and moved through with the arrow keys.

import { useAlertUnreadStore } from "@/stores/alerts";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDownIcon } from "lucide-react";
import { useQuote } from "@/api/live";
import { useSecurity } from "@/api/queries";
import {
  pickGroup,
  storedGroupId,
  storeGroupId,
  useWatchlistMutation,
  useWatchlistQuotes,
  useWatchlists,
  useWatchlistsServed,
  type WatchlistGroup,
  type WatchlistRow,
} from "@/api/watchlists";
import { codeOf, platformText } from "@/format";
import { cn } from "@/lib/utils";
import { useNavStore } from "@/stores/nav";
import { confirmDialog } from "@/widgets/confirm";
import { EmptyState, PhaseNotice, QueryView } from "@/widgets/status";
import { ChangeText, FlashPrice, Sparkline, TagPill } from "@/widgets/values";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";
import { Skeleton } from "@/widgets/ui/misc";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuSub,
  ContextMenuSubContent,
  ContextMenuSubTrigger,
  ContextMenuTrigger,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
  Tip,
} from "@/widgets/ui/popover";

export type SortField = "amount" | "change_pct";

export const ROW_HEIGHT = 40;
export const VIRTUAL_FROM = 100;

/** Rows in the group's order, or sorted descending by the field with missing values last. */
export function sortRows(rows: readonly WatchlistRow[], field: SortField | null): WatchlistRow[] {
  if (!field) return [...rows];
  const val = (r: WatchlistRow) => (typeof r[field] === "number" && Number.isFinite(r[field]) ? (r[field] as number) : null);
  return [...rows].sort((a, b) => {
    const x = val(a);
    const y = val(b);
    if (x === null) return y === null ? 0 : 1;
    if (y === null) return -1;
    return y - x;
  });
}

/** The order after dropping `moved` on `target`: taken out, then put at the target's position. */
export function reorder(symbols: readonly string[], moved: string, target: string): string[] {
  const to = symbols.indexOf(target);
  if (moved === target || to < 0 || !symbols.includes(moved)) return [...symbols];
  const next = symbols.filter((s) => s !== moved);
  next.splice(to, 0, moved);
  return next;
}

/** The group's items as rows, the quote list's values laid over them. */
function rowsOf(group: WatchlistGroup, quoted: readonly WatchlistRow[] | undefined): WatchlistRow[] {
  const bySymbol = new Map((quoted ?? []).map((r) => [r.symbol, r]));
  return group.items.map(
    (it) =>
      bySymbol.get(it.symbol) ?? {
        symbol: it.symbol,
        name: it.name,
        note: it.note,
        price: null,
        change_pct: null,
        amount: null,
        turnover_pct: null,
        total_mv: null,
        spark: [],
        tags: [],
      },
  );
}

interface PromptRequest {
  title: string;
  initial: string;
  onOk: (text: string) => void;
}

function PromptDialog({ req, onClose }: { req: PromptRequest | null; onClose: () => void }) {
  const [text, setText] = useState("");
  useEffect(() => setText(req?.initial ?? ""), [req]);
  const ok = () => {
    req?.onOk(text);
    onClose();
  };
  return (
    <Dialog open={req !== null} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="sm:max-w-sm">
        <DialogHeader>
          <DialogTitle>{req?.title}</DialogTitle>
          <DialogDescription className="sr-only">{req?.title}</DialogDescription>
        </DialogHeader>
        <Input
          autoFocus
          aria-label={req?.title}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) ok();
          }}
        />
        <DialogFooter>
          <Button variant="outline" size="sm" onClick={onClose}>
            取消
          </Button>
          <Button size="sm" onClick={ok}>
            确定
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function WatchlistPanel() {
  const served = useWatchlistsServed();
  const groupsQ = useWatchlists();
  const [picked, setPicked] = useState(storedGroupId);
  const group = pickGroup(groupsQ.data, picked);
  const quotesQ = useWatchlistQuotes(group?.id);
  const mutate = useWatchlistMutation();
  const [sortBy, setSortBy] = useState<SortField | null>(null);
  const [prompt, setPrompt] = useState<PromptRequest | null>(null);
  const symbol = useNavStore((s) => s.symbol);
  const tab = useNavStore((s) => s.route.tab);

  const rows = useMemo(() => (group ? sortRows(rowsOf(group, quotesQ.data), sortBy) : []), [group, quotesQ.data, sortBy]);
  const inAnyGroup = (groupsQ.data ?? []).some((g) => g.items.some((i) => i.symbol === symbol));
  const security = useSecurity(!inAnyGroup && group ? symbol : null);

  const choose = (g: WatchlistGroup) => {
    storeGroupId(g.id);
    setPicked(g.id);
  };
  const openOther = (sym: string) => useNavStore.getState().openSymbol(sym, tab === "chart" ? "stock" : "chart");

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (rows.length === 0) return;
    const i = rows.findIndex((r) => r.symbol === symbol);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = e.key === "ArrowDown" ? Math.min(rows.length - 1, i + 1) : Math.max(0, i < 0 ? 0 : i - 1);
      useNavStore.getState().setSymbol(rows[next].symbol);
    } else if (e.key === "Enter" && i >= 0) {
      e.preventDefault();
      openOther(rows[i].symbol);
    }
  };

  const groupMenu = (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button variant="ghost" size="sm" className="h-6 gap-1 px-1.5 text-xs" aria-label={`自选分组：${group?.name ?? "—"}`}>
          {group?.name ?? "—"}
          <ChevronDownIcon className="size-3" />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end">
        {(groupsQ.data ?? []).map((g) => (
          <DropdownMenuItem key={g.id} onSelect={() => choose(g)}>
            {g.name}
            {g.id === group?.id ? " ✓" : ""}
          </DropdownMenuItem>
        ))}
        <DropdownMenuSeparator />
        <DropdownMenuItem
          onSelect={() =>
            setPrompt({
              title: "新分组名称",
              initial: "",
              onOk: (t) => {
                const name = t.trim();
                if (name) mutate.mutate({ kind: "createGroup", name });
              },
            })
          }
        >
          新建分组
        </DropdownMenuItem>
        <DropdownMenuItem
          disabled={!group}
          onSelect={() =>
            group &&
            setPrompt({
              title: "重命名分组",
              initial: group.name,
              onOk: (t) => {
                const name = t.trim();
                if (name) mutate.mutate({ kind: "renameGroup", id: group.id, name });
              },
            })
          }
        >
          重命名
        </DropdownMenuItem>
        <DropdownMenuItem
          disabled={!group || group.is_default}
          variant="destructive"
          onSelect={async () => {
            if (!group) return;
            const ok = await confirmDialog({
              title: `删除分组"${group.name}"？`,
              description: "分组里的证券也会一起移出。",
              confirmText: "删除",
              danger: true,
            });
            if (ok) mutate.mutate({ kind: "deleteGroup", id: group.id });
          }}
        >
          删除分组
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );

  const sortToggle = (field: SortField, text: string) => (
    <button
      type="button"
      aria-pressed={sortBy === field}
      className={cn("px-1 hover:text-fg", sortBy === field && "text-fg")}
      onClick={() => setSortBy((cur) => (cur === field ? null : field))}
    >
      {text}
      {sortBy === field ? " ↓" : ""}
    </button>
  );

  return (
    <div className="flex h-full flex-col bg-bg-elevated" aria-label="自选" data-testid="watchlist-panel">
      <div className="flex h-9 shrink-0 items-center justify-between border-b px-3">
        <span className="text-[13px] font-semibold">自选</span>
        {groupMenu}
      </div>
      {!inAnyGroup && group && security.data && (
        <button
          type="button"
          className="shrink-0 truncate border-b px-3 py-1 text-left text-xs text-brand hover:bg-bg-hover"
          onClick={() => mutate.mutate({ kind: "add", id: group.id, symbols: [symbol] })}
        >
          加入自选：{security.data.name}
        </button>
      )}
      <div className="flex h-6 shrink-0 items-center justify-between border-b px-3 text-xs text-fg-muted">
        <span>名称/代码</span>
        <span className="flex gap-1">
          {sortToggle("amount", "成交额")}
          {sortToggle("change_pct", "涨跌幅")}
        </span>
      </div>
      <div className="min-h-0 flex-1">
        {served === false ? (
          <PhaseNotice />
        ) : (
          <QueryView
            query={groupsQ}
            skeleton={<RowSkeletons />}
            render={() =>
              !group || rows.length === 0 ? (
                <EmptyState title="这个分组还没有证券" description={platformText("在命令面板里按 ⌥Enter 加入")} />
              ) : (
                <RowList
                  rows={rows}
                  current={symbol}
                  draggable={sortBy === null}
                  onKeyDown={onKeyDown}
                  onDrop={(moved, target) =>
                    mutate.mutate({ kind: "order", id: group.id, symbols: reorder(group.items.map((i) => i.symbol), moved, target) })
                  }
                  renderMenu={(row, children) => (
                    <RowMenu
                      row={row}
                      group={group}
                      groups={groupsQ.data ?? []}
                      onNote={() =>
                        setPrompt({
                          title: "备注",
                          initial: row.note ?? "",
                          onOk: (t) => mutate.mutate({ kind: "note", id: group.id, symbol: row.symbol, note: t.trim() ? t : null }),
                        })
                      }
                      mutate={mutate.mutate}
                    >
                      {children}
                    </RowMenu>
                  )}
                  onOpen={openOther}
                />
              )
            }
          />
        )}
      </div>
      <PromptDialog req={prompt} onClose={() => setPrompt(null)} />
    </div>
  );
}

function RowSkeletons() {
  return (
    <div className="space-y-px p-1">
      {Array.from({ length: 6 }, (_, i) => (
        <Skeleton key={i} className="h-[38px] w-full" />
      ))}
    </div>
  );
}

function RowList({
  rows,
  current,
  draggable,
  onKeyDown,
  onDrop,
  renderMenu,
  onOpen,
}: {
  rows: WatchlistRow[];
  current: string;
  draggable: boolean;
  onKeyDown: (e: KeyboardEvent<HTMLDivElement>) => void;
  onDrop: (moved: string, target: string) => void;
  renderMenu: (row: WatchlistRow, children: ReactNode) => ReactNode;
  onOpen: (symbol: string) => void;
}) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const dragged = useRef<string | null>(null);
  const virtual = rows.length > VIRTUAL_FROM;
  const virtualizer = useVirtualizer({
    count: virtual ? rows.length : 0,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 10,
  });

  const renderRow = (row: WatchlistRow) => (
    <Row
      row={row}
      selected={row.symbol === current}
      draggable={draggable}
      onDragStart={() => (dragged.current = row.symbol)}
      onDrop={() => {
        if (dragged.current) onDrop(dragged.current, row.symbol);
        dragged.current = null;
      }}
      onOpen={() => onOpen(row.symbol)}
    />
  );

  return (
    <div
      ref={scrollRef}
      className="h-full overflow-y-auto outline-none focus-visible:ring-1 focus-visible:ring-brand"
      tabIndex={0}
      role="listbox"
      aria-label="自选列表"
      onKeyDown={onKeyDown}
    >
      {virtual ? (
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtualizer.getVirtualItems().map((v) => (
            <div key={rows[v.index].symbol} style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}>
              {renderMenu(rows[v.index], renderRow(rows[v.index]))}
            </div>
          ))}
        </div>
      ) : (
        rows.map((row) => <div key={row.symbol}>{renderMenu(row, renderRow(row))}</div>)
      )}
    </div>
  );
}

function Row({
  row,
  selected,
  draggable,
  onDragStart,
  onDrop,
  onOpen,
  ...trigger
}: {
  row: WatchlistRow;
  selected: boolean;
  draggable: boolean;
  onDragStart: () => void;
  onDrop: () => void;
  onOpen: () => void;
} & Omit<React.ComponentProps<"div">, "onDragStart" | "onDrop">) {
  const quote = useQuote(row.symbol);
  const change = quote?.change_pct ?? row.change_pct;
  const name = <span className="truncate text-[13px]">{row.name}</span>;
  return (
    // The row menu's trigger hands its handlers (the context menu) through `trigger`.
    <div
      {...trigger}
      role="option"
      aria-selected={selected}
      data-symbol={row.symbol}
      draggable={draggable}
      onDragStart={(e) => {
        e.dataTransfer.effectAllowed = "move";
        e.dataTransfer.setData("text/plain", row.symbol);
        onDragStart();
      }}
      onDragOver={(e) => {
        if (draggable) e.preventDefault();
      }}
      onDrop={(e) => {
        e.preventDefault();
        if (draggable) onDrop();
      }}
      onClick={() => useNavStore.getState().setSymbol(row.symbol)}
      onDoubleClick={onOpen}
      className={cn(
        "grid h-10 cursor-default grid-cols-[minmax(0,1fr)_56px_64px] items-center gap-2 px-3 hover:bg-bg-hover",
        selected && "bg-bg-active",
      )}
    >
      <div className="flex min-w-0 flex-col">
        {row.note ? <Tip text={row.note}>{name}</Tip> : name}
        <span className="flex items-center gap-1">
          <span className="font-mono text-[11px] text-fg-muted">{codeOf(row.symbol)}</span>
          {row.tags.slice(0, 2).map((t) => (
            <TagPill key={t} tag={t} />
          ))}
        </span>
      </div>
      <Sparkline values={row.spark} width={56} height={14} />
      <div className="flex flex-col items-end tabular-nums">
        <FlashPrice symbol={row.symbol} fallback={row.price} className="text-[13px]" />
        <ChangeText value={change} className="text-[11px]" />
      </div>
    </div>
  );
}

function RowMenu({
  row,
  group,
  groups,
  onNote,
  mutate,
  children,
}: {
  row: WatchlistRow;
  group: WatchlistGroup;
  groups: readonly WatchlistGroup[];
  onNote: () => void;
  mutate: ReturnType<typeof useWatchlistMutation>["mutate"];
  children: ReactNode;
}) {
  const others = groups.filter((g) => g.id !== group.id);
  const open = (tab: "chart" | "stock") => useNavStore.getState().openSymbol(row.symbol, tab);
  return (
    <ContextMenu>
      <ContextMenuTrigger asChild>{children}</ContextMenuTrigger>
      <ContextMenuContent>
        <ContextMenuItem onSelect={() => open("chart")}>打开图表</ContextMenuItem>
        <ContextMenuItem onSelect={() => open("stock")}>打开个股详情</ContextMenuItem>
        <ContextMenuItem onSelect={onNote}>编辑备注</ContextMenuItem>
        <ContextMenuSub>
          <ContextMenuSubTrigger disabled={others.length === 0}>复制到分组</ContextMenuSubTrigger>
          <ContextMenuSubContent>
            {others.map((g) => (
              <ContextMenuItem key={g.id} onSelect={() => mutate({ kind: "add", id: g.id, symbols: [row.symbol] })}>
                {g.name}
              </ContextMenuItem>
            ))}
          </ContextMenuSubContent>
        </ContextMenuSub>
        <ContextMenuSub>
          <ContextMenuSubTrigger disabled={others.length === 0}>移动到分组</ContextMenuSubTrigger>
          <ContextMenuSubContent>
            {others.map((g) => (
              <ContextMenuItem key={g.id} onSelect={() => mutate({ kind: "move", from: group.id, to: g.id, symbol: row.symbol })}>
                {g.name}
              </ContextMenuItem>
            ))}
          </ContextMenuSubContent>
        </ContextMenuSub>
        <ContextMenuItem onSelect={() => useAlertUnreadStore.getState().openDialog({ type: "price", symbol: row.symbol, name: row.name })}>
          新建价格提醒
        </ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem className="text-danger" onSelect={() => mutate({ kind: "remove", id: group.id, symbol: row.symbol })}>
          移出自选
        </ContextMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
}
