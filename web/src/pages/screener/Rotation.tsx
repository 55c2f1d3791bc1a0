// 板块轮动（RRG）: each sector's tail of relative strength against its rate
// of change, both around 100, in four tinted quadrants. Hovering a series (in
// the list or on the chart) fades the others.

import { useMemo, useState } from "react";
import { ScatterChart } from "echarts/charts";
import { MarkAreaComponent } from "echarts/components";
import { fmtNumber, label, withAlpha, type Tokens } from "@/format";
import { cn } from "@/lib/utils";
import { ChartFrame, echarts, type OptionBuilder } from "@/widgets/charts";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, QueryView, SectionCard } from "@/widgets/status";
import { useRrg, type RrgQuery } from "./api";
import { rrgHalfRanges, tailMarker } from "./logic";
import type { RrgSeries } from "./records";

echarts.use([ScatterChart, MarkAreaComponent]);

const QUADRANT_TONE: Record<string, keyof Tokens> = { leading: "brand", weakening: "warn", lagging: "flat", improving: "info" };

function rrgOption(series: RrgSeries[], hl: string | null): OptionBuilder {
  const half = rrgHalfRanges(series);
  return (t) => {
    const x0 = 100 - half.x;
    const x1 = 100 + half.x;
    const y0 = 100 - half.y;
    const y1 = 100 + half.y;
    const colour = (q: string) => String(t[QUADRANT_TONE[q]] ?? t.fgMuted);
    const area = (q: string, a: [number, number], b: [number, number], pos: string) => [
      { xAxis: a[0], yAxis: a[1], itemStyle: { color: withAlpha(colour(q), 0.06) }, label: { show: true, position: pos, color: colour(q), formatter: label("rrgQuadrant", q) } },
      { xAxis: b[0], yAxis: b[1] },
    ];
    const axis = (name: string, min: number, max: number) => ({
      type: "value",
      name,
      min,
      max,
      nameLocation: "middle",
      nameGap: 28,
      axisLabel: { color: t.axis, formatter: (v: number) => v.toFixed(1) },
      splitLine: { show: false },
      axisLine: { lineStyle: { color: t.border } },
    });
    return {
      grid: { left: 56, right: 24, top: 16, bottom: 44 },
      xAxis: axis("相对强弱", x0, x1),
      yAxis: axis("变化速度", y0, y1),
      tooltip: {
        trigger: "item",
        formatter: (p: { seriesName: string; data: { value: [number, number]; date: string } }) =>
          `${p.seriesName}<br/>${p.data.date}<br/>相对强弱 ${fmtNumber(p.data.value[0], 2)} · 变化速度 ${fmtNumber(p.data.value[1], 2)}`,
      },
      series: [
        {
          type: "scatter",
          silent: true,
          data: [],
          markLine: { symbol: "none", silent: true, lineStyle: { color: t.fgSubtle, width: 1, type: "solid" }, label: { show: false }, data: [{ xAxis: 100 }, { yAxis: 100 }] },
          markArea: {
            silent: true,
            data: [
              area("leading", [100, y1], [x1, 100], "insideTopRight"),
              area("weakening", [100, 100], [x1, y0], "insideBottomRight"),
              area("lagging", [x0, 100], [100, y0], "insideBottomLeft"),
              area("improving", [x0, y1], [100, 100], "insideTopLeft"),
            ],
          },
        },
        ...series.map((s, i) => {
          const c = t.ind[i % t.ind.length];
          const faded = hl !== null && hl !== s.code;
          const n = s.tail.length;
          return {
            type: "line",
            name: s.name,
            id: s.code,
            data: s.tail.map((p) => ({ value: [p.rs_ratio, p.rs_momentum], date: p.date })),
            symbol: "circle",
            symbolSize: (_v: unknown, p: { dataIndex: number }) => tailMarker(p.dataIndex, n),
            lineStyle: { color: c, width: hl === s.code ? 2.5 : 1.2, opacity: faded ? 0.15 : 1 },
            itemStyle: { color: c, opacity: faded ? 0.15 : 1 },
            endLabel: { show: true, formatter: s.name, color: t.fg, fontSize: 11, opacity: faded ? 0.3 : 1 },
            emphasis: { disabled: true },
          };
        }),
      ],
    };
  };
}

export function RotationCard() {
  const [q, setQ] = useState<RrgQuery>({ taxonomy: "sw_l1", benchmark: "SH:000300", freq: "weekly", tail: 8 });
  const [hl, setHl] = useState<string | null>(null);
  const rrg = useRrg(q);
  const set = (p: Partial<RrgQuery>) => setQ((cur) => ({ ...cur, ...p }));
  const series = rrg.data?.data.series;
  const byName = useMemo(() => new Map((series ?? []).map((s) => [s.name, s.code])), [series]);
  const events = useMemo(
    () => ({
      mouseover: (p: unknown) => setHl(byName.get((p as { seriesName?: string }).seriesName ?? "") ?? null),
      mouseout: () => setHl(null),
    }),
    [byName],
  );
  return (
    <SectionCard
      title="板块轮动（RRG）"
      meta={rrg.data?.meta}
      actions={
        <div className="flex flex-wrap items-center gap-2">
          <Segmented
            size="xs"
            ariaLabel="分类"
            value={q.taxonomy}
            options={["sw_l1", "us_sector_etf"].map((v) => ({ value: v, label: label("taxonomy", v) }))}
            onChange={(v) => set({ taxonomy: v })}
          />
          {q.taxonomy === "sw_l1" && (
            <Segmented
              size="xs"
              ariaLabel="基准"
              value={q.benchmark}
              options={[
                { value: "SH:000300", label: "沪深300" },
                { value: "SH:000001", label: "上证指数" },
                { value: "SH:000905", label: "中证500" },
              ]}
              onChange={(v) => set({ benchmark: v })}
            />
          )}
          <Segmented
            size="xs"
            ariaLabel="频率"
            value={q.freq}
            options={[
              { value: "weekly", label: "周" },
              { value: "daily", label: "日" },
            ]}
            onChange={(v) => set({ freq: v })}
          />
          <Segmented size="xs" ariaLabel="尾迹" value={String(q.tail)} options={[4, 8, 12].map((n) => ({ value: String(n), label: `尾迹 ${n}` }))} onChange={(v) => set({ tail: Number(v) })} />
        </div>
      }
    >
      <QueryView
        query={rrg}
        isEmpty={(a) => a.data.series.length === 0}
        empty={<EmptyState />}
        render={(a) => (
          <div className="flex gap-3" data-testid="rrg">
            <div className="min-w-0 flex-1">
              <ChartFrame option={rrgOption(a.data.series, hl)} height={420} events={events} />
            </div>
            <ul className="w-40 shrink-0 space-y-0.5 overflow-y-auto text-xs" style={{ maxHeight: 420 }}>
              {a.data.series.map((s) => (
                <li key={s.code} onMouseEnter={() => setHl(s.code)} onMouseLeave={() => setHl(null)} className={cn("flex justify-between rounded-sm px-1 py-0.5 hover:bg-bg-hover", hl === s.code && "bg-bg-hover")}>
                  <span className="truncate">{s.name}</span>
                  <span className="text-fg-muted">{label("rrgQuadrant", s.quadrant)}</span>
                </li>
              ))}
            </ul>
          </div>
        )}
      />
      <p className="mt-2 text-xs text-fg-subtle">
        横轴是相对强弱（大于 100 表示比基准强），纵轴是相对强弱的变化速度（大于 100 表示在变强）。板块常按 改善 → 领先 → 减弱 → 落后 的顺序轮动，但这不是规律，只用来观察。
      </p>
    </SectionCard>
  );
}
