// The shared data table: sortable and resizable columns, optional persisted
// layout, virtual rows for long lists, and keyboard selection.

import { memo, startTransition, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactElement, type ReactNode, type RefObject } from "react";
import {
  flexRender,
  getCoreRowModel,
  sortingFns,
  useReactTable,
  type Column as LibColumn,
  type ColumnDef,
  type ColumnSizingState,
  type SortingState,
  type VisibilityState,
} from "@tanstack/react-table";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDownIcon, ArrowUpIcon } from "lucide-react";
import { afterPaint } from "@/lib/idle";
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
  /**
   * Everything the cell shows. Given, a row that comes back with equal values
   * here keeps its drawn cell: a refreshed quote table redraws only the cells
   * whose numbers moved. Without it the cell is drawn whenever its row changes.
   */
  shows?: (row: R) => readonly unknown[];
}

/**
 * The narrowest a column may start: its header's text on one line beside a
 * sort arrow, at the 12 px header type (a CJK character 12 px, any other
 * character about 7). A header that is not plain text keeps its given width.
 */
export function headerWidth(header: ReactNode, sortable: boolean): number {
  if (typeof header !== "string") return 0;
  let w = 0;
  for (const ch of header) w += /[\u2e80-\u9fff\uff00-\uffef\u3000-\u303f]/.test(ch) ? 12 : 7;
  return Math.ceil(w) + 16 + (sortable ? 14 : 0) + 2;
}

interface StoredLayout {
  sizing?: ColumnSizingState;
  sorting?: SortingState;
  hidden?: string[];
  /** Rows last shown: the loading skeleton takes the height they took, so nothing moves when they return. */
  rows?: number;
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

/**
 * A row as the table draws and sorts it: its key, its record and its
 * columns' sort values, each read on first ask. Made here rather than by the
 * table library, whose row objects (a dozen features' methods and caches
 * each) cost a list of thousands of rows a long task on its arrival.
 */
export interface Row<R> {
  id: string;
  index: number;
  original: R;
  getValue: (columnId: string) => unknown;
}

type Accessors<R> = ReadonlyMap<string, (row: R) => unknown>;

function makeRows<R>(list: readonly R[], rowKey: (row: R) => string, valueOf: (columnId: string, row: R) => unknown): Row<R>[] {
  return list.map((original, index) => ({
    id: rowKey(original),
    index,
    original,
    getValue: (columnId: string) => valueOf(columnId, original),
  }));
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
  height: number;
  // Passed so that new columns, a resize or a hidden column draw the row again.
  defs: readonly ColumnDef<R>[];
  sizing: ColumnSizingState;
  visibility: VisibilityState;
  handlers: RefObject<RowHandlers<R>>;
  byId: Map<string, Column<R>>;
  // The shown columns in order, read from the table rather than from the row:
  // the library's per-row cell objects, made for every row ever scrolled past
  // and kept with it, cost every scrolled frame their making and the
  // collector their keeping.
  leaves: LibColumn<R, unknown>[];
  // A row of a short (not virtual) list lays out and paints only while near
  // the screen (content-visibility): a page appended below the fold costs the
  // frame that adds it next to nothing.
  offscreenSkip: boolean;
}

// Records compare by the values they hold, not by identity: a refetch that
// returns equal rows redraws none of them.
function sameRecord(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

/**
 * A row is drawn again only when what it shows changes. The table library
 * makes every row object anew whenever the row list changes (50 more rows
 * appended), so a row counts as the same when it holds an equal record under
 * the same key: its cells are functions of the record and the columns alone.
 */
function sameRow<R>(a: RowProps<R>, b: RowProps<R>): boolean {
  return (
    (a.row === b.row || (a.row.id === b.row.id && sameRecord(a.row.original, b.row.original))) &&
    a.selected === b.selected &&
    a.className === b.className &&
    a.height === b.height &&
    a.defs === b.defs &&
    a.sizing === b.sizing &&
    a.visibility === b.visibility &&
    a.handlers === b.handlers &&
    a.byId === b.byId &&
    a.leaves === b.leaves &&
    a.offscreenSkip === b.offscreenSkip
  );
}

interface CellProps<R> {
  column: Column<R> | undefined;
  original: R;
  shown: readonly unknown[] | null;
  width: number;
  right: boolean;
  // The library's own rendering, for a cell without a column of ours.
  fallback: () => ReactNode;
}

const sameShown = (a: readonly unknown[] | null, b: readonly unknown[] | null) =>
  a !== null && b !== null && a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

// A plain column shows its value and nothing else.
function shownBy<R>(column: Column<R> | undefined, row: R): readonly unknown[] | null {
  if (!column) return null;
  if (column.shows) return column.shows(row);
  return !column.cell && column.value ? [column.value(row)] : null;
}

const isCut = (el: Element | null) => el !== null && el.scrollWidth > el.clientWidth + 1;

// A cell too narrow for its content shows the whole text as its tooltip. Read
// when the pointer comes, not when drawn: measuring every cell of a long list
// would lay the table out once per cell.
function titleIfCut(e: MouseEvent<HTMLDivElement>) {
  const el = e.currentTarget;
  const cut = isCut(el) || isCut(el.firstElementChild);
  el.title = cut ? (el.textContent ?? "") : "";
}

// One cell. A row refreshed with new objects but the same shown values keeps
// the cell as drawn, so a table updated by quotes redraws only what moved.
// Text ends in an ellipsis where the column is too narrow for it.
const TableCell = memo(
  function TableCell<R>({ column, original, width, right, fallback }: CellProps<R>) {
    const content = column?.cell ? column.cell(original) : fallback();
    return (
      <div
        role="gridcell"
        onMouseEnter={titleIfCut}
        className={cn("flex shrink-0 items-center overflow-hidden px-2 text-[13px] whitespace-nowrap", right && "num justify-end")}
        // Clipped without being a scroll container (overflow: clip; the class's
        // hidden stands where clip is unknown): a hidden overflow gives every
        // cell a paint layer and scroll area of its own, which a scrolled
        // frame of a long list then lays out and paints cell by cell.
        style={{ width, overflow: "clip" }}
      >
        {typeof content === "string" || typeof content === "number" ? <span className="min-w-0 truncate">{content}</span> : content}
      </div>
    );
  },
  (a, b) =>
    a.column === b.column &&
    a.width === b.width &&
    a.right === b.right &&
    (a.original === b.original || sameShown(a.shown, b.shown)),
) as <R>(props: CellProps<R>) => ReactElement;

// One row, drawn again only when its values, selection, class or the column
// layout change: scrolling a long list adds and drops rows at the ends of the
// shown window instead of drawing every visible cell on every frame. Rows flow
// inside one moved window (no transform or paint box per row, which made every
// scrolled frame paint and layer each row on its own). Handlers are read
// through a ref, so the parent's new callbacks do not count as a change.
const TableRow = memo(
  function TableRow<R>({ row, selected, className, height, handlers, byId, leaves, offscreenSkip }: RowProps<R>) {
    return (
      <div
        role="row"
        aria-selected={selected}
        className={cn("flex border-b border-border/60 hover:bg-bg-hover", selected && "bg-bg-active", className)}
        // Strict containment: a row's size is its given height and the window's
        // width, so a scrolled frame lays out and paints the rows that came in
        // and nothing of the rows around them.
        style={{ height, contain: "strict", contentVisibility: offscreenSkip ? "auto" : undefined }}
        onClick={() => handlers.current.click(row)}
        onDoubleClick={() => handlers.current.double(row)}
        onContextMenu={(e) => handlers.current.context(row, e)}
      >
        {leaves.map((leaf) => {
          const align = (leaf.columnDef.meta as { align?: string } | undefined)?.align;
          const column = byId.get(leaf.id);
          return (
            <TableCell
              key={leaf.id}
              column={column}
              original={row.original}
              shown={shownBy(column, row.original)}
              width={leaf.getSize()}
              right={align === "right"}
              // As the column's own cell draws a value without a cell of ours.
              fallback={() => String(row.getValue(leaf.id) ?? "—")}
            />
          );
        })}
      </div>
    );
  },
  sameRow,
) as <R>(props: RowProps<R>) => ReactElement;

const HEADER_HEIGHT = 30;
// Rows drawn beyond each edge of a long list's window, so a scrolled frame mostly shows rows already made.
const OVERSCAN = 12;
// The rows a long list draws in its first frame.
const FIRST_ROWS = 10;

const missing = (v: unknown) => v === null || v === undefined || (typeof v === "number" && Number.isNaN(v));

interface SortMemo {
  values: Map<string, unknown[]>;
  orders: Map<string, readonly unknown[]>;
}

// Per unsorted row list (the table keeps one while its rows and columns stay):
// each column's values as read once, and each sort's order, so sorting by a
// column again, or back to an earlier sort, costs a lookup.
const sortMemo = new WeakMap<readonly unknown[], SortMemo>();

/**
 * The rows in the order of the sort: each value read once, missing values
 * last in either direction, ties in their original order; strings compare as
 * the table library's alphanumeric sort. A sort of thousands of rows stays
 * within a frame, and the rows keep their identity (no copies).
 */
export function sortRows<R>(rows: readonly Row<R>[], sorting: SortingState): Row<R>[] {
  if (!sorting.length) return rows as Row<R>[];
  let memo = sortMemo.get(rows);
  if (!memo) sortMemo.set(rows, (memo = { values: new Map(), orders: new Map() }));
  const id = sorting.map((s) => `${s.desc ? "-" : "+"}${s.id}`).join("\u0000");
  const known = memo.orders.get(id);
  if (known) return known as Row<R>[];
  const keys = sorting.map((s) => {
    let values = memo.values.get(s.id);
    if (!values) memo.values.set(s.id, (values = rows.map((r) => r.getValue(s.id) as unknown)));
    // An all-number column compares from a typed array, NaN standing for missing.
    const numeric = values.every((v) => v === undefined || typeof v === "number");
    const nums = numeric ? Float64Array.from(values, (v) => (v === undefined ? NaN : (v as number))) : null;
    return { id: s.id, sign: s.desc ? -1 : 1, values, nums, strings: !numeric && values.some((v) => typeof v === "string") };
  });
  const order = rows.map((_, i) => i);
  order.sort((a, b) => {
    for (const k of keys) {
      let c: number;
      if (k.nums) {
        const va = k.nums[a];
        const vb = k.nums[b];
        const ma = va !== va;
        const mb = vb !== vb;
        if (ma || mb) {
          if (ma === mb) continue;
          return ma ? 1 : -1;
        }
        c = va > vb ? 1 : va < vb ? -1 : 0;
      } else {
        const va = k.values[a];
        const vb = k.values[b];
        const ma = va === undefined;
        const mb = vb === undefined;
        if (ma || mb) {
          if (ma === mb) continue;
          return ma ? 1 : -1;
        }
        if (k.strings) c = sortingFns.alphanumeric(rows[a] as never, rows[b] as never, k.id);
        else c = (va as number) > (vb as number) ? 1 : (va as number) < (vb as number) ? -1 : 0;
      }
      if (c !== 0) return c * k.sign;
    }
    return a - b;
  });
  const sorted = order.map((i) => rows[i]);
  memo.orders.set(id, sorted);
  return sorted;
}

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
  // The library is asked for headers, sizes and sort state only, never for
  // its rows (see Row): its row model stays unbuilt.
  const [coreModel] = useState(() => getCoreRowModel<R>());

  useEffect(() => {
    if (!tableId) return;
    const hidden = Object.entries(visibility)
      .filter(([, v]) => v === false)
      .map(([k]) => k);
    writeStored<StoredLayout>(`table.${tableId}`, 1, { sizing, sorting, hidden, rows: loading ? stored?.rows : rows.length });
  }, [tableId, sizing, sorting, visibility, loading, rows.length, stored]);

  // Each column's sort value, null, undefined and NaN read as missing.
  const accessors = useMemo<Accessors<R>>(
    () =>
      new Map(
        columns.map((c) => [
          c.id,
          (row: R) => {
            const v = c.value ? c.value(row) : undefined;
            return missing(v) ? undefined : v;
          },
        ]),
      ),
    [columns],
  );

  const defs = useMemo<ColumnDef<R>[]>(
    () =>
      columns.map((c) => ({
        id: c.id,
        header: () => c.header,
        accessorFn: accessors.get(c.id),
        cell: (ctx) => (c.cell ? c.cell(ctx.row.original) : String(ctx.getValue() ?? "—")),
        size: Math.max(c.width ?? 120, headerWidth(c.header, c.sortable !== false && !!c.value)),
        enableSorting: c.sortable !== false && !!c.value,
        sortDescFirst: c.align === "right",
        sortUndefined: "last",
        meta: { align: c.align },
      })),
    [columns, accessors],
  );

  const byId = useMemo(() => new Map(columns.map((c) => [c.id, c])), [columns]);

  const table = useReactTable({
    data: rows,
    columns: defs,
    state: { sorting, columnSizing: sizing, columnVisibility: visibility },
    onSortingChange: setSorting,
    onColumnSizingChange: setSizing,
    onColumnVisibilityChange: setVisibility,
    getCoreRowModel: coreModel,
    // Sorted here (sortRows) rather than by the library, which copies every row on each sort.
    manualSorting: true,
    getRowId: (row) => rowKey(row),
    columnResizeMode: "onChange",
    enableSortingRemoval: true,
  });

  // Rows are made once per list, as the library made them: new columns (a
  // selection column redrawn with the selection) keep the rows and their
  // sort orders. The key function is read when the list changes (callers
  // pass a new one each render), the columns' values when asked.
  const keyOf = useRef(rowKey);
  keyOf.current = rowKey;
  const accessorsNow = useRef(accessors);
  accessorsNow.current = accessors;
  const core = useMemo(() => makeRows(rows, (r) => keyOf.current(r), (id, r) => accessorsNow.current.get(id)?.(r)), [rows]);
  const leaves = table.getVisibleLeafColumns();
  const model = useMemo(() => sortRows(core, sorting), [core, sorting]);
  const handlers = useRef<RowHandlers<R>>({ click: () => {}, double: () => {}, context: () => {} });
  const useVirtual = virtual ?? model.length > 100;
  const scroller = useRef<HTMLDivElement>(null);
  // A long list arriving at once is drawn over three frames: its first rows
  // on screen, the rest of the rows on screen, then the rows kept ready beyond
  // its edges. A row's first layout shapes each of its texts anew, so a frame
  // that drew every row on screen at once held all that shaping. Each step
  // waits for the frame before it to paint and is drawn in a transition,
  // which gives way to input and to the frames in between.
  const [stage, setStage] = useState(0);
  useEffect(() => {
    if (useVirtual && stage < 2) return afterPaint(() => startTransition(() => setStage((s) => s + 1)));
  }, [useVirtual, stage]);
  const overscan = stage >= 2 ? OVERSCAN : 0;
  const virtualizer = useVirtualizer({
    count: model.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan,
    enabled: useVirtual,
    // The box's height before it is measured: the list's first drawing holds
    // the rows it will show, so the measurement after it finds the same rows
    // and draws none again in that frame.
    initialRect: { width: 0, height: Math.min(maxHeight, HEADER_HEIGHT + model.length * rowHeight) },
  });

  if (loading) {
    const n = stored?.rows;
    if (!n) return <Skeleton className="h-32 w-full" />;
    const tall = HEADER_HEIGHT + n * rowHeight;
    return <Skeleton className="w-full" style={{ height: (virtual ?? n > 100) ? Math.min(maxHeight, tall) : tall }} />;
  }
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
  const items = useVirtual
    ? stage === 0
      ? virtualizer.getVirtualItems().slice(0, FIRST_ROWS)
      : virtualizer.getVirtualItems()
    : model.map((_, i) => ({ index: i, start: i * rowHeight }));
  const windowTop = useVirtual ? (items[0]?.start ?? 0) : 0;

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
          <div className="sticky top-0 z-10 flex border-b bg-bg-elevated" style={{ height: HEADER_HEIGHT }} role="row">
            {table.getFlatHeaders().map((h) => {
              const align = (h.column.columnDef.meta as { align?: string } | undefined)?.align;
              const sorted = h.column.getIsSorted();
              return (
                <div
                  key={h.id}
                  role="columnheader"
                  className={cn(
                    "relative flex shrink-0 items-center gap-0.5 overflow-hidden px-2 text-xs whitespace-nowrap text-fg-muted select-none",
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
            <div style={useVirtual ? { position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${windowTop}px)` } : undefined}>
              {items.map((vi) => {
                const row = model[vi.index];
                return (
                  <TableRow
                    // A long list's rows are keyed by their place in the shown
                    // order: a sort then redraws the shown window's rows in
                    // place (their elements kept, their text changed) rather
                    // than dropping every shown row and making new ones.
                    // Scrolling adds and drops rows at the window's ends either way.
                    key={useVirtual ? vi.index : row.id}
                    row={row}
                    selected={row.id === selected}
                    className={rowClassName?.(row.original)}
                    height={rowHeight}
                    defs={defs}
                    sizing={sizing}
                    visibility={visibility}
                    handlers={handlers}
                    byId={byId}
                    leaves={leaves}
                    offscreenSkip={!useVirtual}
                  />
                );
              })}
            </div>
          </div>
        </div>
      </div>
      {footer}
    </div>
  );
}
