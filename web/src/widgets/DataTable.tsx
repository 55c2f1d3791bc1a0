// The shared data table: sortable and resizable columns, optional persisted
// layout, virtual rows for long lists, and keyboard selection.

import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactElement, type ReactNode, type RefObject } from "react";
import {
  flexRender,
  getCoreRowModel,
  getSortedRowModel,
  useReactTable,
  type ColumnDef,
  type ColumnSizingState,
  type Row,
  type SortingState,
  type VisibilityState,
} from "@tanstack/react-table";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDownIcon, ArrowUpIcon } from "lucide-react";
import { readStored, writeStored } from "@/stores/storage";
import { cn } from "@/lib/utils";
import { EmptyState } from "./status";
import { Skeleton } from "./ui/misc";

export interface Column<R> {
  id: string;
  header: ReactNode;
  /** The sort value; null, undefined and NaN sort last in either direction. */
  value?: (row: R) => unknown;
  cell?: (row: R) => ReactNode;
  width?: number;
  align?: "left" | "right";
  sortable?: boolean;
}

interface StoredLayout {
  sizing?: ColumnSizingState;
  sorting?: SortingState;
  hidden?: string[];
}

export interface DataTableProps<R> {
  columns: Column<R>[];
  rows: R[];
  rowKey: (row: R) => string;
  tableId?: string;
  initialSort?: SortingState;
  initialHidden?: string[];
  rowHeight?: number;
  virtual?: boolean;
  maxHeight?: number;
  loading?: boolean;
  empty?: ReactNode;
  onRowClick?: (row: R) => void;
  onRowDoubleClick?: (row: R) => void;
  onRowContextMenu?: (row: R, e: MouseEvent) => void;
  rowClassName?: (row: R) => string | undefined;
  footer?: ReactNode;
}

interface RowHandlers<R> {
  click: (row: Row<R>) => void;
  double: (row: Row<R>) => void;
  context: (row: Row<R>, e: MouseEvent) => void;
}

interface RowProps<R> {
  row: Row<R>;
  selected: boolean;
  className?: string;
  /** Offset of a virtual row; null when rows flow. */
  top: number | null;
  height: number;
  // Passed so that a resize or a hidden column draws the row again.
  sizing: ColumnSizingState;
  visibility: VisibilityState;
  handlers: RefObject<RowHandlers<R>>;
}

// One row, drawn again only when its row, place, selection, class or the
// column layout change: scrolling a long list moves rows instead of drawing
// every visible cell on every frame. Handlers are read through a ref, so the
// parent's new callbacks do not count as a change.
const TableRow = memo(function TableRow<R>({ row, selected, className, top, height, handlers }: RowProps<R>) {
  return (
    <div
      role="row"
      aria-selected={selected}
      className={cn("flex border-b border-border/60 hover:bg-bg-hover", selected && "bg-bg-active", className)}
      style={{
        height,
        contain: "layout paint style",
        ...(top !== null ? { position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${top}px)` } : {}),
      }}
      onClick={() => handlers.current.click(row)}
      onDoubleClick={() => handlers.current.double(row)}
      onContextMenu={(e) => handlers.current.context(row, e)}
    >
      {row.getVisibleCells().map((cell) => {
        const align = (cell.column.columnDef.meta as { align?: string } | undefined)?.align;
        return (
          <div
            key={cell.id}
            role="gridcell"
            className={cn("flex shrink-0 items-center overflow-hidden px-2 text-[13px] whitespace-nowrap", align === "right" && "num justify-end")}
            style={{ width: cell.column.getSize() }}
          >
            {flexRender(cell.column.columnDef.cell, cell.getContext())}
          </div>
        );
      })}
    </div>
  );
}) as <R>(props: RowProps<R>) => ReactElement;

const missing = (v: unknown) => v === null || v === undefined || (typeof v === "number" && Number.isNaN(v));

export function DataTable<R>({
  columns,
  rows,
  rowKey,
  tableId,
  initialSort = [],
  initialHidden = [],
  rowHeight = 28,
  virtual,
  maxHeight = 520,
  loading,
  empty,
  onRowClick,
  onRowDoubleClick,
  onRowContextMenu,
  rowClassName,
  footer,
}: DataTableProps<R>) {
  const stored = useMemo<StoredLayout | null>(() => (tableId ? readStored<StoredLayout | null>(`table.${tableId}`, 1, null) : null), [tableId]);
  const [sorting, setSorting] = useState<SortingState>(stored?.sorting ?? initialSort);
  const [sizing, setSizing] = useState<ColumnSizingState>(stored?.sizing ?? {});
  const [visibility, setVisibility] = useState<VisibilityState>(() =>
    Object.fromEntries((stored?.hidden ?? initialHidden).map((id) => [id, false])),
  );
  const [selected, setSelected] = useState<string | null>(null);

  useEffect(() => {
    if (!tableId) return;
    const hidden = Object.entries(visibility)
      .filter(([, v]) => v === false)
      .map(([k]) => k);
    writeStored<StoredLayout>(`table.${tableId}`, 1, { sizing, sorting, hidden });
  }, [tableId, sizing, sorting, visibility]);

  const defs = useMemo<ColumnDef<R>[]>(
    () =>
      columns.map((c) => ({
        id: c.id,
        header: () => c.header,
        accessorFn: (row: R) => {
          const v = c.value ? c.value(row) : undefined;
          return missing(v) ? undefined : v;
        },
        cell: (ctx) => (c.cell ? c.cell(ctx.row.original) : String(ctx.getValue() ?? "—")),
        size: c.width ?? 120,
        enableSorting: c.sortable !== false && !!c.value,
        sortDescFirst: c.align === "right",
        sortUndefined: "last",
        meta: { align: c.align },
      })),
    [columns],
  );

  const table = useReactTable({
    data: rows,
    columns: defs,
    state: { sorting, columnSizing: sizing, columnVisibility: visibility },
    onSortingChange: setSorting,
    onColumnSizingChange: setSizing,
    onColumnVisibilityChange: setVisibility,
    getCoreRowModel: getCoreRowModel(),
    getSortedRowModel: getSortedRowModel(),
    getRowId: (row) => rowKey(row),
    columnResizeMode: "onChange",
    enableSortingRemoval: true,
  });

  const model = table.getRowModel().rows;
  const handlers = useRef<RowHandlers<R>>({ click: () => {}, double: () => {}, context: () => {} });
  const useVirtual = virtual ?? model.length > 100;
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: model.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: 12,
    enabled: useVirtual,
  });

  if (loading) return <Skeleton className="h-32 w-full" />;
  if (rows.length === 0) return <>{empty ?? <EmptyState />}</>;

  const onKeyDown = (e: KeyboardEvent) => {
    const idx = model.findIndex((r) => r.id === selected);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const next = e.key === "ArrowDown" ? Math.min(model.length - 1, idx + 1) : Math.max(0, idx - 1);
      const row = model[next];
      if (row) {
        setSelected(row.id);
        if (useVirtual) virtualizer.scrollToIndex(next);
      }
    } else if (e.key === "Enter" && idx >= 0) {
      onRowDoubleClick?.(model[idx].original);
    }
  };

  handlers.current = {
    click: (row) => {
      setSelected(row.id);
      onRowClick?.(row.original);
    },
    double: (row) => onRowDoubleClick?.(row.original),
    context: (row, e) => onRowContextMenu?.(row.original, e),
  };

  const totalWidth = table.getTotalSize();
  const items = useVirtual ? virtualizer.getVirtualItems() : model.map((_, i) => ({ index: i, start: i * rowHeight }));

  return (
    <div className="w-full">
      <div
        ref={scroller}
        tabIndex={0}
        onKeyDown={onKeyDown}
        className="relative w-full overflow-auto outline-none"
        // A scrolled frame lays out this box only, not the page around it.
        style={{ maxHeight: useVirtual ? maxHeight : undefined, contain: useVirtual ? "layout paint" : undefined }}
        role="grid"
      >
        <div style={{ width: totalWidth, minWidth: "100%" }}>
          <div className="sticky top-0 z-10 flex border-b bg-bg-elevated" style={{ height: 30 }} role="row">
            {table.getFlatHeaders().map((h) => {
              const align = (h.column.columnDef.meta as { align?: string } | undefined)?.align;
              const sorted = h.column.getIsSorted();
              return (
                <div
                  key={h.id}
                  role="columnheader"
                  className={cn(
                    "relative flex shrink-0 items-center gap-0.5 px-2 text-xs text-fg-muted select-none",
                    align === "right" && "justify-end",
                    h.column.getCanSort() && "cursor-pointer hover:text-fg",
                  )}
                  style={{ width: h.getSize() }}
                  onClick={h.column.getToggleSortingHandler()}
                >
                  {flexRender(h.column.columnDef.header, h.getContext())}
                  {sorted === "asc" && <ArrowUpIcon className="size-3" />}
                  {sorted === "desc" && <ArrowDownIcon className="size-3" />}
                  <div
                    onMouseDown={h.getResizeHandler()}
                    onClick={(e) => e.stopPropagation()}
                    className="absolute top-0 right-0 h-full w-1 cursor-col-resize hover:bg-brand"
                  />
                </div>
              );
            })}
          </div>
          <div style={{ height: useVirtual ? virtualizer.getTotalSize() : undefined, position: "relative" }}>
            {items.map((vi) => {
              const row = model[vi.index];
              return (
                <TableRow
                  key={row.id}
                  row={row}
                  selected={row.id === selected}
                  className={rowClassName?.(row.original)}
                  top={useVirtual ? vi.start : null}
                  height={rowHeight}
                  sizing={sizing}
                  visibility={visibility}
                  handlers={handlers}
                />
              );
            })}
          </div>
        </div>
      </div>
      {footer}
    </div>
  );
}
