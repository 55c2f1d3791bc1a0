// The overview sub-tab: the chart, the 52-week range, the summary blocks, the
// valuation history (A-share stocks), the valuation side card and the one-line
// verdict the overview already carries.

import { type ReactNode, useEffect, useState } from "react";
import { toast } from "sonner";
import { useQueryClient } from "@tanstack/react-query";
import type { Unwrapped } from "@/api/client";
import { invalidateKeys } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import { useAiConfig } from "@/ai/config";
import { captureSelection } from "@/ai/context";
import { AiTaskButton } from "@/ai/controls";
import { openConversation } from "@/ai/sidebar";
import { getThread, useThread } from "@/ai/threads";
import { Skeleton } from "@/widgets/ui/misc";
import { SparklesIcon } from "lucide-react";
import { KlineView } from "@/chart/KlineView";
import { effectiveAdjust } from "@/chart/capabilities";
import { RatingChip } from "@/widgets/rating";
import { DASH, fmtAxisBig, fmtCompact, fmtDateTime, fmtNumber, fmtPrice } from "@/format";
import { useNavStore } from "@/stores/nav";
import { usePersisted } from "@/stores/storage";
import { ChartFrame, LineChart, type HLine } from "@/widgets/charts";
import { Segmented } from "@/widgets/inputs";
import { SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { useSummary, useValuationHistory } from "./api";
import { StockQueryView } from "./common";
import { useTokens } from "@/stores/theme";
import { fmtSummary, isCnStock, peText, rankClass, summaryTone, valuationLine } from "./logic";
import type { StockOverview, SummaryBlock } from "./records";

const PERIODS = [
  { value: "1d", label: "日" },
  { value: "1w", label: "周" },
  { value: "1M", label: "月" },
] as const;

function Range52({ overview, precision }: { overview: StockOverview; precision: number }) {
  const r = overview.range_52w;
  const pos = typeof r?.position_pct === "number" ? Math.min(100, Math.max(0, r.position_pct)) : null;
  return (
    <SectionCard title="52 周区间">
      <div className="flex items-center gap-3 text-xs">
        <span className="num">{fmtPrice(r?.low, precision)}</span>
        <div className="relative h-1.5 flex-1 rounded-full bg-bg-hover">
          {pos !== null && <div className="absolute -top-1 h-3.5 w-1 rounded-full bg-brand" style={{ left: `calc(${pos}% - 2px)` }} />}
        </div>
        <span className="num">{fmtPrice(r?.high, precision)}</span>
        <span className="text-fg-muted">位置 {pos === null ? DASH : `${Math.round(pos)}%`}</span>
      </div>
      <div className="mt-1 flex justify-between text-xs text-fg-muted">
        <span>{r?.low_date ?? DASH} 最低</span>
        <span>{r?.high_date ?? DASH} 最高</span>
      </div>
    </SectionCard>
  );
}

function SeriesChart({ block }: { block: SummaryBlock }) {
  const points = block.series ?? [];
  const signed = !!block.series_fmt?.endsWith("_signed");
  const axis = (v: unknown) => fmtAxisBig(v);
  return (
    <div>
      <div className="mt-2 text-xs text-fg-muted">{block.series_label}</div>
      <ChartFrame
        height={110}
        option={(t) => ({
          grid: { left: 48, right: 8, top: 8, bottom: 20 },
          // The figures read as the block's own items do.
          tooltip: { trigger: "axis", valueFormatter: (v: unknown) => fmtSummary(v, block.series_fmt) },
          xAxis: { type: "category", data: points.map((p) => p.date), axisLabel: { color: t.axis } },
          yAxis: { type: "value", scale: !signed, axisLabel: { color: t.axis, formatter: axis }, splitLine: { lineStyle: { color: t.grid } } },
          series: [
            signed
              ? {
                  type: "bar",
                  data: points.map((p) => ({ value: p.value, itemStyle: { color: (p.value ?? 0) >= 0 ? t.up : t.down } })),
                }
              : { type: "line", showSymbol: false, data: points.map((p) => p.value), lineStyle: { color: t.brand }, itemStyle: { color: t.brand } },
          ],
        })}
      />
    </div>
  );
}

function BlockText({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  const long = text.length > 140;
  return (
    <div className="mt-2 text-xs">
      <p className={long && !open ? "line-clamp-3" : undefined}>{text}</p>
      {long && (
        <button type="button" className="text-brand hover:underline" onClick={() => setOpen((v) => !v)}>
          {open ? "收起" : "展开"}
        </button>
      )}
    </div>
  );
}

export function SummaryBlockView({ block, precision }: { block: SummaryBlock; precision: number }) {
  return (
    <SectionCard title={block.title}>
      {block.items.length === 0 ? (
        <div className="text-xs text-fg-muted">{block.note || "暂无数据"}</div>
      ) : (
        <>
          <dl className="grid grid-cols-2 gap-x-6 gap-y-1 text-xs">
            {block.items.map((it, i) => (
              <div key={i} className="flex justify-between gap-2" title={it.hint ?? undefined}>
                <dt className="text-fg-muted">{it.label}</dt>
                <dd className={`num ${summaryTone(it.value, it.fmt)}`}>{fmtSummary(it.value, it.fmt, precision)}</dd>
              </div>
            ))}
          </dl>
          {(block.series?.length ?? 0) > 1 && <SeriesChart block={block} />}
          {block.text && <BlockText text={block.text} />}
          {block.note && <div className="mt-2 text-xs text-fg-muted">{block.note}</div>}
        </>
      )}
    </SectionCard>
  );
}

function Summary({ symbol, precision }: { symbol: string; precision: number }) {
  const q = useSummary(symbol);
  return (
    <StockQueryView
      route="summary"
      query={q}
      render={(d) => (
        <div className="space-y-3" data-testid="stock-summary">
          {d.blocks.map((b) => (
            <SummaryBlockView key={b.key} block={b} precision={precision} />
          ))}
        </div>
      )}
    />
  );
}

const METRICS = [
  { value: "pe_ttm", label: "PE TTM" },
  { value: "pb", label: "PB" },
  { value: "ps_ttm", label: "PS TTM" },
] as const;
const YEARS = [
  { value: "3", label: "3年" },
  { value: "5", label: "5年" },
  { value: "10", label: "10年" },
] as const;
const BANDS = ["p10", "p25", "p50", "p75", "p90"] as const;

function Valuation({ symbol }: { symbol: string }) {
  const [choice, setChoice] = usePersisted("stock.valuation", { metric: "pe_ttm", years: 5 });
  const q = useValuationHistory(symbol, choice.metric, choice.years, true);
  const tokens = useTokens();
  return (
    <SectionCard
      title="估值历史"
      meta={q.data?.meta}
      actions={
        <>
          <Segmented ariaLabel="估值指标" size="xs" value={choice.metric} options={METRICS} onChange={(metric) => setChoice({ ...choice, metric })} />
          <Segmented ariaLabel="年数" size="xs" value={String(choice.years)} options={YEARS} onChange={(y) => setChoice({ ...choice, years: Number(y) })} />
        </>
      }
    >
      <StockQueryView
        route="valuation-history"
        query={q}
        isEmpty={(d) => d.values.every((v) => v === null)}
        render={(d) => {
          const hLines: HLine[] = [];
          for (const k of BANDS) {
            const v = d.bands[k];
            if (typeof v === "number") hLines.push({ value: v, label: `${k.slice(1)}%`, colour: k === "p50" ? tokens.fgMuted : tokens.fgSubtle });
          }
          return (
            <div>
              <div className="text-xs">
                当前 <span className="num">{d.metric === "pe_ttm" ? peText(d.current) : fmtNumber(d.current)}</span>
                {typeof d.current_rank_pct === "number" && (
                  <span className={rankClass(d.current_rank_pct)}>　分位 {Math.round(d.current_rank_pct)}%</span>
                )}
              </div>
              <LineChart categories={d.dates} series={[{ name: METRICS.find((m) => m.value === d.metric)?.label ?? d.metric, values: valuationLine(d.metric, d.values) }]} hLines={hLines} height={200} lastDot />
              <div className="text-xs text-fg-muted">分位 = 当前值在所选年份里的位置（0% 最低，100% 最高）。亏损期间市盈率为负，图上断开。</div>
            </div>
          );
        }}
      />
    </SectionCard>
  );
}

function SideCard({ overview, symbol }: { overview: StockOverview; symbol: string }) {
  const v = overview.valuation ?? {};
  const sec = overview.security;
  const rank = (r: number | null | undefined) =>
    typeof r === "number" ? <span className={rankClass(r)}>近 {v.rank_years ?? DASH} 年分位 {Math.round(r)}%</span> : null;
  const row = (name: string, value: string, extra?: ReactNode) => (
    <div className="flex justify-between gap-2 text-xs">
      <span className="text-fg-muted">{name}</span>
      <span className="num text-right">
        {value} {extra}
      </span>
    </div>
  );
  const shares = (n: number | null | undefined) => (typeof n === "number" ? fmtCompact(n) + "股" : DASH);
  return (
    <SectionCard title="估值与规模">
      <div className="space-y-1">
        {row("市盈率 TTM", peText(v.pe_ttm), rank(v.pe_ttm_rank_pct))}
        {row("市盈率 静态", peText(v.pe_static))}
        {row("市盈率 动态", peText(v.pe_dynamic))}
        {row("市净率", fmtNumber(v.pb), rank(v.pb_rank_pct))}
        {row("市销率 TTM", fmtNumber(v.ps_ttm), rank(v.ps_ttm_rank_pct))}
        {row("总市值", fmtCompact(overview.quote?.total_mv))}
        {row("总股本", shares(sec.total_shares))}
        {row("流通股本", shares(sec.float_shares))}
        {row("行业", overview.industry || DASH)}
        <div className="text-xs">
          <span className="text-fg-muted">概念</span>
          <div className="mt-1 flex flex-wrap gap-1">
            {(overview.concepts ?? []).slice(0, 12).map((c) => (
              <span key={c} className="rounded-sm bg-bg-hover px-1 text-[11px]">
                {c}
              </span>
            ))}
          </div>
        </div>
        <div className="pt-1">
          <RatingChip symbol={symbol} period="1d" prefix="综合信号（日线）" />
        </div>
      </div>
    </SectionCard>
  );
}

// Symbols whose verdict conversation was deleted: "追问" is hidden for them until the app reloads.
const noFollowUp = new Set<string>();

function Verdict({ overview }: { overview: StockOverview }) {
  const symbol = overview.security.symbol;
  const runKey = `stock_oneliner:${symbol}`;
  const thread = useThread(runKey);
  const qc = useQueryClient();
  const { data: config } = useAiConfig();
  const [, rerender] = useState(0);
  const { result, resultConsumed, consumeResult } = thread;
  // A verdict just received goes into the cached overview at once; the overview is then fetched again.
  useEffect(() => {
    if (result?.kind !== "oneliner" || resultConsumed) return;
    const got = consumeResult();
    if (!got) return;
    const key = queryKeys.stock.overview(symbol);
    qc.setQueryData<Unwrapped<StockOverview>>(key, (old) => (old ? { ...old, data: { ...old.data, ai_oneliner: got.data as StockOverview["ai_oneliner"] } } : old));
    invalidateKeys([key], qc);
  }, [result, resultConsumed, consumeResult, qc, symbol]);
  const followUp = async () => {
    await thread.start("stock_oneliner", { symbol });
    const id = getThread(runKey).conversationId;
    if (id) return openConversation(id);
    toast.error("原对话已删除，无法追问");
    noFollowUp.add(symbol);
    rerender((n) => n + 1);
  };
  const v = overview.ai_oneliner;
  const modelLabel = v ? (config?.models.find((m) => m.model === v.model)?.label ?? v.model ?? DASH) : DASH;
  return (
    <div className="flex items-start gap-2 rounded-lg border bg-bg-elevated px-3 py-2 text-xs" data-testid="ai-oneliner">
      <SparklesIcon className="mt-0.5 size-4 shrink-0 text-brand" />
      {thread.running ? (
        <div className="flex flex-1 items-center gap-2">
          <Skeleton className="h-4 flex-1" />
          <Button variant="outline" size="sm" onClick={() => void thread.abort()}>
            停止
          </Button>
        </div>
      ) : v ? (
        <div className="space-y-1">
          <div className="text-[13px]">{v.text}</div>
          <div className="text-fg-muted">
            AI 生成，仅供参考 · {modelLabel} · {fmtDateTime(v.generated_at)}
          </div>
          <div className="flex gap-2">
            {noFollowUp.has(symbol) ? null : (
              <Button variant="outline" size="sm" onMouseDown={captureSelection} onClick={() => void followUp()}>
                追问
              </Button>
            )}
            <AiTaskButton runKey={runKey} task="stock_oneliner" params={{ symbol, refresh: true }} label="重新生成" />
          </div>
        </div>
      ) : (
        <AiTaskButton runKey={runKey} task="stock_oneliner" params={{ symbol }} label="生成 AI 一句话" />
      )}
    </div>
  );
}

export function OverviewView({ overview }: { overview: StockOverview }) {
  const sec = overview.security;
  const symbol = sec.symbol;
  const precision = sec.price_precision ?? 2;
  const [period, setPeriod] = usePersisted<string>("stock.overview.period", "1d");
  const shownPeriod = PERIODS.some((p) => p.value === period) ? period : "1d";
  const adjust = effectiveAdjust(sec.market, shownPeriod, "qfq");
  const stockLike = sec.type === "stock" || sec.type === "etf";
  return (
    <div className="space-y-3 p-3">
      {stockLike && <Verdict overview={overview} />}
      <div className="flex gap-3">
        <div className="min-w-0 flex-1 space-y-3">
          <SectionCard title="走势" actions={<Segmented ariaLabel="周期" size="xs" value={shownPeriod} options={PERIODS} onChange={setPeriod} />}>
            <div className="h-[440px]">
              <KlineView
                chartKey="stock-overview"
                symbol={symbol}
                period={shownPeriod}
                adjust={adjust}
                chartType="candle_solid"
                mainIndicators={["MA(5,10,20,60)"]}
                subIndicators={["VOL"]}
                live
                onDoubleClick={() => useNavStore.getState().openSymbol(symbol, "chart")}
              />
            </div>
          </SectionCard>
          <Range52 overview={overview} precision={precision} />
          <Summary symbol={symbol} precision={precision} />
          {isCnStock(sec) && <Valuation symbol={symbol} />}
        </div>
        <div className="w-[320px] shrink-0">
          <SideCard overview={overview} symbol={symbol} />
        </div>
      </div>
    </div>
  );
}

