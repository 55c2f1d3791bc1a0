// The chips sub-tab: the A-share chip distribution with its frame player, and
// for every security the volume profile. Both draw one combined chart: daily
// candles on the left and price bins on the right over one price axis.

import { useEffect, useMemo, useRef, useState } from "react";
import { CustomChart } from "echarts/charts";
import { useBars, toChartBars, type ChartBar } from "@/chart/bars";
import { DASH, fmtCompact, fmtNumber, fmtPrice, fmtRatio, label, mixColour, withAlpha, type Tokens } from "@/format";
import { effectiveAdjust } from "@/chart/capabilities";
import { usePersisted } from "@/stores/storage";
import { ChartFrame, LineChart, echarts } from "@/widgets/charts";
import { Segmented } from "@/widgets/inputs";
import { InfoTip, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Input } from "@/widgets/ui/input";
import { Skeleton, Slider } from "@/widgets/ui/misc";
import { useChipFrames, useChips, useVolumeProfile } from "./api";
import { StockQueryView } from "./common";
import { useTokens } from "@/stores/theme";
import { BINS_SHAPE, BinHover, LIT, binRects, liftedFill, type Box } from "./binPaths";
import { CANDLES_SHAPE, CandleHover, LIT_CANDLE, candleLayout, candleSign, candleTip } from "./candlePaths";
import { alignPairs, chipBands, dayOf, priceRange } from "./logic";
import type { ChipBin, CostRange, VolumeProfile } from "./records";

echarts.use([CustomChart]);

interface Seg {
  low: number;
  high: number;
  from: number;
  to: number;
  colour: string;
  tip: string;
}

interface RefLine {
  value: number;
  name: string;
  colour: string;
  dashed?: boolean;
  width?: number;
}

interface Combined {
  bars: ChartBar[];
  segs: Seg[];
  lines: RefLine[];
  band?: { low: number; high: number; name: string; colour: string; text: string } | null;
  overlays?: Array<{ name: string; values: Array<number | null>; colour: string; dashed?: boolean }>;
  marked?: string | null;
}

type Band = NonNullable<Combined["band"]>;
interface CustomParams {
  dataIndex: number;
  coordSys: Box;
}

/** The series id of the bins, their band and their lines: pointer events over it are the bins'. */
const BINS = "bins";
/** The series ids of the rising and the falling candles. */
const CANDLES = { [1]: "candles-up", [-1]: "candles-down" } as const;
const isCandles = (id: unknown) => id === CANDLES[1] || id === CANDLES[-1];

/** What the pointer is over: kept between the chart's drawing, its pointer look-ups, its tooltip and its clicks. */
interface Hovers {
  bins: BinHover;
  candles: CandleHover;
}

/**
 * One direction's candles as the first of its bars' one element group: a
 * path of them all and the candle drawn hovered in its place.
 */
function candlesItem(layout: ReturnType<typeof candleLayout>, sign: 1 | -1, colour: string, hover: CandleHover) {
  const run = layout.runs[sign > 0 ? 0 : 1];
  const style = { fill: colour, stroke: colour, lineWidth: 1, strokeNoScale: true };
  // A redraw keeps the hovered candle hovered, as the series' own elements did.
  const k = hover.bar >= 0 ? run.bars.indexOf(hover.bar) : -1;
  const lit = k >= 0 ? run.ends.slice(k * 16, (k + 1) * 16) : [];
  return {
    type: "group",
    emphasisDisabled: true,
    children: [
      { type: CANDLES_SHAPE, emphasisDisabled: true, shape: { ends: run.ends, bars: run.bars, simple: layout.simple, skip: k, hover }, style },
      { type: CANDLES_SHAPE, name: LIT_CANDLE, silent: true, z2: 1, shape: { ends: lit, bars: [], simple: layout.simple, skip: -1, hover: null }, style: { ...style, lineWidth: 2 } },
    ],
  };
}

/** A price line across the bins' grid with its name above its left end, over the bins and their light. */
function lineItems(l: RefLine, box: Box, y: number) {
  return [
    {
      type: "line",
      silent: true,
      z2: 2,
      shape: { x1: box.x, y1: y, x2: box.x + box.width, y2: y },
      style: { stroke: l.colour, lineWidth: l.width ?? 1, lineDash: l.dashed ? [4, 4] : null },
    },
    { type: "text", silent: true, z2: 2, x: box.x + 5, y: y - 5, style: { text: l.name, fill: l.colour, fontSize: 10, align: "left", verticalAlign: "bottom" } },
  ];
}

/** The cost band across the bins' grid with its name above its middle, under the bins. */
function bandItems(b: Band, box: Box, top: number, bottom: number) {
  return [
    { type: "rect", silent: true, shape: { x: box.x, y: top, width: box.width, height: bottom - top }, style: { fill: b.colour } },
    { type: "text", silent: true, x: box.x + box.width / 2, y: top - 5, style: { text: b.name, fill: b.text, fontSize: 11, align: "center", verticalAlign: "bottom" } },
  ];
}

/**
 * Everything in the bins' grid as the first bin's one element group: the
 * band, a path per bin colour, the light for the bin under the pointer and
 * the price lines. The other bins draw nothing of their own; the pointer's
 * bin is looked up in the paths (see binPaths).
 */
function binsItem(c: Combined, maxLen: number, range: [number, number], box: Box, hover: BinHover) {
  const y = (v: number) => ((v - range[0]) / (range[1] - range[0])) * -box.height + box.y + box.height;
  const children: object[] = [];
  if (c.band) children.push(...bandItems(c.band, box, y(c.band.high), y(c.band.low)));
  // A redraw keeps the lit bin lit, as the bins' own elements did.
  let lit = { shape: { x: 0, y: 0, width: 0, height: 0 }, style: {} };
  for (const run of binRects(c.segs, box, maxLen, range)) {
    const k = hover.seg >= 0 ? run.segs.indexOf(hover.seg) : -1;
    if (k >= 0) {
      const [x, y, width, height] = run.rects.slice(4 * k, 4 * k + 4);
      lit = { shape: { x, y, width, height }, style: { fill: liftedFill(run.colour) } };
    }
    children.push({ type: BINS_SHAPE, emphasisDisabled: true, shape: { rects: run.rects, segs: run.segs, skip: k, hover }, style: { fill: run.colour } });
  }
  children.push({ type: "rect", name: LIT, silent: true, z2: 1, ...lit });
  for (const l of c.lines) children.push(...lineItems(l, box, y(l.value)));
  return { type: "group", emphasisDisabled: true, children };
}

/** The combined chart's option: candles (left grid) and bins (right grid) over one price range. */
function combinedOption(t: Tokens, c: Combined, hover: Hovers) {
  const dates = c.bars.map((b) => dayOf(b.timestamp));
  const range = priceRange([...c.bars.flatMap((b) => [b.low, b.high]), ...c.segs.flatMap((s) => [s.low, s.high])]) ?? [0, 1];
  const maxLen = Math.max(0, ...c.segs.map((s) => s.to)) || 1;
  const markedIndex = c.marked ? dates.indexOf(c.marked) : -1;
  // Both directions' candles from one layout per grid size.
  let laid: { key: string; layout: ReturnType<typeof candleLayout> } | null = null;
  const candlesIn = (box: Box) => {
    const key = `${box.x},${box.y},${box.width},${box.height}`;
    if (laid?.key !== key) laid = { key, layout: candleLayout(c.bars, box, range) };
    return laid.layout;
  };
  return {
    animation: false,
    grid: [
      { left: 8, right: "34%", top: 12, bottom: 24 },
      { left: "67%", right: 56, top: 12, bottom: 24 },
    ],
    tooltip: { trigger: "item" },
    xAxis: [
      { type: "category", gridIndex: 0, data: dates, axisLabel: { color: t.axis } },
      { type: "value", gridIndex: 1, min: 0, max: maxLen, axisLabel: { show: false }, splitLine: { show: false } },
    ],
    yAxis: [
      { type: "value", gridIndex: 0, min: range[0], max: range[1], axisLabel: { show: false }, splitLine: { lineStyle: { color: t.grid } } },
      {
        type: "value",
        gridIndex: 1,
        min: range[0],
        max: range[1],
        position: "right",
        axisLabel: { color: t.axis, formatter: (v: number) => fmtPrice(v) },
        splitLine: { show: false },
      },
    ],
    series: [
      ...([1, -1] as const).map((sign) => {
        const colour = sign > 0 ? t.up : t.down;
        return {
          type: "custom",
          id: CANDLES[sign],
          xAxisIndex: 0,
          yAxisIndex: 0,
          // The series' colour is the tooltip's border, as a candle's own was.
          itemStyle: { color: colour },
          // Its bars by index: the drawing reads the bars themselves.
          data: c.bars.flatMap((_, i) => (candleSign(c.bars, i) === sign ? [i] : [])),
          tooltip: {
            formatter: () => {
              const i = hover.candles.bar;
              return c.bars[i] ? candleTip(dates[i], c.bars[i], colour) : "";
            },
          },
          renderItem: (params: CustomParams) => {
            if (params.dataIndex !== 0) return null;
            return candlesItem(candlesIn(params.coordSys), sign, colour, hover.candles);
          },
          markLine:
            sign > 0 && markedIndex >= 0
              ? { symbol: "none", silent: true, data: [{ xAxis: markedIndex }], lineStyle: { color: t.fgMuted, type: "dashed" }, label: { show: false } }
              : undefined,
        };
      }),
      ...(c.overlays ?? []).map((o) => ({
        type: "line",
        name: o.name,
        xAxisIndex: 0,
        yAxisIndex: 0,
        data: o.values,
        showSymbol: false,
        connectNulls: false,
        lineStyle: { color: o.colour, width: 1.2, type: o.dashed ? "dashed" : "solid" },
        tooltip: { show: false },
      })),
      {
        type: "custom",
        id: BINS,
        xAxisIndex: 1,
        yAxisIndex: 1,
        // The segments by index (the drawing reads them); without bins, one
        // empty item still draws the band and the lines.
        data: c.segs.length ? c.segs.map((_, i) => i) : [0],
        tooltip: { formatter: () => c.segs[hover.bins.seg]?.tip ?? "" },
        renderItem: (params: CustomParams) => {
          if (params.dataIndex !== 0) return null;
          return binsItem(c, maxLen, range, params.coordSys, hover.bins);
        },
      },
    ],
  };
}

function CombinedChart({ data, onCandle }: { data: (t: Tokens) => Combined; onCandle?: (index: number) => void }) {
  const hover = useMemo<Hovers>(() => ({ bins: new BinHover(), candles: new CandleHover() }), []);
  const events = useMemo(() => {
    type Params = { seriesId?: string; event?: { target?: unknown } };
    return {
      mouseout: (p: unknown) => {
        const e = p as Params;
        if (e.seriesId === BINS) hover.bins.out(e.event?.target);
        else if (isCandles(e.seriesId)) hover.candles.out(e.event?.target);
      },
      globalout: () => {
        hover.bins.leave();
        hover.candles.leave();
      },
      // The candle was looked up under the pointer before the click came.
      click: (p: unknown) => {
        if (onCandle && isCandles((p as Params).seriesId) && hover.candles.bar >= 0) onCandle(hover.candles.bar);
      },
    };
  }, [onCandle, hover]);
  const box = useRef<HTMLDivElement>(null);
  const tokens = useTokens();
  useEffect(() => {
    const el = box.current as
      | (HTMLDivElement & { qxChart?: () => echarts.ECharts | undefined; qxCandleCentre?: (i: number) => { x: number; y: number; date: string } | null })
      | null;
    if (!el) return;
    // The chart, and where a candle's body is on the page, for checks and
    // timings that click or redraw it.
    el.qxChart = () => {
      const host = el.querySelector<HTMLElement>("[_echarts_instance_]");
      return host ? echarts.getInstanceByDom(host) : undefined;
    };
    el.qxCandleCentre = (i) => {
      const host = el.querySelector<HTMLElement>("[_echarts_instance_]");
      const chart = el.qxChart?.();
      const bar = data(tokens).bars[i];
      if (!host || !chart || !bar) return null;
      const [x, y] = chart.convertToPixel({ xAxisIndex: 0, yAxisIndex: 0 }, [i, (bar.open + bar.close) / 2]) as number[];
      const r = host.getBoundingClientRect();
      return { x: r.left + x, y: r.top + y, date: dayOf(bar.timestamp) };
    };
  }, [data, tokens]);
  return (
    <div ref={box} data-testid="combined-chart">
      <ChartFrame height={360} option={(t) => combinedOption(t, data(t), hover)} events={events} />
    </div>
  );
}

const alpha = withAlpha;

function chipSegs(t: Tokens, bins: readonly ChipBin[], price: number | null): Seg[] {
  return chipBands(bins).map((b) => ({
    low: b.low,
    high: b.high,
    from: 0,
    to: b.ratio,
    colour: alpha(price !== null && b.price <= price ? t.up : t.down, 0.7),
    tip: `价格 ${fmtPrice(b.price)} · 占比 ${fmtRatio(b.ratio, 2)}`,
  }));
}

function costLine(name: string, r: CostRange | null | undefined) {
  return (
    <span>
      {name} <span className="num">{fmtPrice(r?.low)}–{fmtPrice(r?.high)}</span>　集中度 <span className="num">{fmtNumber(r?.concentration_pct, 1)}%</span>
    </span>
  );
}

const LOOKBACKS = [
  { value: "120", label: "回看 120 日" },
  { value: "250", label: "回看 250 日" },
  { value: "500", label: "回看 500 日" },
] as const;

function ChipPanel({ symbol, bars }: { symbol: string; bars: ChartBar[] | null }) {
  const [lookback, setLookback] = usePersisted<number>("stock.chips.lookback", 250);
  const chips = useChips(symbol, lookback, true);
  const frames = useChipFrames(symbol, true);
  const list = frames.data?.data ?? [];
  const [chosen, setChosen] = useState<number | null>(null);
  const [playing, setPlaying] = useState(false);
  const last = list.length - 1;
  const index = chosen ?? last;

  // The timer exists only while playing.
  useEffect(() => {
    if (!playing) return;
    const timer = setInterval(() => {
      setChosen((cur) => {
        const next = (cur ?? last) + 1;
        if (next >= last) {
          setPlaying(false);
          return last;
        }
        return next;
      });
    }, 800);
    return () => clearInterval(timer);
  }, [playing, last]);

  const play = () => {
    if (playing) return setPlaying(false);
    if (index >= last) setChosen(0);
    setPlaying(true);
  };

  return (
    <SectionCard
      title="筹码分布"
      meta={chips.data?.meta}
      actions={<Segmented ariaLabel="回看" size="xs" value={String(lookback)} options={LOOKBACKS} onChange={(v) => setLookback(Number(v))} />}
    >
      <StockQueryView
        route="chips"
        query={chips}
        render={(d) => {
          const historic = list.length > 1 && index < last ? list[index] : null;
          return (
            <div className="space-y-2 text-xs">
              {list.length > 1 && (
                <div className="flex items-center gap-2" data-testid="chip-player">
                  <span>帧</span>
                  <Slider
                    className="w-48"
                    aria-label="筹码帧"
                    min={0}
                    max={last}
                    step={1}
                    value={[index]}
                    onValueChange={(v) => {
                      setPlaying(false);
                      setChosen(v[0]);
                    }}
                  />
                  <span className="num">{list[index]?.date}</span>
                  <Button variant="outline" size="sm" onClick={play}>
                    {playing ? "暂停" : "播放"}
                  </Button>
                  {historic && <span className="text-fg-muted">（历史帧只显示分布形状）</span>}
                </div>
              )}
              {bars ? (
                <CombinedChart
                  data={(t) => {
                    const price = historic ? historic.price : d.price;
                    const lines: RefLine[] = [];
                    if (price !== null) lines.push({ value: price, name: `现价 ${fmtPrice(price)}`, colour: t.fg });
                    if (!historic && typeof d.avg_cost === "number")
                      lines.push({ value: d.avg_cost, name: `平均成本 ${fmtPrice(d.avg_cost)}`, colour: t.brand, dashed: true });
                    const c90 = d.cost90;
                    return {
                      bars,
                      segs: chipSegs(t, historic ? historic.bins : d.bins, price),
                      lines,
                      band:
                        !historic && c90 && c90.low !== null && c90.high !== null
                          ? { low: c90.low, high: c90.high, name: "90% 成本区间", colour: alpha(t.brand, 0.08), text: t.brand }
                          : null,
                      marked: historic?.date ?? null,
                    };
                  }}
                />
              ) : (
                <Skeleton className="h-[360px] w-full" />
              )}
              <div className="text-fg-muted">
                ── 现价{!historic && "　- - 平均成本　▒ 90% 成本区间"}
              </div>
              <div>
                获利比例 <span className="num">{fmtRatio(d.profit_ratio, 1)}</span>　平均成本 <span className="num">{fmtPrice(d.avg_cost)}</span>
              </div>
              <div>{costLine("90% 成本", d.cost90)}</div>
              <div>{costLine("70% 成本", d.cost70)}</div>
              <div>
                形态 {label("chipShape", d.shape)}：{d.shape_text ?? DASH}
              </div>
              <div>
                主要筹码峰{" "}
                {d.peaks?.length ? d.peaks.map((p) => `${fmtPrice(p.price)}（${fmtRatio(p.ratio)}）`).join(" · ") : DASH}
              </div>
              {d.em_compare ? (
                <table className="w-full">
                  <caption className="text-left">与东方财富对照（{d.em_compare.date}）</caption>
                  <thead className="text-left text-fg-muted">
                    <tr>
                      <th />
                      <th className="font-normal">获利比例</th>
                      <th className="font-normal">平均成本</th>
                      <th className="font-normal">90% 成本区间</th>
                      <th className="font-normal">90% 集中度</th>
                    </tr>
                  </thead>
                  <tbody className="num">
                    <tr>
                      <td>本地估算</td>
                      <td>{fmtRatio(d.profit_ratio, 1)}</td>
                      <td>{fmtPrice(d.avg_cost)}</td>
                      <td>
                        {fmtPrice(d.cost90?.low)}–{fmtPrice(d.cost90?.high)}
                      </td>
                      <td>{fmtNumber(d.cost90?.concentration_pct, 1)}%</td>
                    </tr>
                    <tr>
                      <td>东方财富</td>
                      <td>{fmtRatio(d.em_compare.profit_ratio, 1)}</td>
                      <td>{fmtPrice(d.em_compare.avg_cost)}</td>
                      <td>
                        {fmtPrice(d.em_compare.cost90_low)}–{fmtPrice(d.em_compare.cost90_high)}
                      </td>
                      <td>{typeof d.em_compare.conc90_pct === "number" ? `${fmtNumber(d.em_compare.conc90_pct, 1)}%` : DASH}</td>
                    </tr>
                  </tbody>
                </table>
              ) : (
                <div className="text-fg-muted">东方财富对照数据暂不可用</div>
              )}
              {(d.history?.length ?? 0) > 1 && (
                <LineChart
                  height={180}
                  categories={(d.history ?? []).map((h) => h.date)}
                  yAxes={[
                    { name: "比例", unit: "fraction" },
                    { name: "成本", unit: "price" },
                    { name: "集中度", unit: "pct" },
                  ]}
                  series={[
                    { name: "获利比例", values: (d.history ?? []).map((h) => h.profit_ratio), axis: 0 },
                    { name: "平均成本", values: (d.history ?? []).map((h) => h.avg_cost), axis: 1 },
                    { name: "90% 集中度", values: (d.history ?? []).map((h) => h.conc90_pct), axis: 2 },
                  ]}
                />
              )}
              <div className="flex items-center gap-1 text-fg-muted">
                <InfoTip text="筹码分布是估算值" />
                {d.method_note}
              </div>
            </div>
          );
        }}
      />
    </SectionCard>
  );
}

const DAYS = [
  { value: "60", label: "近 60 日" },
  { value: "120", label: "近 120 日" },
  { value: "250", label: "近 250 日" },
] as const;

function volumeSegs(t: Tokens, p: VolumeProfile): Seg[] {
  return p.bins.flatMap((b) => {
    const tip = `${fmtPrice(b.price_low)}–${fmtPrice(b.price_high)} · 阳线 ${fmtCompact(b.up_volume)} · 阴线 ${fmtCompact(b.down_volume)}`;
    return [
      { low: b.price_low, high: b.price_high, from: 0, to: b.up_volume, colour: t.up, tip },
      { low: b.price_low, high: b.price_high, from: b.up_volume, to: b.up_volume + b.down_volume, colour: t.down, tip },
    ];
  });
}

function ProfilePanel({ symbol, days, setDays, bars }: { symbol: string; days: number; setDays: (d: number) => void; bars: ChartBar[] | null }) {
  const [anchor, setAnchor] = useState<string | null>(null);
  const q = useVolumeProfile(symbol, days, anchor);
  const first = bars?.length ? dayOf(bars[0].timestamp) : undefined;
  const lastDay = bars?.length ? dayOf(bars[bars.length - 1].timestamp) : undefined;
  const onCandle = useMemo(() => (i: number) => bars?.[i] && setAnchor(dayOf(bars[i].timestamp)), [bars]);
  return (
    <SectionCard
      title="成交量分布"
      meta={q.data?.meta}
      actions={<Segmented ariaLabel="天数" size="xs" value={String(days)} options={DAYS} onChange={(v) => setDays(Number(v))} />}
    >
      <div className="mb-2 flex items-center gap-2 text-xs">
        <span>锚定 VWAP 起点</span>
        <Input
          type="date"
          aria-label="锚定日期"
          className="h-7 w-36"
          min={first}
          max={lastDay}
          value={anchor ?? ""}
          onChange={(e) => setAnchor(e.target.value || null)}
        />
        <Button variant="outline" size="sm" disabled={!anchor} onClick={() => setAnchor(null)}>
          清除
        </Button>
      </div>
      <StockQueryView
        route="volume-profile"
        query={q}
        render={(p) => (
          <div className="space-y-2 text-xs">
            {bars ? (
              <CombinedChart
                onCandle={onCandle}
                data={(t) => {
                  const times = bars.map((b) => b.timestamp);
                  const overlays: NonNullable<Combined["overlays"]> = [{ name: "区间 VWAP", values: alignPairs(times, p.vwap), colour: t.info }];
                  if (p.anchored_vwap) overlays.push({ name: "锚定 VWAP", values: alignPairs(times, p.anchored_vwap), colour: mixTokens(t), dashed: true });
                  return {
                    bars,
                    segs: volumeSegs(t, p),
                    lines: typeof p.poc === "number" ? [{ value: p.poc, name: "POC", colour: t.poc, width: 2 }] : [],
                    band:
                      typeof p.value_area_low === "number" && typeof p.value_area_high === "number"
                        ? { low: p.value_area_low, high: p.value_area_high, name: "70% 价值区", colour: alpha(t.poc, 0.08), text: t.poc }
                        : null,
                    overlays,
                    marked: anchor,
                  };
                }}
              />
            ) : (
              <Skeleton className="h-[360px] w-full" />
            )}
            <div className="flex flex-wrap gap-3">
              <span>POC {fmtPrice(p.poc)}</span>
              <span>
                70% 价值区 {fmtPrice(p.value_area_low)}–{fmtPrice(p.value_area_high)}
              </span>
              <span>── 区间 VWAP</span>
              {anchor && <span data-testid="anchor-legend">- - 锚定 VWAP（{anchor}）</span>}
              <span className="text-fg-muted">点击左侧 K 线可设为锚定起点</span>
            </div>
            <div className="text-fg-muted">成交量分布按收盘价所在价位统计成交量，阳线和阴线分开；POC 是成交量最大的价位。</div>
          </div>
        )}
      />
    </SectionCard>
  );
}

function mixTokens(t: Tokens): string {
  return mixColour(t.info, t.warn, 0.5);
}

export function ChipsView({ symbol, market, cnStock }: { symbol: string; market: string | null | undefined; cnStock: boolean }) {
  const adjust = effectiveAdjust(market, "1d", "qfq");
  const [days, setDays] = usePersisted<number>("stock.vprofile.days", 120);
  const chipBars = useBars(cnStock ? { symbol, period: "1d", adjust, limit: 120 } : null);
  const profileBars = useBars({ symbol, period: "1d", adjust, limit: days });
  const chipList = useMemo(() => (chipBars.data ? toChartBars(chipBars.data.data) : null), [chipBars.data]);
  const profileList = useMemo(() => (profileBars.data ? toChartBars(profileBars.data.data) : null), [profileBars.data]);
  return (
    <div className="space-y-3 p-3">
      {cnStock && <ChipPanel symbol={symbol} bars={chipList} />}
      <ProfilePanel symbol={symbol} days={days} setDays={setDays} bars={profileList} />
    </div>
  );
}
