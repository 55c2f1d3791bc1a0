// The editor's result view (回测结果): the strategy's single runs, a running
// run followed through its job, a finished one as metric tiles, the equity
// and drawdown chart, the monthly heat map, the holdings of a day, the trades
// drawn on a candlestick chart, deletion and freezing into a version.

import { memo, useCallback, useDeferredValue, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { HeatmapChart } from "echarts/charts";
import { VisualMapComponent } from "echarts/components";
import { AiTaskButton } from "@/ai/controls";
import { isApiError } from "@/api/errors";
import { useCancelJob, useJob } from "@/api/queries";
import { KlineView } from "@/chart/KlineView";
import type { ChartApi } from "@/chart/controller";
import { changeClass, fmtNumber, fmtPct, fmtPrice, fmtSigned, label } from "@/format";
import { cn } from "@/lib/utils";
import { useWrite } from "@/lib/write";
import { useNavStore } from "@/stores/nav";
import { type OptionBuilder, ChartFrame, datedOnce, echarts, unitTicks, unitTip } from "@/widgets/charts";
import { confirmDialog } from "@/widgets/confirm";
import { type Column, DataTable } from "@/widgets/DataTable";
import { EmptyState, JobProgress, QueryView, RiskNotice, SectionCard } from "@/widgets/status";
import { NameCode } from "@/widgets/symbol";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";
import {
  type MonthRet,
  type Run,
  type Series,
  type Trade,
  deleteRun,
  fetchMarks,
  freezeRun,
  isActive,
  useHoldings,
  useMonthly,
  useRunList,
  useSeries,
  useShownRun,
  useTrades,
} from "./results";
import { CORE_METRICS, SIGNED_METRICS, failedLine, fmtStamp, formatMetric, monthlyHeight } from "./resultsLogic";

echarts.use([HeatmapChart, VisualMapComponent]);

export function runOptionLabel(r: { created_at: string; status: string; ann_ret_pct?: number | null }): string {
  let s = `${fmtStamp(r.created_at)} · ${label("jobStatus", r.status)}`;
  if (r.status === "succeeded") s += ` · 年化 ${fmtPct(r.ann_ret_pct ?? null, 1)}`;
  return s;
}

type RunOption = { id: string; created_at: string; status: string; ann_ret_pct?: number | null };

/**
 * The select's runs with the shown run as last read: the list is polled far
 * less often than the shown run, so its entry would still read 运行中 beside a
 * failure box. A shown run the list does not hold yet is added at the end.
 */
export function withShownRun(runs: RunOption[], shown: Run | undefined): RunOption[] {
  if (!shown) return runs;
  const ann = shown.metrics?.ann_ret_pct;
  const fresh = { id: shown.id, created_at: shown.created_at, status: shown.status, ann_ret_pct: typeof ann === "number" ? ann : null };
  if (!runs.some((x) => x.id === shown.id)) return [...runs, fresh];
  return runs.map((x) => (x.id === shown.id && x.status !== shown.status ? { ...x, status: shown.status, ann_ret_pct: x.ann_ret_pct ?? fresh.ann_ret_pct } : x));
}

/** The select of a strategy's runs of one kind. */
export function RunSelect({
  runs,
  value,
  onChange,
  placeholder = "选择一次回测",
}: {
  runs: Array<{ id: string; created_at: string; status: string; ann_ret_pct?: number | null }>;
  value: string | null;
  onChange: (id: string) => void;
  placeholder?: string;
}) {
  return (
    <select
      aria-label="选择一次回测"
      // As wide as its longest entry: a fixed width cut the end of "年化 +11.1%" in fonts wider than the browser's.
      className="h-7 w-auto min-w-72 max-w-full rounded border bg-bg px-2 text-xs"
      value={value ?? ""}
      onChange={(e) => onChange(e.target.value)}
    >
      {!value && <option value="">{placeholder}</option>}
      {runs.map((r) => (
        <option key={r.id} value={r.id}>
          {runOptionLabel(r)}
        </option>
      ))}
    </select>
  );
}

/** Progress and cancel of a queued or running run, at a fixed height. */
export function RunProgress({ run, title }: { run: Run; title: string }) {
  const cancel = useCancelJob();
  return (
    <div className="flex h-14 items-center gap-3" data-testid="run-progress">
      {run.job_id ? <JobProgress jobId={run.job_id} title={title} /> : <span className="text-xs text-fg-muted">排队中…</span>}
      {run.job_id && (
        <Button size="xs" variant="outline" disabled={cancel.isPending} onClick={() => cancel.mutate(run.job_id ?? "")}>
          取消
        </Button>
      )}
    </div>
  );
}

/** The danger box of a run that did not succeed. */
export function RunFailure({ run, cancelledText, failedText, onLine }: { run: Run; cancelledText: string; failedText: string; onLine?: (n: number) => void }) {
  const { data: job } = useJob(run.job_id);
  const error = job?.error || null;
  const line = failedLine(error);
  return (
    <div className="rounded border border-danger bg-danger/10 p-3 text-[13px] text-danger" data-testid="run-failed">
      {run.status === "cancelled" ? cancelledText : `${failedText}：${error || "原因未知"}`}
      {line !== null && onLine && (
        <Button size="xs" variant="outline" className="ml-3" onClick={() => onLine(line)}>
          到第 {line} 行
        </Button>
      )}
    </div>
  );
}

export function Warnings({ warnings }: { warnings: readonly string[] }) {
  if (!warnings.length) return null;
  return (
    <div className="rounded border border-warn bg-warn/10 p-2 text-xs text-warn" data-testid="run-warnings">
      {warnings.map((w, i) => (
        <div key={i}>⚠ {w}</div>
      ))}
    </div>
  );
}

function MetricTiles({ metrics }: { metrics: Record<string, unknown> }) {
  const [all, setAll] = useState(false);
  return (
    <div className="space-y-2">
      <div className="grid grid-cols-4 gap-2 2xl:grid-cols-8" data-testid="metric-tiles">
        {CORE_METRICS.map((k) => {
          const v = metrics[k];
          const signed = SIGNED_METRICS.has(k) && typeof v === "number";
          return (
            <div key={k} className="rounded border p-2" data-metric={k}>
              <div className="text-xs text-fg-muted">{label("btMetric", k)}</div>
              <div className={cn("num text-base font-semibold", signed && changeClass(v as number))}>{formatMetric(k, v)}</div>
            </div>
          );
        })}
      </div>
      <Button variant="ghost" size="xs" aria-expanded={all} onClick={() => setAll(!all)}>
        全部指标
      </Button>
      {all && (
        <div className="grid grid-cols-2 gap-x-8 text-xs" data-testid="all-metrics">
          {Object.entries(metrics).map(([k, v]) => (
            <div key={k} className="flex justify-between border-b py-0.5">
              <span className="text-fg-muted">{label("btMetric", k)}</span>
              <span className="num">{formatMetric(k, v)}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function equityOption(s: Series): OptionBuilder {
  return (t) => datedOnce({
    legend: { data: ["策略", "基准", "仓位"], selected: { 仓位: false }, top: 0, textStyle: { color: t.fgMuted } },
    tooltip: { trigger: "axis" },
    axisPointer: { link: [{ xAxisIndex: "all" }] },
    grid: [
      { left: 56, right: 48, top: 28, height: "52%" },
      { left: 56, right: 48, top: "66%", bottom: 44 },
    ],
    xAxis: [
      { type: "category", data: s.dates, gridIndex: 0, axisLabel: { show: false } },
      { type: "category", data: s.dates, gridIndex: 1 },
    ],
    yAxis: [
      { type: "value", gridIndex: 0, scale: true, axisLabel: { formatter: unitTicks("big") }, splitLine: { lineStyle: { color: t.border } } },
      { type: "value", gridIndex: 0, min: 0, max: 100, position: "right", axisLabel: { formatter: unitTicks("pct") }, splitLine: { show: false } },
      { type: "value", gridIndex: 1, max: 0, axisLabel: { formatter: unitTicks("pct") }, splitLine: { lineStyle: { color: t.border } } },
    ],
    dataZoom: [
      { type: "inside", xAxisIndex: [0, 1] },
      { type: "slider", xAxisIndex: [0, 1], height: 16, bottom: 4 },
    ],
    series: [
      // Thousands of days are drawn thinned to the pixels they fall on, so a
      // zoom step redraws within a frame; the benchmark is drawn whole to keep
      // its gaps exact.
      { name: "策略", type: "line", data: s.equity, tooltip: unitTip("big"), showSymbol: false, sampling: "lttb", lineStyle: { width: 1.5, color: t.brand }, itemStyle: { color: t.brand } },
      {
        name: "基准",
        type: "line",
        data: s.benchmark,
        tooltip: unitTip("big"),
        showSymbol: false,
        connectNulls: false,
        lineStyle: { width: 1, color: t.fgMuted },
        itemStyle: { color: t.fgMuted },
      },
      {
        name: "仓位",
        type: "line",
        yAxisIndex: 1,
        data: s.exposure_pct,
        tooltip: unitTip("pct"),
        showSymbol: false,
        sampling: "lttb",
        lineStyle: { width: 1, type: "dashed", color: t.warn },
        itemStyle: { color: t.warn },
      },
      {
        name: "回撤",
        type: "line",
        xAxisIndex: 1,
        yAxisIndex: 2,
        data: s.drawdown_pct,
        tooltip: unitTip("pct"),
        showSymbol: false,
        sampling: "lttb",
        lineStyle: { width: 1, color: t.down },
        itemStyle: { color: t.down },
        areaStyle: { color: t.down, opacity: 0.2 },
      },
    ],
  });
}

export function monthlyOption(rows: readonly MonthRet[]): OptionBuilder {
  const years = [...new Set(rows.map((r) => r.year))].sort((a, b) => a - b);
  const limit = Math.max(0.01, ...rows.map((r) => Math.abs(r.ret_pct ?? 0)));
  const months = Array.from({ length: 12 }, (_, i) => `${i + 1}月`);
  return (t) => ({
    tooltip: {
      formatter: (p: { data: [number, number, number | null] }) =>
        `${years[p.data[1]]} 年 ${p.data[0] + 1} 月：${p.data[2] === null ? "—" : fmtSigned(p.data[2], 2) + "%"}`,
    },
    grid: { left: 48, right: 8, top: 4, bottom: 24 },
    xAxis: { type: "category", data: months, position: "bottom" },
    yAxis: { type: "category", data: years.map(String), inverse: true },
    visualMap: { show: false, min: -limit, max: limit, dimension: 2, inRange: { color: [t.down, t.heatZero, t.up] } },
    series: [
      {
        type: "heatmap",
        data: rows.map((r) => [r.month - 1, years.indexOf(r.year), r.ret_pct]),
        label: { show: true, fontSize: 10, formatter: (p: { data: [number, number, number | null] }) => (p.data[2] === null ? "" : p.data[2].toFixed(1)) },
      },
    ],
  });
}

function Holdings({ runId, series }: { runId: string; series: Series }) {
  const first = series.dates[0] ?? "";
  const last = series.dates[series.dates.length - 1] ?? "";
  const [date, setDate] = useState(last);
  const q = useHoldings(runId, date || last, true);
  const cols: Column<NonNullable<typeof q.data>[number]>[] = [
    { id: "s", header: "股票", width: 160, cell: (r) => <NameCode symbol={r.symbol} name={r.name} withMarket /> },
    { id: "q", header: "股数", align: "right", value: (r) => r.qty, cell: (r) => fmtNumber(r.qty, 0) },
    { id: "p", header: "价格", align: "right", value: (r) => r.price, cell: (r) => fmtPrice(r.price) },
    { id: "v", header: "市值", align: "right", value: (r) => r.value, cell: (r) => fmtNumber(r.value, 0) },
    { id: "w", header: "权重", align: "right", value: (r) => r.weight_pct, cell: (r) => (r.weight_pct === null ? "—" : r.weight_pct.toFixed(1) + "%") },
  ];
  return (
    <SectionCard title="某日持仓">
      <Input
        type="date"
        aria-label="持仓日期"
        className="mb-2 h-7 w-40"
        min={first}
        max={last}
        value={date}
        onChange={(e) => setDate(e.target.value || last)}
      />
      <QueryView
        query={q}
        isEmpty={(d) => d.length === 0}
        empty={<EmptyState title="这一天空仓" />}
        render={(rows) => <DataTable tableId="bt-holdings" columns={cols} rows={rows} rowKey={(r) => r.symbol} maxHeight={260} />}
      />
    </SectionCard>
  );
}

function TradeChart({ runId, trade }: { runId: string; trade: Trade }) {
  const api = useRef<ChartApi | null>(null);
  // The symbol whose chart `api` drives: a click on another symbol's trade
  // renders before the old chart goes, and must not draw on it.
  const chartSymbol = useRef<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [drawn, setDrawn] = useState<string | null>(null);
  const draw = useCallback(async () => {
    const c = api.current;
    // Marks and scrolling need the bars: drawing waits until the chart holds
    // them (its first load calls back here).
    const holdsBars = () => api.current === c && chartSymbol.current === trade.symbol && c !== null && c.chart.getDataList().length > 0;
    if (!c || !holdsBars()) return;
    const entryTs = Date.parse(trade.entry_date + "T00:00:00Z");
    try {
      const marks = await fetchMarks(runId, trade.symbol);
      // The chart may have been replaced or emptied while the marks were on
      // their way; its next load draws them.
      if (!holdsBars()) return;
      c.chart.removeOverlay({ groupId: "bt-marks" });
      for (const m of marks) {
        const entry = m.side === "entry";
        c.chart.createOverlay({
          name: "qxMarker",
          groupId: "bt-marks",
          lock: true,
          points: [{ timestamp: m.timestamp, value: m.price }],
          extendData: { role: entry ? "signal_bull" : "signal_bear", text: entry ? "入" : "出", data: { position: entry ? "below" : "above" } },
          onMouseEnter: () => {
            setNote(`${entry ? "入场" : "离场"} · ${m.reason ?? ""}\n价格 ${fmtPrice(m.price)} · 数量 ${fmtNumber(m.qty, 0)}`);
            return false;
          },
          onMouseLeave: () => {
            setNote(null);
            return false;
          },
        });
      }
      const entries = marks.filter((m) => m.side === "entry");
      const near = entries.reduce<number | null>((b, m) => (b === null || Math.abs(m.timestamp - entryTs) < Math.abs(b - entryTs) ? m.timestamp : b), null);
      c.scrollTo(near ?? entryTs);
      setDrawn(`${trade.id}:${marks.length}`);
    } catch (e) {
      // A backend refusal reads in its own words; anything else is ours, and
      // its details are for the console, not for the user.
      console.error("drawing the trade's marks failed", e);
      toast.error(isApiError(e) ? e.message : "买卖点标注没有画出来，请再点一次这笔交易");
      if (holdsBars()) c.scrollTo(entryTs);
    }
  }, [runId, trade]);
  const drawRef = useRef(draw);
  drawRef.current = draw;
  // Another trade of the same symbol redraws on the chart that is already there.
  useMemo(() => {
    if (api.current && chartSymbol.current === trade.symbol) void drawRef.current();
  }, [trade.id]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <SectionCard title={`K 线标注 · ${trade.name ?? trade.symbol}`}>
      <div className="relative h-[420px]" data-testid="bt-chart" data-symbol={trade.symbol} data-marks={drawn?.startsWith(`${trade.id}:`) ? drawn : undefined}>
        <KlineView
          key={trade.symbol}
          chartKey="bt-chart"
          symbol={trade.symbol}
          period="1d"
          adjust="qfq"
          chartType="candle_solid"
          mainIndicators={[]}
          subIndicators={[]}
          drawings={false}
          live={false}
          className="h-full"
          onReady={(a) => {
            api.current = a;
            chartSymbol.current = a ? trade.symbol : null;
          }}
          onMeta={() => void drawRef.current()}
        />
        {note && <div className="pointer-events-none absolute left-3 top-3 whitespace-pre rounded bg-bg-elevated p-1 text-xs shadow">{note}</div>}
      </div>
    </SectionCard>
  );
}

function Trades({ runId }: { runId: string }) {
  const [symbol, setSymbol] = useState<string | null>(null);
  const [chosen, setChosen] = useState<Trade | null>(null);
  const [names, setNames] = useState<Map<string, string>>(new Map());
  const q = useTrades(runId, symbol, true);
  const rows = useMemo(() => q.data?.pages.flatMap((p) => p.items) ?? [], [q.data]);
  useMemo(() => {
    let grew = false;
    const next = new Map(names);
    for (const t of rows)
      if (!next.has(t.symbol)) {
        next.set(t.symbol, t.name ?? t.symbol);
        grew = true;
      }
    if (grew) setNames(next);
  }, [rows]); // eslint-disable-line react-hooks/exhaustive-deps
  const cols: Column<Trade>[] = [
    { id: "s", header: "股票", width: 110, value: (r) => r.symbol, cell: (r) => r.name ?? r.symbol },
    { id: "ed", header: "入场日期", width: 90, value: (r) => r.entry_date },
    { id: "ep", header: "入场价", width: 70, align: "right", value: (r) => r.entry_price, cell: (r) => fmtPrice(r.entry_price) },
    { id: "xd", header: "离场日期", width: 90, value: (r) => r.exit_date, cell: (r) => r.exit_date ?? <span className="text-fg-muted">持有中</span> },
    { id: "xp", header: "离场价", width: 70, align: "right", value: (r) => r.exit_price, cell: (r) => fmtPrice(r.exit_price) },
    { id: "q", header: "股数", width: 70, align: "right", value: (r) => r.qty, cell: (r) => fmtNumber(r.qty, 0) },
    { id: "pnl", header: "盈亏", width: 90, align: "right", value: (r) => r.pnl, cell: (r) => <span className={changeClass(r.pnl)}>{fmtSigned(r.pnl)}</span> },
    { id: "ret", header: "收益率", width: 70, align: "right", value: (r) => r.ret_pct, cell: (r) => <span className={changeClass(r.ret_pct)}>{r.ret_pct === null ? "—" : fmtSigned(r.ret_pct) + "%"}</span> },
    { id: "hd", header: "持有天数", width: 70, align: "right", value: (r) => r.holding_days, cell: (r) => fmtNumber(r.holding_days, 0) },
    { id: "f", header: "费用", width: 70, align: "right", value: (r) => r.fees, cell: (r) => fmtNumber(r.fees) },
    { id: "er", header: "入场理由", width: 200, cell: (r) => <span className="text-xs">{r.entry_reason}</span> },
    { id: "xr", header: "离场理由", width: 140, cell: (r) => <span className="text-xs">{r.exit_reason}</span> },
  ];
  return (
    <>
      <SectionCard title="交易明细">
        <select
          aria-label="按股票筛选"
          className="mb-2 h-7 rounded border bg-bg px-2 text-xs"
          value={symbol ?? ""}
          onChange={(e) => {
            setSymbol(e.target.value || null);
            setChosen(null);
          }}
        >
          <option value="">全部股票</option>
          {[...names].map(([s, n]) => (
            <option key={s} value={s}>
              {n}
            </option>
          ))}
        </select>
        <QueryView
          query={q}
          isEmpty={(d) => d.pages.every((p) => p.items.length === 0)}
          empty={<EmptyState title="这次回测没有交易" />}
          render={() => (
            <>
              <DataTable
                tableId="bt-trades"
                columns={cols}
                rows={rows}
                rowKey={(r) => String(r.id)}
                maxHeight={360}
                onRowClick={setChosen}
                rowClassName={(r) => (chosen?.id === r.id ? "bg-brand/10" : undefined)}
              />
              {q.hasNextPage && (
                <Button variant="outline" size="xs" className="mt-2" disabled={q.isFetchingNextPage} onClick={() => void q.fetchNextPage()}>
                  加载更多
                </Button>
              )}
              <div className="mt-1 text-xs text-fg-muted">点一行在下方 K 线上查看入场 / 离场位置</div>
            </>
          )}
        />
      </SectionCard>
      {chosen && <TradeChart runId={runId} trade={chosen} />}
    </>
  );
}

const Finished = memo(function Finished({ run }: { run: Run }) {
  const series = useSeries(run.id, true);
  const monthly = useMonthly(run.id, true);
  // A new builder redraws the whole chart: one per answer.
  const equity = useMemo(() => (series.data ? equityOption(series.data) : null), [series.data]);
  const heat = useMemo(() => (monthly.data ? monthlyOption(monthly.data) : null), [monthly.data]);
  // The heat map is drawn after the equity chart has been painted: the view's
  // main chart shows without waiting for the second chart's drawing.
  const [equityPainted, setEquityPainted] = useState(false);
  const onEquityDrawn = useCallback(() => setEquityPainted(true), []);
  const holdHeat = !equityPainted && !!series.data;
  return (
    <div className="space-y-3">
      <Warnings warnings={run.warnings ?? []} />
      <MetricTiles metrics={run.metrics ?? {}} />
      <SectionCard title="净值（策略 vs 基准）与回撤">
        <QueryView query={series} render={() => equity && <ChartFrame height={360} option={equity} onDrawn={onEquityDrawn} />} />
      </SectionCard>
      <div className="grid grid-cols-2 gap-3">
        <SectionCard title="月度收益">
          <QueryView
            query={monthly}
            isEmpty={(m) => m.length === 0}
            empty={<EmptyState title="不足一个月" />}
            render={(m) => heat && <ChartFrame height={monthlyHeight(new Set(m.map((r) => r.year)).size)} option={heat} defer={holdHeat} />}
          />
        </SectionCard>
        <QueryView query={series} render={(s) => <Holdings runId={run.id} series={s} />} />
      </div>
      <Trades runId={run.id} />
    </div>
  );
});

function FreezeDialog({ run, open, onOpenChange }: { run: Run; open: boolean; onOpenChange: (o: boolean) => void }) {
  const [note, setNote] = useState("");
  const navigate = useNavStore((s) => s.navigate);
  const send = useWrite(async () => {
    if (run.strategy_id === null) return;
    try {
      const v = await freezeRun(run.strategy_id, run.id, note.trim() || null);
      onOpenChange(false);
      setNote("");
      toast.success(`已定版为 v${v.version}`, {
        action: { label: "查看", onClick: () => navigate({ tab: "strategy", sub: "versions", params: { versionId: String(v.id) } }) },
      });
    } catch (e) {
      toast.error(e instanceof Error ? e.message : String(e));
    }
  });
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>定版</DialogTitle>
        </DialogHeader>
        <p className="text-[13px]">把当前策略和这次回测的设置存成一个不可修改的版本。之后修改策略不影响已定版的快照。</p>
        <label className="text-xs">
          备注（可选）
          <Input
            maxLength={200}
            value={note}
            onChange={(e) => setNote(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void send();
            }}
          />
        </label>
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            取消
          </Button>
          <Button disabled={send.pending} onClick={() => void send()}>
            定版
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function ResultsView({ strategyId, onLine }: { strategyId: string; onLine: (line: number) => void }) {
  const navigate = useNavStore((s) => s.navigate);
  const routeRun = useNavStore((s) => s.route.params?.runId ?? null);
  const list = useRunList(strategyId, "single");
  const runs = list.data ?? [];
  const runId = routeRun ?? runs[0]?.id ?? null;
  // The select answers at once; the chosen run's charts and heat map follow in
  // an interruptible render.
  const shownId = useDeferredValue(runId);
  const run = useShownRun(shownId);
  const [freezeOpen, setFreezeOpen] = useState(false);
  const go = (id: string | null) =>
    navigate({ tab: "strategy", sub: `s:${strategyId}`, params: id ? { view: "results", runId: id } : { view: "results" } }, { replace: true });
  const remove = useWrite(
    async (id: string) => {
      const ok = await confirmDialog({ title: "删除这次回测？", description: "结果数据会一起删除，不能恢复", confirmText: "删除", danger: true });
      if (ok && (await deleteRun(id))) go(null);
    },
    (id) => id,
  );

  if (list.isPending && !routeRun) return null;
  if (!runId)
    return (
      <div className="space-y-3 p-3">
        <RiskNotice kind="backtest" />
        <EmptyState title="还没有回测" description="在编辑视图右侧设置好回测参数，点“回测 ▸”" />
      </div>
    );
  const r = run.data;
  const succeeded = r?.status === "succeeded";
  return (
    <div className="space-y-3 p-3" data-testid="results-view" data-run={shownId ?? ""} data-status={r?.status ?? ""}>
      <div className="flex items-center gap-2">
        <span className="text-xs font-semibold">回测</span>
        <RunSelect runs={withShownRun(runs, r)} value={runId} onChange={go} />
        <Button variant="ghost" size="xs" className="text-danger" onClick={() => void remove(runId)}>
          删除
        </Button>
        <div className="flex-1" />
        <AiTaskButton
          runKey="sidebar"
          target="sidebar"
          task="backtest_review"
          params={{ run_id: runId }}
          label="AI 解读"
          size="xs"
          disabled={!succeeded}
        />
        <Button size="xs" disabled={!succeeded || r?.kind !== "single"} onClick={() => setFreezeOpen(true)}>
          定版…
        </Button>
      </div>
      <RiskNotice kind="backtest" />
      <QueryView
        query={run}
        render={(x) =>
          isActive(x.status) ? (
            <RunProgress run={x} title="回测" />
          ) : x.status === "succeeded" ? (
            <Finished run={x} />
          ) : (
            <RunFailure run={x} cancelledText="回测已取消" failedText="回测失败" onLine={onLine} />
          )
        }
      />
      {r && <FreezeDialog run={r} open={freezeOpen} onOpenChange={setFreezeOpen} />}
    </div>
  );
}
