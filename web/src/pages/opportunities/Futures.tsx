// Domestic futures: the overview of varieties, the price–open-interest
// quadrant, a variety's term structure or basis, and the preset spreads.

import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { ScatterChart } from "echarts/charts";
import { memo, useMemo, useState } from "react";
import { useAiPageContext } from "@/ai/context";
import { apiGet } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { useMarketPhase } from "@/api/queries";
import { changeClass, DASH, fmtInt, fmtNumber, fmtPct, fmtPrice, fmtVolume, label, type Tokens } from "@/format";
import type { components } from "@/lib/api-types";
import { cn } from "@/lib/utils";
import { SymbolLink } from "@/widgets/symbol";
import { datedOnce, unitTicks, unitTip, ChartFrame, echarts, type OptionBuilder } from "@/widgets/charts";
import { DataTable, type Column } from "@/widgets/DataTable";
import { Segmented } from "@/widgets/inputs";
import { InfoTip, QueryView, RiskNotice, SectionCard } from "@/widgets/status";
import { Skeleton } from "@/widgets/ui/misc";
import { Tip } from "@/widgets/ui/popover";
import { basisPercentile, curveMonths, curveValue, specLine } from "./futuresLogic";

echarts.use([ScatterChart]);

type S = components["schemas"];
type FutRow = S["FutRow"];
type QuadrantRow = S["QuadrantRow"];
type Variety = S["Variety"];
type FutCurve = S["FutCurve"];
type BasisDay = S["BasisDay"];
type SpreadDef = S["SpreadDef"];
type SpreadSeries = S["SpreadSeries"];

const SECTORS = ["all", "black", "nonferrous", "precious", "energy_chem", "agri", "new_energy", "index", "bond"] as const;
type Sector = (typeof SECTORS)[number];
const READING: Record<string, string> = {
  long_build: "多头增仓",
  short_build: "空头增仓",
  short_cover: "空头离场",
  long_exit: "多头离场",
};
const CAVEAT = "持仓变化是多空双方同时变化的结果，这只是常见的经验解读，不能确定是哪一方主动。";
const BASIS_HELP =
  "基差 = 现货价 − 期货价。基差为正表示期货低于现货（期货贴水），为负表示期货高于现货（期货升水）。现货价来自数据源汇总的市场报价，不同地区、品级会有差异。";

const get =
  <T,>(path: string, query?: Record<string, string | number | undefined>) =>
  ({ signal }: { signal: AbortSignal }) =>
    apiGet<T>(path, query, signal);

/** 15 s and a 30 s refetch while domestic futures trade, else five minutes. */
function useLive() {
  const open = useMarketPhase("cf") === "open";
  return open ? { staleTime: 15_000, refetchInterval: 30_000 } : { staleTime: 300_000, refetchInterval: false as const };
}

/**
 * A change in percent whose sign sits in a slot of its own: a refreshed row
 * going from 0.00% to +1.00% keeps its digits where they were instead of
 * moving them by the width of the sign.
 */
function SignedChange({ value }: { value: number | null | undefined }) {
  const text = fmtPct(value);
  const signed = text.startsWith("+") || text.startsWith("-");
  return (
    <span className={cn("num", changeClass(value))}>
      <span className="inline-block w-[0.6em] text-right">{signed ? text[0] : ""}</span>
      {signed ? text.slice(1) : text}
    </span>
  );
}

function quadrantTip(q: string | null | undefined): string {
  if (!q) return "变化不明显或缺少上一交易日数据";
  return `${label("oiQuadrant", q)}：常见解读为${READING[q] ?? q}。${CAVEAT}`;
}

function useOverview(sector: Sector) {
  const live = useLive();
  return useQuery({
    queryKey: queryKeys.futures.overview(sector),
    queryFn: get<FutRow[]>("/futures/overview", { sector: sector === "all" ? undefined : sector }),
    placeholderData: keepPreviousData,
    ...live,
  });
}

function Overview({ q, selected, onSelect }: { q: ReturnType<typeof useOverview>; selected: string | null; onSelect: (v: string) => void }) {
  const columns = useMemo<Column<FutRow>[]>(
    () => [
      { id: "name", header: "品种", value: (r) => r.name, cell: (r) => <span>{r.name} <span className="text-fg-subtle">{r.variety}</span></span>, shows: (r) => [r.name, r.variety], width: 130 },
      {
        id: "main",
        header: "主力",
        cell: (r) =>
          r.main_symbol ? (
            <span onClick={(e) => e.stopPropagation()}>
              <SymbolLink symbol={r.main_symbol} name={r.main_symbol.split(":")[1]} tab="chart" />
            </span>
          ) : (
            DASH
          ),
        shows: (r) => [r.main_symbol],
        width: 80,
      },
      { id: "price", header: "价格", value: (r) => r.price, cell: (r) => fmtPrice(r.price), shows: (r) => [r.price], align: "right", width: 90 },
      { id: "chg", header: "涨跌幅", value: (r) => r.change_pct, cell: (r) => <SignedChange value={r.change_pct} />, shows: (r) => [r.change_pct], align: "right", width: 80 },
      { id: "vol", header: "成交量", value: (r) => r.volume, cell: (r) => fmtVolume(r.volume, "cf"), shows: (r) => [r.volume], align: "right", width: 90 },
      { id: "oi", header: "持仓量", value: (r) => r.oi, cell: (r) => fmtVolume(r.oi, "cf"), shows: (r) => [r.oi], align: "right", width: 90 },
      {
        id: "oichg",
        header: "持仓变化",
        value: (r) => r.oi_change,
        cell: (r) =>
          r.oi_change === null ? (
            DASH
          ) : (
            <span>
              {(r.oi_change > 0 ? "+" : "") + fmtInt(r.oi_change)} <span className="text-fg-muted">{fmtPct(r.oi_change_pct)}</span>
            </span>
          ),
        shows: (r) => [r.oi_change, r.oi_change_pct],
        align: "right",
        width: 130,
      },
      {
        id: "quad",
        header: "四象限",
        value: (r) => r.quadrant,
        cell: (r) => (
          <Tip text={quadrantTip(r.quadrant)}>
            <span>{r.quadrant ? label("oiQuadrant", r.quadrant) : DASH}</span>
          </Tip>
        ),
        shows: (r) => [r.quadrant],
        width: 90,
      },
      { id: "structure", header: "结构", value: (r) => r.structure, cell: (r) => label("termStructure", r.structure), shows: (r) => [r.structure], width: 120 },
      {
        id: "basis",
        header: (
          <span className="inline-flex items-center gap-1">
            基差率 <InfoTip text={BASIS_HELP} />
          </span>
        ),
        value: (r) => r.basis_pct,
        cell: (r) => fmtPct(r.basis_pct),
        shows: (r) => [r.basis_pct],
        align: "right",
        width: 90,
      },
    ],
    [],
  );
  return (
    <SectionCard title="品种总览" meta={q.data?.meta}>
      <QueryView
        query={q}
        skeleton={<Skeleton className="h-[420px] w-full" />}
        render={({ data }) => (
          <DataTable
            columns={columns}
            rows={data}
            rowKey={(r) => r.variety}
            maxHeight={420}
            onRowClick={(r) => onSelect(r.variety)}
            rowClassName={(r) => (r.variety === selected ? "bg-bg-active" : undefined)}
          />
        )}
      />
      <div className="pt-2 text-xs text-fg-subtle">价格、涨跌幅、成交量是实时数据；持仓、四象限、结构、基差是最近一个收盘日的数据。</div>
    </SectionCard>
  );
}

function quadrantOption(points: QuadrantRow[], selected: string | null): OptionBuilder {
  return (t: Tokens) => {
    const pts = points.filter((p) => p.price_change_pct !== null && p.oi_change_pct !== null);
    const corner = (text: string, at: Record<string, number>) => ({ type: "text", ...at, style: { text, fill: t.fgSubtle, fontSize: 11 } });
    return {
      grid: { left: 48, right: 16, top: 16, bottom: 36 },
      xAxis: { type: "value", name: "价格变化 %", nameLocation: "middle", nameGap: 24, axisLine: { onZero: true, lineStyle: { color: t.border } }, splitLine: { lineStyle: { color: t.grid } }, axisLabel: { color: t.axis } },
      yAxis: { type: "value", name: "持仓变化 %", axisLine: { onZero: true, lineStyle: { color: t.border } }, splitLine: { lineStyle: { color: t.grid } }, axisLabel: { color: t.axis } },
      graphic: [
        corner("价跌仓增", { left: 56, top: 20 }),
        corner("价涨仓增", { right: 24, top: 20 }),
        corner("价跌仓减", { left: 56, bottom: 44 }),
        corner("价涨仓减", { right: 24, bottom: 44 }),
      ],
      tooltip: {
        trigger: "item",
        formatter: (p: { data: { name: string; value: [number, number] } }) =>
          `${p.data.name}<br/>价格变化 ${fmtPct(p.data.value[0])}<br/>持仓变化 ${fmtPct(p.data.value[1])}`,
      },
      series: [
        {
          type: "scatter",
          data: pts.map((p) => {
            const colour = p.price_change_pct! > 0 ? t.up : p.price_change_pct! < 0 ? t.down : t.flat;
            const filled = p.oi_change_pct! >= 0;
            return {
              name: p.name,
              variety: p.variety,
              value: [p.price_change_pct, p.oi_change_pct],
              symbolSize: p.variety === selected ? 13 : 9,
              itemStyle: filled ? { color: colour } : { color: "transparent", borderColor: colour, borderWidth: 1.5 },
            };
          }),
        },
      ],
    };
  };
}

const Quadrant = memo(function Quadrant({ selected, onSelect }: { selected: string | null; onSelect: (v: string) => void }) {
  const live = useLive();
  const q = useQuery({ queryKey: queryKeys.futures.oiQuadrant(), queryFn: get<QuadrantRow[]>("/futures/oi-quadrant"), ...live });
  const points = q.data?.data;
  const option = useMemo(() => quadrantOption(points ?? [], selected), [points, selected]);
  const events = useMemo(
    () => ({ click: (p: unknown) => onSelect(String((p as { data?: { variety?: string } }).data?.variety ?? "")) }),
    [onSelect],
  );
  return (
    <SectionCard title="价格–持仓四象限" meta={q.data?.meta}>
      <QueryView query={q} skeleton={<Skeleton className="h-[320px] w-full" />} render={() => <ChartFrame height={320} option={option} events={events} />} />
      <div className="pt-2 text-xs text-fg-subtle">实心点为持仓增加，空心点为持仓减少。{CAVEAT}</div>
    </SectionCard>
  );
});

function curveOption(c: FutCurve): OptionBuilder {
  return (t: Tokens) => {
    const months = curveMonths([c.points, ...c.compare.map((x) => x.points)]);
    const line = (points: FutCurve["points"]) => months.map((m) => {
      const p = points.find((x) => x.month === m);
      return p ? curveValue(p) : null;
    });
    return {
      grid: { left: 56, right: 16, top: c.compare.length ? 28 : 12, bottom: 24 },
      legend: c.compare.length ? { top: 0, textStyle: { color: t.fgMuted, fontSize: 11 } } : undefined,
      tooltip: { trigger: "axis", ...unitTip("price") },
      xAxis: { type: "category", data: months, axisLabel: { color: t.axis }, axisLine: { lineStyle: { color: t.border } } },
      yAxis: { type: "value", scale: true, splitLine: { lineStyle: { color: t.grid } }, axisLabel: { color: t.axis, formatter: unitTicks("price") } },
      series: [
        { type: "line", name: "当前", data: line(c.points), connectNulls: true, symbolSize: 5, itemStyle: { color: t.brand }, lineStyle: { width: 1.8, color: t.brand } },
        ...c.compare.map((x, i) => {
          const colour = t.ind[(i + 1) % t.ind.length];
          return { type: "line", name: x.label, data: line(x.points), connectNulls: true, symbolSize: 3, itemStyle: { color: colour, opacity: 0.55 }, lineStyle: { width: 1, type: "dashed", color: colour, opacity: 0.55 } };
        }),
      ],
    };
  };
}

function Curve({ variety }: { variety: string }) {
  const q = useQuery({ queryKey: queryKeys.futures.curve(variety), queryFn: get<FutCurve>(`/futures/${encodeURIComponent(variety)}/curve`), staleTime: 60_000 });
  const c = q.data?.data;
  const option = useMemo(() => (c ? curveOption(c) : null), [c]);
  return (
    <QueryView
      query={q}
      skeleton={<Skeleton className="h-[240px] w-full" />}
      isEmpty={(d) => d.data.points.length === 0}
      render={({ data }) => (
        <div data-testid="fut-curve">
          <div className="flex gap-3 pb-1 text-xs">
            <span>结构：{label("termStructure", data.structure)}</span>
            <span className="text-fg-muted">近远月 {fmtPct(data.near_far_pct)}</span>
            <span className="text-fg-muted">{data.date}</span>
          </div>
          {option && <ChartFrame height={240} option={option} />}
          {data.compare.length === 0 && <div className="text-xs text-fg-muted">对比曲线需要本地积累 5 / 21 个交易日的数据后才会出现</div>}
          <div className="pt-1 text-xs text-fg-subtle">结构只比较最近和最远的活跃合约，季节性品种的中间月份可能不同。</div>
        </div>
      )}
    />
  );
}

export function basisOption(days: BasisDay[]): OptionBuilder {
  return (t: Tokens) => {
    const dates = days.map((d) => d.date);
    return datedOnce({
      axisPointer: { link: [{ xAxisIndex: "all" }] },
      tooltip: { trigger: "axis", ...unitTip("price") },
      legend: { top: 0, textStyle: { color: t.fgMuted, fontSize: 11 } },
      grid: [
        { left: 56, right: 16, top: 24, height: "44%" },
        { left: 56, right: 16, top: "64%", bottom: 24 },
      ],
      xAxis: [0, 1].map((i) => ({ type: "category", gridIndex: i, data: dates, axisLabel: { show: i === 1, color: t.axis }, axisLine: { lineStyle: { color: t.border } } })),
      yAxis: [
        { type: "value", gridIndex: 0, scale: true, splitLine: { lineStyle: { color: t.grid } }, axisLabel: { color: t.axis, formatter: unitTicks("price") } },
        { type: "value", gridIndex: 1, splitLine: { lineStyle: { color: t.grid } }, axisLabel: { color: t.axis, formatter: unitTicks("pct") } },
      ],
      series: [
        { type: "line", name: "现货价", data: days.map((d) => d.spot_price), showSymbol: false, itemStyle: { color: t.ind[0] } },
        { type: "line", name: "主力合约价", data: days.map((d) => d.dom_price), showSymbol: false, itemStyle: { color: t.ind[1] } },
        {
          type: "bar",
          name: "基差率",
          xAxisIndex: 1,
          yAxisIndex: 1,
          barMaxWidth: 6,
          tooltip: unitTip("pct"),
          data: days.map((d) => ({ value: d.dom_basis_pct, itemStyle: { color: (d.dom_basis_pct ?? 0) >= 0 ? t.up : t.down } })),
        },
      ],
    });
  };
}

function Basis({ variety }: { variety: string }) {
  const q = useQuery({
    queryKey: queryKeys.futures.basis(variety, 250),
    queryFn: get<BasisDay[]>(`/futures/${encodeURIComponent(variety)}/basis`, { days: 250 }),
    staleTime: 600_000,
  });
  const days = q.data?.data;
  const option = useMemo(() => basisOption(days ?? []), [days]);
  return (
    <QueryView
      query={q}
      skeleton={<Skeleton className="h-[300px] w-full" />}
      isEmpty={(d) => d.data.length === 0}
      render={({ data }) => {
        const values = data.map((d) => d.dom_basis_pct);
        if (values.every((v) => v === null)) return <div className="py-6 text-center text-xs text-fg-muted">现货与期货报价单位不一致，暂不显示基差</div>;
        const p = basisPercentile(values);
        const n = values.filter((v) => v !== null).length;
        return (
          <div data-testid="fut-basis">
            {p !== null && <div className="pb-1 text-xs">当前基差率处于过去 {n} 天的 {Math.round(p)}% 分位</div>}
            <ChartFrame height={300} option={option} />
            <div className="pt-1 text-xs text-fg-subtle">{BASIS_HELP}</div>
          </div>
        );
      }}
    />
  );
}

const VarietyPanel = memo(function VarietyPanel({ variety }: { variety: string }) {
  const [view, setView] = useState<"curve" | "basis">("curve");
  const list = useQuery({ queryKey: queryKeys.futures.varieties(), queryFn: get<Variety[]>("/futures/varieties"), staleTime: Infinity });
  const v = list.data?.data.find((x) => x.code === variety);
  const title = v ? (
    <span>
      {v.name}（{v.code}）· {label("exchange", v.exchange)} <span className="font-normal text-fg-muted">{specLine(v)}</span>
    </span>
  ) : (
    variety
  );
  return (
    <SectionCard
      title={title}
      actions={
        <Segmented
          ariaLabel="品种视图"
          value={view}
          options={[
            { value: "curve", label: "期限结构" },
            { value: "basis", label: "基差" },
          ]}
          onChange={setView}
        />
      }
    >
      {view === "curve" ? <Curve variety={variety} /> : <Basis variety={variety} />}
    </SectionCard>
  );
});

function spreadOption(s: SpreadSeries): OptionBuilder {
  return (t: Tokens) => {
    const bands =
      s.mean !== null && s.std !== null
        ? [
            [s.mean - 2 * s.std, s.mean + 2 * s.std, 0.06],
            [s.mean - s.std, s.mean + s.std, 0.1],
          ]
        : [];
    return {
      grid: { left: 56, right: 16, top: 12, bottom: 44 },
      tooltip: { trigger: "axis", ...unitTip("price") },
      dataZoom: [{ type: "inside" }, { type: "slider", height: 16, bottom: 4 }],
      xAxis: { type: "category", data: s.dates, axisLabel: { color: t.axis }, axisLine: { lineStyle: { color: t.border } } },
      yAxis: { type: "value", scale: true, splitLine: { lineStyle: { color: t.grid } }, axisLabel: { color: t.axis, formatter: unitTicks("price") } },
      series: [
        {
          type: "line",
          name: s.name,
          data: s.values,
          showSymbol: false,
          itemStyle: { color: t.ind[0] },
          markLine: s.mean !== null ? { symbol: "none", silent: true, label: { formatter: "均值" }, lineStyle: { type: "dashed", color: t.fgMuted }, data: [{ yAxis: s.mean }] } : undefined,
          markArea:
            bands.length > 0
              ? { silent: true, data: bands.map(([lo, hi, a]) => [{ yAxis: lo, itemStyle: { color: t.brand, opacity: a } }, { yAxis: hi }]) }
              : undefined,
        },
      ],
    };
  };
}

const Spreads = memo(function Spreads() {
  const defs = useQuery({ queryKey: queryKeys.futures.spreads(), queryFn: get<SpreadDef[]>("/futures/spreads"), staleTime: Infinity });
  const [chosen, setChosen] = useState<string | null>(null);
  const list = defs.data?.data ?? [];
  const id = chosen ?? list[0]?.id ?? null;
  const def = list.find((d) => d.id === id);
  const series = useQuery({
    queryKey: queryKeys.futures.spread(id ?? "", 500),
    queryFn: get<SpreadSeries>(`/futures/spreads/${encodeURIComponent(id ?? "")}`, { days: 500 }),
    enabled: id !== null,
    staleTime: 600_000,
  });
  const s = series.data?.data;
  const option = useMemo(() => (s ? spreadOption(s) : null), [s]);
  return (
    <SectionCard title="跨期 / 跨品种价差" meta={defs.data?.meta}>
      <QueryView
        query={defs}
        skeleton={<Skeleton className="h-[300px] w-full" />}
        isEmpty={(d) => d.data.length === 0}
        render={() => (
          <div className="flex gap-3">
            <ul className="w-48 shrink-0" aria-label="价差">
              {list.map((d) => (
                <li key={d.id}>
                  <button type="button" className={cn("w-full py-1 text-left text-xs", d.id === id && "text-brand")} onClick={() => setChosen(d.id)}>
                    <div>{d.name}</div>
                    <div className="text-fg-subtle">
                      {label("spreadKind", d.kind)} · {d.unit}
                    </div>
                  </button>
                </li>
              ))}
            </ul>
            <div className="min-w-0 flex-1" data-testid="fut-spread">
              <QueryView
                query={series}
                skeleton={<Skeleton className="h-[260px] w-full" />}
                render={({ data, meta }) => {
                  const n = data.values.filter((v) => v !== null).length;
                  return (
                    <>
                      <div className="pb-1 text-xs">
                        {data.name}（{def?.unit}）
                        {data.percentile_pct !== null && data.zscore !== null
                          ? ` 当前处于过去 ${n} 个交易日的 ${Math.round(data.percentile_pct)}% 分位（z = ${fmtNumber(data.zscore, 1)}）`
                          : ` ${meta?.note ?? ""}`}
                      </div>
                      {option && <ChartFrame height={260} option={option} />}
                      <div className="pt-1 text-xs text-fg-subtle">阴影为均值 ±1σ、±2σ 区间。{def?.description}</div>
                    </>
                  );
                }}
              />
            </div>
          </div>
        )}
      />
    </SectionCard>
  );
});

// A refreshed overview redraws the overview alone: the panels below hold
// their own queries and take only the chosen variety.
export default function FuturesView() {
  const [sector, setSector] = useState<Sector>("all");
  const [selected, setSelected] = useState<string | null>(null);
  const overview = useOverview(sector);
  const variety = selected ?? overview.data?.data[0]?.variety ?? null;
  useAiPageContext({ variety });
  return (
    <div className="flex flex-col gap-3 p-4" data-testid="opp-futures">
      <RiskNotice kind="futures" />
      <Segmented
        ariaLabel="板块"
        value={sector}
        options={SECTORS.map((s) => ({ value: s, label: s === "all" ? "全部" : label("futSector", s) }))}
        onChange={setSector}
      />
      <Overview q={overview} selected={variety} onSelect={setSelected} />
      <Quadrant selected={variety} onSelect={setSelected} />
      {variety && <VarietyPanel key={variety} variety={variety} />}
      <Spreads />
    </div>
  );
}
