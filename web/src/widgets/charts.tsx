// Frames for the general charts (lines, bars, gauge) over ECharts. ChartFrame
// owns the canvas: it follows its container's size and rebuilds the option from
// the current colour tokens whenever the theme, the size or the builder
// changes, so every chart redraws with the palette without its own wiring.

import { useEffect, useRef, useState } from "react";
import * as echarts from "echarts/core";
import { BarChart, GaugeChart, LineChart as ELineChart } from "echarts/charts";
import {
  DataZoomComponent,
  GridComponent,
  LegendComponent,
  MarkLineComponent,
  MarkPointComponent,
  TooltipComponent,
} from "echarts/components";
import { CanvasRenderer } from "echarts/renderers";
import type { EChartsCoreOption } from "echarts/core";
import { fmtTick, fmtTip, mixColour, readTokens, withAlpha, type ChartUnit, type Tokens } from "@/format";
import { installTestHook } from "@/lib/testHooks";
import { useThemeStore } from "@/stores/theme";
import { attachWheelZoom, withFrameWheelZoom } from "./wheelZoom";

echarts.use([
  ELineChart,
  BarChart,
  GaugeChart,
  GridComponent,
  TooltipComponent,
  LegendComponent,
  DataZoomComponent,
  MarkLineComponent,
  MarkPointComponent,
  CanvasRenderer,
]);

export { echarts };

// The end-to-end programs read a chart's drawn parts (legend, marks, tooltip
// anchors) from its instance: echarts draws them on a canvas.
if (__QX_TEST_HOOKS__) installTestHook("echartsOf", (el: HTMLElement) => echarts.getInstanceByDom(el));

/** A value axis's labels in its unit. */
export const unitTicks = (unit: ChartUnit) => (v: unknown) => fmtTick(v, unit);

/** A series' tooltip figures in the unit of the axis it is drawn on. */
export const unitTip = (unit: ChartUnit) => ({ valueFormatter: (v: unknown) => fmtTip(v, unit) });

/**
 * One line of tooltip markup as ECharts lays out its own: a marker, a name
 * and, set to the right, a figure, in the tooltip's text style with `look`
 * (CSS declarations, each ending in ";") laid over it. Callers escape text.
 */
export const tipLine = (marker: string, name: string, value: string, margin = 10, look = "") =>
  `<div style="margin: ${margin}px 0 0;line-height:1;">${marker}<span style="${look}font-weight:400;margin-left:2px">${name}</span><span style="float:right;margin-left:20px;${look}font-weight:900">${value}</span><div style="clear:both"></div></div>`;

/** Tooltip lines in ECharts' own outer block. */
export const tipBlock = (lines: readonly string[]) => `<div style="margin: 0px 0 0;line-height:1;">${lines.join("")}<div style="clear:both"></div></div>`;

type Figure = (v: unknown) => string;
interface AxisTipParam {
  seriesIndex: number;
  seriesName: string;
  marker: string;
  value: unknown;
  axisValueLabel: string;
}

/**
 * A chart in parts, one linked date axis per part (a line over its drawdown,
 * positions over open interest, prices over the basis), with an axis tooltip
 * that names the date once and then every series shown at that date, in
 * series order, each figure by the series' own valueFormatter, else the
 * tooltip's. ECharts' own tooltip heads each part with the date again.
 */
export function datedOnce(option: EChartsCoreOption): EChartsCoreOption {
  const tip = (option.tooltip ?? {}) as { valueFormatter?: Figure };
  const series = (Array.isArray(option.series) ? option.series : []) as Array<{ tooltip?: { valueFormatter?: Figure } }>;
  const figure = (p: AxisTipParam) => (series[p.seriesIndex]?.tooltip?.valueFormatter ?? tip.valueFormatter ?? String)(p.value);
  const formatter = (params: AxisTipParam | AxisTipParam[]) => {
    const shown = (Array.isArray(params) ? params : [params]).slice().sort((a, b) => a.seriesIndex - b.seriesIndex);
    if (shown.length === 0) return "";
    const html = echarts.format.encodeHTML;
    return tipBlock([tipLine("", html(shown[0].axisValueLabel), "", 0), ...shown.map((p) => tipLine(p.marker, html(p.seriesName), html(figure(p))))]);
  };
  return { ...option, tooltip: { ...tip, trigger: "axis", formatter } };
}

export interface FrameSize {
  width: number;
  height: number;
}

export type OptionBuilder = (tokens: Tokens, size: FrameSize) => EChartsCoreOption;

/** The options every chart starts from. */
export function baseOption(t: Tokens): EChartsCoreOption {
  return {
    backgroundColor: "transparent",
    animation: false,
    textStyle: { color: t.fgMuted, fontSize: 11 },
    tooltip: {
      backgroundColor: t.bgElevated,
      borderColor: t.border,
      textStyle: { color: t.fg, fontSize: 12 },
      // A tooltip by the right edge of a wide chart turns back inside it.
      confine: true,
    },
  };
}

/** A chart's own option over the base one; its tooltip settings add to the base tooltip's. */
export function withBase(t: Tokens, own: EChartsCoreOption): EChartsCoreOption {
  const base = baseOption(t);
  const tip = own.tooltip;
  const tooltip = tip && typeof tip === "object" && !Array.isArray(tip) ? { ...(base.tooltip as object), ...tip } : (tip ?? base.tooltip);
  return { ...base, ...own, tooltip };
}

export function ChartFrame({
  option,
  height,
  events,
  notMerge = true,
  loading = false,
  defer = false,
  onDrawn,
}: {
  option: OptionBuilder;
  height: number;
  events?: Record<string, (params: unknown) => void>;
  notMerge?: boolean;
  loading?: boolean;
  /** Holds the chart back (its box keeps its size) until it turns false: a view draws its main chart first. */
  defer?: boolean;
  /** Called once a drawing of the chart has been painted. */
  onDrawn?: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const chart = useRef<echarts.ECharts | null>(null);
  const drawnSize = useRef("");
  const [width, setWidth] = useState(0);
  const [inSight, setInSight] = useState(() => typeof IntersectionObserver === "undefined");
  const near = inSight && !defer;
  const tokensVersion = useThemeStore((s) => s.tokensVersion);
  const drawnRef = useRef(onDrawn);
  drawnRef.current = onDrawn;

  // A chart's first drawing costs a canvas and a full layout pass; a view
  // opening with several charts draws only those in sight and the rest as
  // they scroll in.
  useEffect(() => {
    const el = box.current;
    if (inSight || !el) return;
    const io = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setInSight(true);
    });
    io.observe(el);
    return () => io.disconnect();
  }, [inSight]);

  useEffect(() => {
    const el = box.current;
    if (!near || !el) return;
    chart.current = echarts.init(el, undefined, { renderer: "canvas" });
    // Wheel notches are merged into one zoom per animation frame.
    const detachWheel = attachWheelZoom(el, chart.current);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => setWidth(el.clientWidth)) : null;
    ro?.observe(el);
    setWidth(el.clientWidth);
    return () => {
      ro?.disconnect();
      detachWheel();
      chart.current?.dispose();
      chart.current = null;
      drawnSize.current = "";
    };
  }, [near]);

  useEffect(() => {
    const c = chart.current;
    if (!c || width === 0) return;
    // Resizing lays the old option out again: only when the size changed.
    const size = `${width}x${height}`;
    if (drawnSize.current !== size) {
      c.resize({ width, height });
      drawnSize.current = size;
    }
    const tokens = readTokens(tokensVersion);
    c.setOption(withFrameWheelZoom(withBase(tokens, option(tokens, { width, height }))), { notMerge });
    if (!drawnRef.current) return;
    // The drawing reaches the screen with the next frame: the task after that frame's callbacks follows its paint.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const painted = () => {
      timer = setTimeout(() => drawnRef.current?.(), 0);
    };
    const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(painted) : (painted(), 0);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [option, tokensVersion, width, height, notMerge, near]);

  useEffect(() => {
    const c = chart.current;
    if (!c || !events) return;
    for (const [name, fn] of Object.entries(events)) c.on(name, fn);
    return () => {
      for (const [name, fn] of Object.entries(events)) c.off(name, fn);
    };
  }, [events, near]);

  return (
    <div className="relative w-full" style={{ height }}>
      <div ref={box} className="absolute inset-0" />
      {loading && (
        <div className="absolute inset-0 flex items-center justify-center bg-transparent">
          <span
            className="size-5 rounded-full border-2 border-brand border-t-transparent"
            style={{ animation: "qx-spin 0.8s linear infinite" }}
          />
        </div>
      )}
    </div>
  );
}

type ValueFormat = (v: number) => string;

export interface StripBar {
  label: string;
  value: number | null;
  tone?: "up" | "down" | "flat";
}

export function BarStrip({ bars, height = 140, format = (v) => String(v) }: { bars: StripBar[]; height?: number; format?: ValueFormat }) {
  // Many range labels ("-9~-7") run into each other in a narrow card: slanted they all fit.
  const slant = bars.length > 8;
  const option: OptionBuilder = (t) => ({
    // The bar's tooltip reads as its label does.
    tooltip: { valueFormatter: (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? format(v) : "—") },
    grid: { left: 4, right: 4, top: 18, bottom: slant ? 30 : 20, containLabel: false },
    xAxis: {
      type: "category",
      data: bars.map((b) => b.label),
      axisLine: { show: false },
      axisTick: { show: false },
      axisLabel: { fontSize: 9, color: t.fgMuted, interval: 0, rotate: slant ? 40 : 0 },
    },
    yAxis: { type: "value", show: false },
    series: [
      {
        type: "bar",
        data: bars.map((b) => ({
          value: b.value,
          itemStyle: {
            color: b.tone ? t[b.tone] : (b.value ?? 0) > 0 ? t.up : (b.value ?? 0) < 0 ? t.down : t.flat,
          },
        })),
        label: {
          show: true,
          position: "top",
          fontSize: 9,
          color: t.fgMuted,
          formatter: (p: { value: number | null }) => (p.value === null ? "—" : format(p.value)),
        },
        barMaxWidth: 16,
      },
    ],
  });
  return <ChartFrame option={option} height={height} />;
}

export function Gauge({ value, text, height = 160 }: { value: number | null; text?: string; height?: number }) {
  const option: OptionBuilder = (t) => {
    const bands = [0.2, 0.4, 0.6, 0.8, 1].map((stop, i) => [stop, mixColour(t.down, t.up, i / 4)] as [number, string]);
    return {
      // The dial's own text says its value.
      tooltip: { show: false },
      series: [
        {
          type: "gauge",
          startAngle: 180,
          endAngle: 0,
          min: 0,
          max: 100,
          radius: "95%",
          center: ["50%", "75%"],
          axisLine: { lineStyle: { width: 10, color: bands } },
          pointer: { itemStyle: { color: t.fg }, width: 4, length: "60%" },
          axisTick: { show: false },
          splitLine: { show: false },
          axisLabel: { show: false },
          detail: { show: true, offsetCenter: [0, "-10%"], fontSize: 14, color: t.fg, formatter: () => text ?? "" },
          data: [{ value: value ?? 0 }],
        },
      ],
    };
  };
  return <ChartFrame option={option} height={height} />;
}

export interface LineSeries {
  name: string;
  values: Array<number | null>;
  colour?: string;
  dashed?: boolean;
  area?: boolean;
  axis?: number;
}

export interface YAxisSpec {
  /** The unit of the axis's ticks and of the tooltip's figures for the series on it ("big" when left out). */
  unit?: ChartUnit;
  name?: string;
  inverse?: boolean;
}

export interface HLine {
  value: number;
  label?: string;
  colour?: string;
  solid?: boolean;
  axis?: number;
}

export function LineChart({
  categories,
  series,
  height = 200,
  unit = "big",
  yAxes,
  hLines = [],
  zoom = true,
  lastDot = false,
}: {
  categories: string[];
  series: LineSeries[];
  height?: number;
  /** The unit of the one value axis, when there is no yAxes. */
  unit?: ChartUnit;
  yAxes?: YAxisSpec[];
  hLines?: HLine[];
  zoom?: boolean;
  lastDot?: boolean;
}) {
  const option: OptionBuilder = (t) => {
    const axes = yAxes && yAxes.length ? yAxes : [{ unit }];
    const extra = axes.length - 1;
    return {
      grid: { left: 52, right: 12 + 52 * extra, top: series.length > 1 ? 28 : 12, bottom: zoom ? 44 : 24 },
      // One line of entries, paged when they do not fit, so that long names never run into the plot.
      legend: series.length > 1 ? { type: "scroll", top: 0, textStyle: { color: t.fgMuted, fontSize: 11 } } : undefined,
      tooltip: { trigger: "axis" },
      xAxis: {
        type: "category",
        data: categories,
        axisLine: { lineStyle: { color: t.border } },
        axisLabel: { color: t.axis },
      },
      yAxis: axes.map((a, i) => ({
        type: "value",
        scale: true,
        name: a.name,
        inverse: a.inverse,
        position: i === 0 ? "left" : "right",
        offset: i <= 1 ? 0 : 52 * (i - 1),
        splitLine: { show: i === 0, lineStyle: { color: t.grid } },
        axisLabel: { color: t.axis, formatter: unitTicks(a.unit ?? "big") },
      })),
      dataZoom: zoom
        ? [
            { type: "inside" },
            { type: "slider", height: 16, bottom: 4, borderColor: t.border, textStyle: { color: t.fgMuted } },
          ]
        : undefined,
      series: series.map((s, i) => {
        const colour = s.colour ?? t.ind[i % t.ind.length];
        let lastIndex = -1;
        if (lastDot && i === 0) for (let k = s.values.length - 1; k >= 0; k--) if (s.values[k] !== null) { lastIndex = k; break; }
        return {
          type: "line",
          name: s.name,
          data: s.values,
          yAxisIndex: s.axis ?? 0,
          tooltip: unitTip(axes[s.axis ?? 0]?.unit ?? "big"),
          showSymbol: false,
          lineStyle: { color: colour, width: 1.5, type: s.dashed ? "dashed" : "solid" },
          itemStyle: { color: colour },
          areaStyle: s.area ? { color: withAlpha(colour, 0.12) } : undefined,
          markLine:
            i === 0 && hLines.length
              ? {
                  symbol: "none",
                  silent: true,
                  data: hLines.map((h) => ({
                    yAxis: h.value,
                    label: { formatter: h.label ?? "", color: h.colour ?? t.fgMuted, fontSize: 10 },
                    lineStyle: { color: h.colour ?? t.fgSubtle, type: h.solid ? "solid" : "dashed" },
                  })),
                }
              : undefined,
          markPoint:
            lastIndex >= 0
              ? { symbol: "circle", symbolSize: 9, data: [{ coord: [lastIndex, s.values[lastIndex]] }], label: { show: false } }
              : undefined,
        };
      }),
    };
  };
  return <ChartFrame option={option} height={height} />;
}

export interface ComboSeries {
  name: string;
  kind: "line" | "bar";
  values: Array<number | null>;
  colour?: string;
  axis?: 0 | 1;
  signColours?: boolean;
}

export function ComboChart({
  categories,
  series,
  axes = [{}],
  height = 200,
  zoom = false,
}: {
  categories: string[];
  series: ComboSeries[];
  axes?: YAxisSpec[];
  height?: number;
  zoom?: boolean;
}) {
  const option: OptionBuilder = (t) => ({
    grid: { left: 52, right: axes.length > 1 ? 64 : 12, top: series.length > 1 ? 28 : 12, bottom: zoom ? 44 : 24 },
    legend: series.length > 1 ? { top: 0, textStyle: { color: t.fgMuted, fontSize: 11 } } : undefined,
    tooltip: { trigger: "axis" },
    xAxis: { type: "category", data: categories, axisLabel: { color: t.axis }, axisLine: { lineStyle: { color: t.border } } },
    yAxis: axes.slice(0, 2).map((a, i) => ({
      type: "value",
      name: a.name,
      inverse: a.inverse,
      position: i === 0 ? "left" : "right",
      splitLine: { show: i === 0, lineStyle: { color: t.grid } },
      axisLabel: { color: t.axis, formatter: unitTicks(a.unit ?? "big") },
    })),
    dataZoom: zoom ? [{ type: "inside" }, { type: "slider", height: 16, bottom: 4 }] : undefined,
    series: series.map((s, i) => {
      const colour = s.colour ?? t.ind[i % t.ind.length];
      return {
        type: s.kind,
        name: s.name,
        yAxisIndex: s.axis ?? 0,
        tooltip: unitTip(axes[s.axis ?? 0]?.unit ?? "big"),
        barMaxWidth: 16,
        showSymbol: false,
        data: s.signColours
          ? s.values.map((v) => ({ value: v, itemStyle: { color: (v ?? 0) >= 0 ? t.up : t.down } }))
          : s.values,
        itemStyle: { color: colour },
        lineStyle: s.kind === "line" ? { color: colour, width: 1.5 } : undefined,
      };
    }),
  });
  return <ChartFrame option={option} height={height} />;
}
