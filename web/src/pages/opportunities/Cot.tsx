// The Commitments of Traders positions of the tracked markets: per market the
// net positions of speculators and hedgers over the total open interest, and
// the COT index box.

import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { apiGet } from "@/api/client";
import { queryKeys } from "@/api/keys";
import type { Tokens } from "@/format";
import type { components } from "@/lib/api-types";
import { cn } from "@/lib/utils";
import { datedOnce, unitTicks, unitTip, ChartFrame, type OptionBuilder } from "@/widgets/charts";
import { Segmented } from "@/widgets/inputs";
import { QueryView, RiskNotice, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Skeleton } from "@/widgets/ui/misc";
import { cotExtreme, COT_RANGES, type CotWeeks } from "./futuresLogic";

type CotSeries = components["schemas"]["CotSeries"];

const EXPLAIN =
  "非商业持仓通常被视为投机资金，商业持仓通常是生产商和贸易商的套保。COT 指数表示当前非商业净多在过去 3 年中的位置（0 = 最低，100 = 最高）。数据每周发布一次，反映的是本周二的持仓。" +
  "COT 指数固定按最近 156 周计算，与所选时间范围无关。";

function useCot(weeks: CotWeeks) {
  return useQuery({
    queryKey: queryKeys.futures.cot(weeks),
    queryFn: ({ signal }) => apiGet<CotSeries[]>("/futures/cot", { weeks }, signal),
    staleTime: 3_600_000,
    placeholderData: keepPreviousData,
  });
}

export function cotOption(s: CotSeries): OptionBuilder {
  return (t: Tokens) => datedOnce({
    axisPointer: { link: [{ xAxisIndex: "all" }] },
    tooltip: { trigger: "axis", ...unitTip("count") },
    legend: { top: 0, textStyle: { color: t.fgMuted, fontSize: 11 } },
    grid: [
      { left: 56, right: 12, top: 24, height: "44%" },
      { left: 56, right: 12, top: "62%", bottom: 20 },
    ],
    xAxis: [0, 1].map((i) => ({
      type: "category",
      gridIndex: i,
      data: s.dates,
      axisLabel: { show: i === 1, color: t.axis },
      axisLine: { lineStyle: { color: t.border } },
    })),
    yAxis: [0, 1].map((i) => ({
      type: "value",
      gridIndex: i,
      splitLine: { lineStyle: { color: t.grid } },
      axisLabel: { color: t.axis, formatter: unitTicks("count") },
    })),
    series: [
      { type: "line", name: "非商业净多", data: s.nc_net, showSymbol: false, itemStyle: { color: t.ind[0] }, lineStyle: { width: 1.5 } },
      { type: "line", name: "商业净多", data: s.comm_net, showSymbol: false, itemStyle: { color: t.ind[1] }, lineStyle: { width: 1.5 } },
      { type: "bar", name: "总持仓", data: s.oi, xAxisIndex: 1, yAxisIndex: 1, itemStyle: { color: t.flat }, barMaxWidth: 8 },
    ],
  });
}

function MarketCard({ s }: { s: CotSeries }) {
  const idx = s.cot_index_pct ?? null;
  const last = s.dates.length ? s.dates[s.dates.length - 1] : "—";
  const option = useMemo(() => cotOption(s), [s]);
  return (
    <div className="rounded-md border p-3" data-testid="cot-market">
      <div className="flex items-center justify-between gap-2 pb-2">
        <div>
          <div className="text-[13px] font-medium">{s.name}</div>
          <div className="text-xs text-fg-muted">最新报告 {last}</div>
        </div>
        <div
          className={cn("w-24 rounded border px-2 py-1 text-center", cotExtreme(idx) && "border-warn bg-bg-sunken text-warn")}
          data-testid="cot-index"
          data-extreme={cotExtreme(idx) ? "true" : "false"}
        >
          <div className="text-xs text-fg-muted">COT 指数</div>
          <div className="num text-base">{idx === null ? "—" : Math.round(idx)}</div>
        </div>
      </div>
      <ChartFrame height={240} option={option} />
    </div>
  );
}

export default function CotView() {
  const [weeks, setWeeks] = useState<CotWeeks>(156);
  const [explain, setExplain] = useState(true);
  const q = useCot(weeks);
  return (
    <div className="flex flex-col gap-3 p-4" data-testid="opp-cot">
      <RiskNotice kind="futures" />
      <div className="flex items-center gap-2">
        <Segmented
          ariaLabel="时间范围"
          value={String(weeks) as `${CotWeeks}`}
          options={COT_RANGES.map((r) => ({ value: String(r.weeks) as `${CotWeeks}`, label: r.label }))}
          onChange={(v) => setWeeks(Number(v) as CotWeeks)}
        />
        <Button size="sm" variant="ghost" onClick={() => setExplain(!explain)}>
          {explain ? "收起说明" : "展开说明"}
        </Button>
      </div>
      {explain && <p className="text-xs text-fg-muted">{EXPLAIN}</p>}
      <SectionCard title="CFTC 持仓" meta={q.data?.meta}>
        <QueryView
          query={q}
          skeleton={<Skeleton className="h-[300px] w-full" />}
          isEmpty={(d) => d.data.length === 0}
          empty={<div className="py-6 text-center text-xs text-fg-muted">还没有配置要跟踪的 CFTC 合约</div>}
          render={({ data }) => (
            <div className="grid gap-3" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(420px, 1fr))" }}>
              {data.map((s) => (
                <MarketCard key={s.market_code} s={s} />
              ))}
            </div>
          )}
        />
      </SectionCard>
    </div>
  );
}
