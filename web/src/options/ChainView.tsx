// The stock page's option chain: one expiry as a T-shaped table (calls left,
// puts right, strikes between), the smile, the strike distribution and the
// term structure of that underlying, its implied-volatility history, and the
// sell-put pool button for US stocks. A chunk of its own.

import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { Settings2Icon } from "lucide-react";
import { Fragment, memo, startTransition, useDeferredValue, useEffect, useMemo, useState } from "react";
import { toast } from "sonner";
import { queryKeys } from "@/api/keys";
import { DASH, fmtInt, fmtNumber, fmtPrice, withAlpha, type Tokens } from "@/format";
import type { components } from "@/lib/api-types";
import { usePersisted } from "@/stores/storage";
import { cn } from "@/lib/utils";
import { ChartFrame, unitTicks, unitTip, type OptionBuilder } from "@/widgets/charts";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, FreshnessBadge, QueryView, RiskNotice, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Checkbox } from "@/widgets/ui/checkbox";
import { Skeleton } from "@/widgets/ui/misc";
import { Popover, PopoverContent, PopoverTrigger } from "@/widgets/ui/popover";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/widgets/ui/select";
import { usePool, useSavePool } from "./api";
import { queryGet } from "@/api/client";
import {
  defaultExpiry,
  EXTRA_COLUMNS,
  EXTRA_LABEL,
  extraColumns,
  markerStrike,
  putCallRatio,
  splitIndex,
  strikeRows,
  strikeWindow,
  toggleExtra,
  type Expiry,
  type ExtraColumn,
  type OptionRow,
  type StrikeRow,
} from "./logic";

type S = components["schemas"];
type Chain = S["OptionChain"];
type Term = S["TermStructure"];
type IvHistory = S["IvHistory"];
type Side = "C" | "P" | "both";

const NO_OPTIONS = "没有找到这只证券的期权";
const pct1 = (v: number | null | undefined) => (v === null || v === undefined || !Number.isFinite(v) ? DASH : fmtNumber(v * 100, 1) + "%");
const num = (v: number | null | undefined, d: number) => (v === null || v === undefined || !Number.isFinite(v) ? DASH : fmtNumber(v, d));
// The current price's mark names itself above the plot: the plot starts low
// enough that the name stays clear of the legend over it.
const MARKED_TOP = 44;

function useChainQueries(underlying: string, expiry: string | null) {
  const expiries = useQuery({
    queryKey: queryKeys.options.expiries({ underlying }),
    queryFn: queryGet<Expiry[]>("/options/expiries", { underlying }),
    staleTime: 300_000,
  });
  const chosen = expiry ?? defaultExpiry(expiries.data?.data);
  const chain = useQuery({
    queryKey: queryKeys.options.chain({ underlying }, { expiry: chosen }),
    queryFn: queryGet<Chain>("/options/chain", { underlying, expiry: chosen, cp: "both" }),
    enabled: chosen !== null,
    staleTime: 60_000,
    // The previous expiry's chain stays on screen while the next one loads.
    placeholderData: keepPreviousData,
  });
  return { expiries, chosen, chain };
}

// ---- the T-shaped table ----

interface Col {
  key: string;
  head: string;
  cell: (r: OptionRow) => React.ReactNode;
}

function baseCols(extra: ExtraColumn[]): Col[] {
  const extraCell: Record<ExtraColumn, (r: OptionRow) => React.ReactNode> = {
    gamma: (r) => num(r.gamma, 3),
    theta: (r) => num(r.theta, 3),
    vega: (r) => num(r.vega, 3),
    spread_pct: (r) => (r.spread_pct === null ? DASH : fmtNumber(r.spread_pct, 1) + "%"),
  };
  return [
    { key: "bid", head: "买价", cell: (r) => num(r.bid, 2) },
    { key: "ask", head: "卖价", cell: (r) => num(r.ask, 2) },
    { key: "last", head: "最新", cell: (r) => num(r.last, 2) },
    { key: "iv", head: "IV", cell: (r) => pct1(r.iv) },
    {
      key: "delta",
      head: "Delta",
      cell: (r) => (
        <>
          {num(r.delta, 2)}
          {/* A plain title: a tooltip component per cell costs the 300-row table too much. */}
          {r.greeks_source === "computed" && (
            <span className="ml-0.5 text-[10px] text-fg-subtle" title="数据源没有提供希腊值，用 BS 公式估算">
              估
            </span>
          )}
        </>
      ),
    },
    ...extra.map((c) => ({ key: c, head: EXTRA_LABEL[c], cell: extraCell[c] })),
    { key: "oi", head: "持仓", cell: (r) => (r.oi === null ? DASH : fmtInt(r.oi)) },
    { key: "volume", head: "成交量", cell: (r) => (r.volume === null ? DASH : fmtInt(r.volume)) },
  ];
}

const CELL = "num px-1.5 py-0.5 text-right";
const CELL_ITM = cn(CELL, "bg-brand/8");

function sideCells(cols: Col[], row: OptionRow | null) {
  const cls = row?.itm ? CELL_ITM : CELL;
  return cols.map((c) => (
    <td key={c.key} className={cls}>
      {row ? c.cell(row) : DASH}
    </td>
  ));
}

// One strike. Rows are placed by position, so a table given another chain of
// the same length changes its cells' text instead of dropping and making 300
// rows, and a refreshed chain redraws only the strikes whose contracts changed.
const StrikeLine = memo(function StrikeLine({ row, callCols, putCols }: { row: StrikeRow; callCols: Col[]; putCols: Col[] }) {
  return (
    <tr className="border-t border-border/40 hover:bg-bg-hover" data-strike={row.strike}>
      {sideCells(callCols, row.call)}
      <td className="num bg-bg-sunken px-2 py-0.5 text-center font-medium">{fmtPrice(row.strike)}</td>
      {sideCells(putCols, row.put)}
    </tr>
  );
});

const ChainTable = memo(function ChainTable({ chain, side, extra }: { chain: Chain; side: Side; extra: ExtraColumn[] }) {
  const rows = useMemo(() => strikeRows(chain.rows), [chain.rows]);
  const { callCols, putCols } = useMemo(() => {
    const cols = baseCols(extra);
    return { callCols: side === "P" ? [] : [...cols].reverse(), putCols: side === "C" ? [] : cols };
  }, [side, extra]);
  const width = callCols.length + 1 + putCols.length;
  const split = splitIndex(rows, chain.underlying_price);
  const priceRow = (
    <tr key="price" data-testid="chain-price-row">
      <td colSpan={width} className="border-y border-brand bg-brand/10 py-0.5 text-center text-xs text-brand">
        现价 {fmtPrice(chain.underlying_price)}
      </td>
    </tr>
  );
  return (
    <div className="max-h-[560px] overflow-auto">
      <table className="w-full text-xs">
        <thead className="sticky top-0 bg-bg-elevated text-fg-muted">
          <tr>
            {callCols.length > 0 && (
              <th colSpan={callCols.length} className="py-1 font-normal" data-testid="chain-call-head">
                认购（Call）
              </th>
            )}
            <th />
            {putCols.length > 0 && (
              <th colSpan={putCols.length} className="py-1 font-normal" data-testid="chain-put-head">
                认沽（Put）
              </th>
            )}
          </tr>
          <tr>
            {callCols.map((c) => (
              <th key={"c" + c.key} className="px-1.5 py-1 text-right font-normal">
                {c.head}
              </th>
            ))}
            <th className="px-1.5 py-1 text-center font-normal">行权价</th>
            {putCols.map((c) => (
              <th key={"p" + c.key} className="px-1.5 py-1 text-right font-normal">
                {c.head}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <Fragment key={i}>
              {split === i && priceRow}
              <StrikeLine row={r} callCols={callCols} putCols={putCols} />
            </Fragment>
          ))}
          {split === rows.length && priceRow}
        </tbody>
      </table>
    </div>
  );
});

interface Drawn {
  key: string;
  chain: Chain;
  side: Side;
  extra: ExtraColumn[];
}

const KEPT_TABLES = 3;

/**
 * The last few tables drawn, one per expiry, side and column set. Going back
 * to an expiry already seen shows its table as it was drawn (hidden while
 * another is shown) instead of building 300 rows again; a refreshed chain of
 * a kept expiry updates that table in place.
 */
function useKeptTables(chain: Chain | undefined, side: Side, extra: ExtraColumn[]): { kept: Drawn[]; shown: string | null } {
  const [kept, setKept] = useState<Drawn[]>([]);
  if (!chain) return { kept, shown: null };
  const key = `${chain.expiry}|${side}|${extra.join(",")}`;
  const had = kept.find((d) => d.key === key);
  if (!had || had.chain !== chain || kept[0] !== had) {
    // Most recently shown first; drawn in key order so that a table taken in
    // or let go never moves the others.
    const next = [{ key, chain, side, extra }, ...kept.filter((d) => d.key !== key)].slice(0, KEPT_TABLES);
    setKept(next);
    return { kept: next, shown: key };
  }
  return { kept, shown: key };
}

function KeptTables({ chain, side, extra }: { chain: Chain; side: Side; extra: ExtraColumn[] }) {
  const { kept, shown } = useKeptTables(chain, side, extra);
  const ordered = useMemo(() => [...kept].sort((a, b) => (a.key < b.key ? -1 : 1)), [kept]);
  return (
    <>
      {ordered.map((d) => (
        // Only the shown table carries the test id and takes part in the page.
        <div key={d.key} hidden={d.key !== shown} data-testid={d.key === shown ? "option-chain" : undefined}>
          <ChainTable chain={d.chain} side={d.side} extra={d.extra} />
        </div>
      ))}
    </>
  );
}

function ColumnSettings({ extra, onChange }: { extra: ExtraColumn[]; onChange: (next: ExtraColumn[]) => void }) {
  return (
    <Popover>
      <PopoverTrigger asChild>
        <Button variant="ghost" size="icon" className="size-6" aria-label="列设置">
          <Settings2Icon className="size-3.5" />
        </Button>
      </PopoverTrigger>
      <PopoverContent align="end" className="w-36 p-2">
        {EXTRA_COLUMNS.map((c) => (
          <label key={c} className="flex items-center gap-2 py-0.5 text-xs">
            <Checkbox checked={extra.includes(c)} onCheckedChange={() => onChange(toggleExtra(extra, c))} />
            {EXTRA_LABEL[c]}
          </label>
        ))}
      </PopoverContent>
    </Popover>
  );
}

// ---- analysis charts ----

function priceMarker(t: Tokens, strikes: number[], price: number | null) {
  const at = markerStrike(strikes, price);
  // The charts merge a new expiry into the drawn one: no marker is an empty one.
  if (at === null || price === null) return { data: [] };
  return {
    symbol: "none",
    silent: true,
    label: { formatter: `现价 ${fmtPrice(price)}`, color: t.fgMuted, fontSize: 10 },
    lineStyle: { type: "dashed", color: t.fgSubtle },
    data: [{ xAxis: String(at) }],
  };
}

function bySide(rows: OptionRow[], strikes: number[], pick: (r: OptionRow) => number | null) {
  const by = new Map<string, OptionRow>();
  for (const r of rows) if (!by.has(r.cp + r.strike)) by.set(r.cp + r.strike, r);
  const at = (cp: string) => strikes.map((k) => {
    const r = by.get(cp + k);
    return r ? pick(r) : null;
  });
  return { calls: at("C"), puts: at("P") };
}

function smileOption(chain: Chain): { option: OptionBuilder; any: boolean } {
  const strikes = strikeWindow(chain.rows.map((r) => r.strike), chain.underlying_price, 0.35);
  const { calls, puts } = bySide(chain.rows, strikes, (r) => r.iv);
  const any = [...calls, ...puts].some((v) => v !== null);
  const option: OptionBuilder = (t) => ({
    grid: { left: 40, right: 12, top: MARKED_TOP, bottom: 24 },
    legend: { top: 0, textStyle: { color: t.fgMuted, fontSize: 11 } },
    tooltip: { trigger: "axis", ...unitTip("fraction") },
    xAxis: { type: "category", data: strikes.map(String), axisLabel: { color: t.axis }, axisLine: { lineStyle: { color: t.border } } },
    yAxis: { type: "value", scale: true, axisLabel: { color: t.axis, formatter: unitTicks("fraction") }, splitLine: { lineStyle: { color: t.grid } } },
    series: [
      { type: "line", name: "认购 IV", data: calls, connectNulls: true, showSymbol: false, itemStyle: { color: t.brand }, lineStyle: { color: t.brand }, markLine: priceMarker(t, strikes, chain.underlying_price) },
      { type: "line", name: "认沽 IV", data: puts, connectNulls: true, showSymbol: false, itemStyle: { color: t.warn }, lineStyle: { color: t.warn } },
    ],
  });
  return { option, any };
}

function distributionOption(chain: Chain, measure: "oi" | "volume"): { option: OptionBuilder; any: boolean } {
  const strikes = strikeWindow(chain.rows.map((r) => r.strike), chain.underlying_price, 0.25);
  const { calls, puts } = bySide(chain.rows, strikes, (r) => r[measure]);
  const any = [...calls, ...puts].some((v) => v !== null && v > 0);
  const option: OptionBuilder = (t) => ({
    grid: { left: 48, right: 12, top: MARKED_TOP, bottom: 24 },
    legend: { top: 0, textStyle: { color: t.fgMuted, fontSize: 11 } },
    tooltip: { trigger: "axis", ...unitTip("count") },
    xAxis: { type: "category", data: strikes.map(String), axisLabel: { color: t.axis }, axisLine: { lineStyle: { color: t.border } } },
    yAxis: { type: "value", axisLabel: { color: t.axis, formatter: unitTicks("count") }, splitLine: { lineStyle: { color: t.grid } } },
    series: [
      { type: "bar", name: "认购", data: calls, itemStyle: { color: withAlpha(t.brand, 0.8) }, markLine: priceMarker(t, strikes, chain.underlying_price) },
      { type: "bar", name: "认沽", data: puts, itemStyle: { color: withAlpha(t.warn, 0.8) } },
    ],
  });
  return { option, any };
}

function termOption(points: Term["points"]): OptionBuilder {
  return (t) => ({
    grid: { left: 40, right: 40, top: 24, bottom: 24 },
    legend: { top: 0, textStyle: { color: t.fgMuted, fontSize: 11 } },
    tooltip: { trigger: "axis" },
    xAxis: { type: "category", data: points.map((p) => `${p.expiry.slice(5)}（${p.dte}天）`), axisLabel: { color: t.axis }, axisLine: { lineStyle: { color: t.border } } },
    yAxis: [
      { type: "value", scale: true, axisLabel: { color: t.axis, formatter: unitTicks("fraction") }, splitLine: { lineStyle: { color: t.grid } } },
      { type: "value", position: "right", axisLabel: { color: t.axis, formatter: unitTicks("number") }, splitLine: { show: false } },
    ],
    series: [
      { type: "line", name: "平值 IV", data: points.map((p) => p.atm_iv), connectNulls: true, itemStyle: { color: t.brand }, tooltip: unitTip("fraction") },
      { type: "bar", name: "Put/Call 持仓比", yAxisIndex: 1, data: points.map((p) => putCallRatio(p.put_oi, p.call_oi)), itemStyle: { color: withAlpha(t.fgSubtle, 0.6) }, tooltip: unitTip("number") },
    ],
  });
}

const Note = ({ children }: { children: React.ReactNode }) => <div className="pt-1 text-xs text-fg-subtle">{children}</div>;
const Blank = ({ text }: { text: string }) => <div className="flex h-[220px] items-center justify-center text-xs text-fg-muted">{text}</div>;

const ChartSkeleton = () => <Skeleton className="h-[220px] w-full" />;

/**
 * The value as it was one painted frame ago, plus `frames` more: a chart
 * follows the table it explains in a later frame of its own instead of
 * lengthening the frame that answers the click, and a newer value replaces
 * one still waiting.
 */
function useAfterPaint<T>(value: T, frames: number): T {
  const [shown, setShown] = useState(value);
  useEffect(() => {
    if (Object.is(shown, value)) return;
    let raf = 0;
    let timer = 0;
    let left = frames;
    // A frame callback then a task: the task runs once that frame is painted.
    const step = () => {
      raf = requestAnimationFrame(() => {
        timer = window.setTimeout(() => (left-- > 0 ? step() : setShown(() => value)), 0);
      });
    };
    step();
    return () => {
      cancelAnimationFrame(raf);
      clearTimeout(timer);
    };
  }, [value, shown, frames]);
  return shown;
}

const NO_OPTION: OptionBuilder = () => ({});

/**
 * A chart of the chain. Its canvas is made while the chain is on its way, and
 * later expiries merge into the drawn chart (same series, new data) rather
 * than building it anew.
 */
function ChainChart({ built, empty }: { built: { option: OptionBuilder; any: boolean } | null; empty: string }) {
  if (built && !built.any) return <Blank text={empty} />;
  return (
    <div className="relative">
      <ChartFrame height={220} option={built?.option ?? NO_OPTION} notMerge={false} />
      {!built && <Skeleton className="absolute inset-0" />}
    </div>
  );
}

// Without a chain yet the cards stand with skeletons of the charts' height, so
// the table below does not move when the answer arrives.
const AnalysisCharts = memo(function AnalysisCharts({ chain, expiry, underlying }: { chain: Chain | undefined; expiry: string | null; underlying: string }) {
  const [measure, setMeasure] = useState<"oi" | "volume">("oi");
  // The table paints first; each chart follows in a frame of its own.
  const smileChain = useAfterPaint(chain, 0);
  const distChain = useAfterPaint(chain, 1);
  const smile = useMemo(() => (smileChain ? smileOption(smileChain) : null), [smileChain]);
  const dist = useMemo(() => (distChain ? distributionOption(distChain, measure) : null), [distChain, measure]);
  const term = useQuery({ queryKey: queryKeys.options.term({ underlying }), queryFn: queryGet<Term>("/options/term", { underlying }), staleTime: 300_000 });
  const points = useMemo(() => (term.data?.data.points ?? []).filter((p) => p.dte > 0), [term.data]);
  const termBuilder = useMemo(() => termOption(points), [points]);
  return (
    <div className="grid grid-cols-1 gap-3 xl:grid-cols-3" data-testid="chain-charts">
      <SectionCard title={`IV 微笑${(smileChain?.expiry ?? expiry) ? `（${smileChain?.expiry ?? expiry}）` : ""}`}>
        <ChainChart built={smile} empty="这个到期日没有 IV 数据" />
        <Note>各行权价的隐含波动率。两端翘起越明显，市场为大幅波动付的溢价越高；认沽一侧更高说明下行保护更贵。</Note>
      </SectionCard>
      <SectionCard
        title={measure === "oi" ? "持仓量分布" : "成交量分布"}
        actions={
          <Segmented
            ariaLabel="分布"
            size="xs"
            value={measure}
            options={[
              { value: "oi", label: "持仓量" },
              { value: "volume", label: "成交量" },
            ]}
            onChange={setMeasure}
          />
        }
      >
        <ChainChart built={dist} empty="没有数据" />
        <Note>按行权价汇总的合约张数，显示现价 ±25% 内的行权价。持仓集中的价位常被当作关注位置，只是统计现象。</Note>
      </SectionCard>
      <SectionCard title="期限结构" meta={term.data?.meta}>
        <QueryView
          query={term}
          skeleton={<ChartSkeleton />}
          render={() => (points.length < 2 ? <Blank text="到期日太少" /> : <ChartFrame height={220} option={termBuilder} />)}
        />
        <Note>各到期日的平值 IV（线）和认沽 / 认购持仓比（柱）。近月 IV 高于远月（倒挂）通常出现在事件前或市场紧张时。</Note>
      </SectionCard>
    </div>
  );
});

function ivHistoryOption(h: IvHistory): OptionBuilder {
  return (t) => ({
    grid: { left: 40, right: 12, top: 24, bottom: 24 },
    legend: { top: 0, textStyle: { color: t.fgMuted, fontSize: 11 } },
    tooltip: { trigger: "axis", ...unitTip("fraction") },
    xAxis: { type: "category", data: h.dates, axisLabel: { color: t.axis }, axisLine: { lineStyle: { color: t.border } } },
    yAxis: { type: "value", scale: true, axisLabel: { color: t.axis, formatter: unitTicks("fraction") }, splitLine: { lineStyle: { color: t.grid } } },
    series: [
      { type: "line", name: "IV30", data: h.iv30, showSymbol: false, itemStyle: { color: t.brand }, lineStyle: { color: t.brand, width: 1.5 } },
      { type: "line", name: "HV20", data: h.hv20, showSymbol: false, itemStyle: { color: t.warn }, lineStyle: { color: t.warn, width: 1.2 } },
      { type: "line", name: "HV60", data: h.hv60, showSymbol: false, itemStyle: { color: t.fgSubtle }, lineStyle: { color: t.fgSubtle, width: 1.2, type: "dashed" } },
    ],
  });
}

function IvHistoryCard({ underlying }: { underlying: string }) {
  const q = useQuery({
    queryKey: queryKeys.options.iv({ underlying, days: 365 }),
    queryFn: queryGet<IvHistory>(`/options/iv/${encodeURIComponent(underlying)}`, { days: 365 }),
    staleTime: 1_800_000,
  });
  const history = q.data?.data;
  const option = useMemo(() => (history ? ivHistoryOption(history) : null), [history]);
  return (
    <SectionCard meta={q.data?.meta}>
      <QueryView
        query={q}
        skeleton={<Skeleton className="h-[200px] w-full" />}
        render={({ data }) => (
          <div data-testid="iv-history">
            <div className="pb-1 text-xs">
              IV 历史（近一年）· IV30 {pct1(data.current_iv30)} · IVR {data.ivr === null ? DASH : Math.round(data.ivr)} · IVP{" "}
              {data.ivp === null ? DASH : Math.round(data.ivp)}
            </div>
            {data.dates.length > 1 ? (
              option && <ChartFrame height={180} option={option} />
            ) : (
              <div className="py-6 text-center text-xs text-fg-muted">IV 历史不足</div>
            )}
            {data.note && <Note>{data.note}</Note>}
          </div>
        )}
      />
    </SectionCard>
  );
}

function PoolButton({ symbol }: { symbol: string }) {
  const pool = usePool();
  const save = useSavePool(() => toast.success("已加入股票池"));
  if (pool.data?.data.some((p) => p.symbol === symbol)) return <span className="text-xs text-fg-muted">已在股票池</span>;
  return (
    <Button variant="outline" size="sm" disabled={save.isPending || !pool.data} onClick={() => save.mutate({ symbol })}>
      加入 Sell Put 股票池
    </Button>
  );
}

export default function ChainView({ symbol, market }: { symbol: string; market: string }) {
  // The chosen expiry lives in this view, which the stock page mounts anew per symbol.
  const [expiry, setExpiry] = useState<string | null>(null);
  const [side, setSide] = useState<Side>("both");
  const [stored, setStored] = usePersisted<unknown>("options.chain", []);
  const extra = useMemo(() => extraColumns(stored), [stored]);
  const { expiries, chosen, chain } = useChainQueries(symbol, expiry);
  const list = expiries.data?.data;
  const c = chain.data?.data;
  const multiplier = c?.rows[0]?.multiplier;
  const chosenEntry = list?.find((e) => e.expiry === chosen);
  const chosenLabel = chosenEntry ? `${chosenEntry.expiry}（${chosenEntry.dte} 天）` : undefined;
  // A new expiry redraws a 300-row table and three charts: the select closes
  // at once and that work follows as an interruptible render, the charts after
  // the table.
  const tableChain = useDeferredValue(chain.data);
  const chartChain = useDeferredValue(tableChain?.data);
  const pick = (v: string) => startTransition(() => setExpiry(v));

  if (list && list.length === 0) return <EmptyState title={NO_OPTIONS} />;
  return (
    <div className="flex flex-col gap-3 p-4" data-testid="option-chain-view">
      {!(c ? c.rows.length === 0 : chain.isError || expiries.isError) && <AnalysisCharts chain={chartChain} expiry={chartChain?.expiry ?? chosen} underlying={symbol} />}
      <SectionCard
        title="期权链"
        meta={chain.data?.meta ?? expiries.data?.meta}
        actions={
          <div className="flex items-center gap-2 text-xs">
            <span className="text-fg-muted">到期日</span>
            <Select value={chosen ?? ""} onValueChange={pick}>
              <SelectTrigger size="sm" aria-label="到期日" className="min-w-[11.5rem] text-xs">
                {/* Written out with the list, so the trigger holds its text from the first frame the list is known. */}
                <SelectValue placeholder="选择">{chosenLabel}</SelectValue>
              </SelectTrigger>
              <SelectContent>
                {(list ?? []).map((e) => (
                  <SelectItem key={e.expiry} value={e.expiry}>
                    {e.expiry}（{e.dte} 天）
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
            <Segmented
              ariaLabel="方向"
              value={side}
              options={[
                { value: "C", label: "认购" },
                { value: "P", label: "认沽" },
                { value: "both", label: "全部" },
              ]}
              onChange={setSide}
            />
            {/* Held open before the chain arrives, so the controls beside it stay put. */}
            <span className="min-w-[5.5rem] text-fg-muted">{multiplier ? `每张 ${multiplier} 股` : ""}</span>
            <ColumnSettings extra={extra} onChange={setStored} />
          </div>
        }
      >
        {expiries.isError && !list ? (
          <QueryView query={expiries} render={() => null} />
        ) : (
          <QueryView
            query={chain}
            skeleton={<Skeleton className="h-[560px] w-full" />}
            isEmpty={(d) => d.data.rows.length === 0}
            empty={<EmptyState title={NO_OPTIONS} />}
            render={({ data, meta }) => (
              <>
                <KeptTables chain={tableChain?.data ?? data} side={side} extra={extra} />
                <div className="flex items-center gap-3 pt-2 text-xs">
                  {data.iv30 !== null && <span>IV30 {pct1(data.iv30)}</span>}
                  <FreshnessBadge meta={meta} compact />
                </div>
              </>
            )}
          />
        )}
      </SectionCard>
      <IvHistoryCard underlying={symbol} />
      <RiskNotice kind="options" />
      {market === "us" && (
        <div>
          <PoolButton symbol={symbol} />
        </div>
      )}
    </div>
  );
}
