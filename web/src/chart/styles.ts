// The chart's look from the colour tokens, the legend of the bar under the
// cursor and the time texts of the axes. The legend is drawn by the component
// on its canvas through the candle tooltip's legend template; a figure the
// bar has no value for (an average of more bars than there are) reads "—"
// there as everywhere else in the interface, not the component's own "n/a".

import type { DeepPartial, KLineData, Styles, TooltipLegend } from "klinecharts";
import { changeColour, withAlpha, type Tokens } from "@/format/colours";
import { DASH, fmtMoney, fmtPct, fmtVolume } from "@/format/number";

export type ChartType = "candle_solid" | "candle_stroke" | "ohlc" | "area";

export const MINUTE_PERIODS = new Set(["1m", "5m", "15m", "30m", "60m"]);

export function componentPeriod(period: string): { type: "minute" | "day" | "week" | "month"; span: number } {
  if (MINUTE_PERIODS.has(period)) return { type: "minute", span: Number(period.slice(0, -1)) };
  if (period === "1w") return { type: "week", span: 1 };
  if (period === "1M") return { type: "month", span: 1 };
  return { type: "day", span: 1 };
}

export interface LegendContext {
  precision: number;
  minute: boolean;
  timezone: string;
  market: string | null;
}

// The axis formats a time for every label it places on every draw, and making
// a formatter costs far more than using one: one per zone and shape, kept.
const formatters = new Map<string, Intl.DateTimeFormat>();

function zoneFormatter(withYear: boolean, timezone: string): Intl.DateTimeFormat {
  const key = `${withYear ? "ymd" : "md"} ${timezone}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(withYear ? "en-CA" : "en-GB", {
      timeZone: timezone,
      ...(withYear ? { year: "numeric" } : {}),
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      hourCycle: "h23",
    });
    formatters.set(key, f);
  }
  return f;
}

/** Month-day and hour:minute in the zone (hour 24 written 00), or the UTC date. */
export function legendTime(ts: number, minute: boolean, timezone: string): string {
  const d = new Date(ts);
  if (!minute) return d.toISOString().slice(0, 10);
  const parts = zoneFormatter(false, timezone || "UTC").formatToParts(d);
  const get = (t: string) => parts.find((x) => x.type === t)?.value ?? "";
  const hour = get("hour") === "24" ? "00" : get("hour");
  return `${get("month")}-${get("day")} ${hour}:${get("minute")}`;
}

/** "YYYY-MM-DD HH:mm" (minute periods) or "YYYY-MM-DD" in the zone. */
export function crosshairTime(ts: number, minute: boolean, timezone: string): string {
  const parts = zoneFormatter(true, timezone || "UTC").formatToParts(new Date(ts));
  const get = (t: string) => parts.find((x) => x.type === t)?.value ?? "";
  const date = `${get("year")}-${get("month")}-${get("day")}`;
  return minute ? `${date} ${get("hour") === "24" ? "00" : get("hour")}:${get("minute")}` : date;
}

export function legendItems(cur: KLineData | null, prev: KLineData | null, ctx: LegendContext, t: Tokens): TooltipLegend[] {
  if (!cur) return [];
  const prevClose = prev?.close ?? null;
  const tone = (v: number) => (prevClose === null ? t.flat : changeColour(v - prevClose, t));
  const price = (v: number) => v.toFixed(ctx.precision);
  const out: TooltipLegend[] = [
    { title: "", value: { text: legendTime(cur.timestamp, ctx.minute, ctx.timezone), color: t.fgMuted } },
    { title: "开 ", value: { text: price(cur.open), color: tone(cur.open) } },
    { title: "高 ", value: { text: price(cur.high), color: tone(cur.high) } },
    { title: "低 ", value: { text: price(cur.low), color: tone(cur.low) } },
    { title: "收 ", value: { text: price(cur.close), color: tone(cur.close) } },
  ];
  if (prevClose !== null && prevClose !== 0) {
    const chg = (cur.close / prevClose - 1) * 100;
    out.push({ title: "涨跌 ", value: { text: fmtPct(chg), color: changeColour(chg, t) } });
    out.push({ title: "振幅 ", value: { text: fmtPct(((cur.high - cur.low) / prevClose) * 100, 2, false), color: t.fg } });
  }
  out.push({ title: "量 ", value: { text: fmtVolume(cur.volume ?? null, ctx.market), color: t.fg } });
  if (typeof cur.turnover === "number") out.push({ title: "额 ", value: { text: fmtMoney(cur.turnover), color: t.fg } });
  if (typeof cur.turnoverPct === "number") out.push({ title: "换手 ", value: { text: fmtPct(cur.turnoverPct, 2, false), color: t.fg } });
  return out;
}

export function chartStyles(t: Tokens, chartType: ChartType, legend: (cur: KLineData | null, prev: KLineData | null) => TooltipLegend[]): DeepPartial<Styles> {
  const dashed = (v: number[]) => ({ style: "dashed" as const, dashedValue: v });
  return {
    grid: {
      show: true,
      horizontal: { show: true, color: t.grid, size: 1, ...dashed([2, 2]) },
      vertical: { show: false },
    },
    candle: {
      type: chartType,
      bar: {
        compareRule: "current_open",
        upColor: t.up,
        downColor: t.down,
        noChangeColor: t.flat,
        upBorderColor: t.up,
        downBorderColor: t.down,
        noChangeBorderColor: t.flat,
        upWickColor: t.up,
        downWickColor: t.down,
        noChangeWickColor: t.flat,
      },
      area: {
        lineSize: 1.5,
        lineColor: t.brand,
        backgroundColor: [
          { offset: 0, color: withAlpha(t.brand, 0.02) },
          { offset: 1, color: withAlpha(t.brand, 0.24) },
        ],
      },
      priceMark: {
        high: { color: t.fgMuted },
        low: { color: t.fgMuted },
        last: {
          compareRule: "previous_close",
          upColor: t.up,
          downColor: t.down,
          noChangeColor: t.flat,
          line: { show: true, ...dashed([3, 3]), size: 1 },
        },
      },
      tooltip: {
        showRule: "always",
        title: { show: false },
        legend: { color: t.fgMuted, size: 12, defaultValue: DASH, template: (data: { current: KLineData | null; prev: KLineData | null }) => legend(data.current, data.prev) },
      },
    },
    indicator: {
      ohlc: { upColor: withAlpha(t.up, 0.7), downColor: withAlpha(t.down, 0.7), noChangeColor: withAlpha(t.flat, 0.7) },
      bars: [{ upColor: withAlpha(t.up, 0.7), downColor: withAlpha(t.down, 0.7), noChangeColor: withAlpha(t.flat, 0.7) }],
      lines: t.ind.map((c) => ({ color: c, size: 1 })),
      tooltip: { legend: { color: t.fgMuted, size: 12, defaultValue: DASH }, title: { color: t.fgMuted, size: 12 } },
    },
    xAxis: { axisLine: { color: t.border }, tickText: { color: t.fgMuted }, tickLine: { color: t.border } },
    yAxis: { axisLine: { color: t.border }, tickText: { color: t.fgMuted }, tickLine: { color: t.border } },
    separator: { size: 1, color: t.border, activeBackgroundColor: withAlpha(t.brand, 0.15) },
    crosshair: {
      horizontal: { line: { color: t.crosshair, ...dashed([4, 2]) }, text: { backgroundColor: t.bgElevated, borderColor: t.border, color: t.fg } },
      vertical: { line: { color: t.crosshair, ...dashed([4, 2]) }, text: { backgroundColor: t.bgElevated, borderColor: t.border, color: t.fg } },
    },
    overlay: {
      line: { color: t.brand },
      rect: { color: withAlpha(t.brand, 0.12), borderColor: t.brand },
      polygon: { color: withAlpha(t.brand, 0.12), borderColor: t.brand },
      circle: { color: withAlpha(t.brand, 0.12), borderColor: t.brand },
      text: { color: t.fg, backgroundColor: t.bgElevated, borderColor: t.brand },
      point: { color: t.brand, borderColor: withAlpha(t.brand, 0.35), activeColor: t.brand, activeBorderColor: withAlpha(t.brand, 0.35) },
    },
  };
}
