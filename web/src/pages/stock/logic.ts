// Pure rules of the stock page: sub-tab states, summary value formats, rank
// colours, financial period labels, chip bands, southbound sums, indicator
// values and the heat series. Kept apart from the views so the tables of cases test them directly.

import type { SecurityLike } from "@/chart/capabilities";
import { isShareCount } from "@/chart/spec";
import { DASH, fmtCompact, fmtNumber, fmtPct, fmtPrice, fmtVolume } from "@/format";
import type { ChipBin, SouthboundRow } from "./records";

export const STOCK_SUBS = ["overview", "indicators", "chips", "flows", "fundamentals", "news", "options", "ai"] as const;
export type StockSub = (typeof STOCK_SUBS)[number];

/** The view for a route's sub: overview when none, null for one the page does not know. */
export function subOf(sub: string | null | undefined): StockSub | null {
  if (!sub) return "overview";
  return (STOCK_SUBS as readonly string[]).includes(sub) ? (sub as StockSub) : null;
}

/** A-share stock: the only securities with chip data. */
export function isCnStock(sec: SecurityLike | null | undefined): boolean {
  return sec?.market === "cn" && sec?.type === "stock";
}

function finite(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** A summary item's value by its format; text as it is, missing as "—". */
export function fmtSummary(value: unknown, fmt: string | null | undefined, precision = 2): string {
  if (typeof value === "string") return value;
  if (!finite(value)) return DASH;
  switch (fmt) {
    case "pct":
      return fmtPct(value, 2, false);
    case "pct_signed":
      return fmtPct(value, 2, true);
    case "pp_signed": {
      const s = fmtNumber(value, 2);
      return (value > 0 && s !== "0.00" ? "+" : "") + s + " 个百分点";
    }
    case "money":
      return fmtCompact(value);
    case "money_signed": {
      const s = fmtCompact(value);
      return (value > 0 ? "+" : "") + s;
    }
    case "shares":
      return Math.abs(value) >= 10_000 ? fmtCompact(value, 2) : fmtCompact(value, 0);
    case "price":
      return fmtPrice(value, precision);
    default:
      return fmtNumber(value, 2);
  }
}

/** The rise or fall class for `_signed` formats; none otherwise. */
export function summaryTone(value: unknown, fmt: string | null | undefined): "text-up" | "text-down" | "" {
  if (!fmt?.endsWith("_signed") || !finite(value)) return "";
  return value > 0 ? "text-up" : value < 0 ? "text-down" : "";
}

/** A valuation rank's colour: warning at 80 % or more, brand at 20 % or less. */
export function rankClass(rank: number | null | undefined): string {
  if (!finite(rank)) return "";
  if (rank >= 80) return "text-warn";
  if (rank <= 20) return "text-brand";
  return "";
}

/** A price-earnings value: "亏损" when negative, 2 decimals otherwise. */
export function peText(value: number | null | undefined): string {
  if (finite(value) && value < 0) return "亏损";
  return fmtNumber(value, 2);
}

/** Negative price-earnings values become gaps in the history line. */
export function valuationLine(metric: string, values: ReadonlyArray<number | null>): Array<number | null> {
  return metric === "pe_ttm" ? values.map((v) => (finite(v) && v < 0 ? null : v)) : [...values];
}

const REPORT_NAMES: Record<string, [string, string]> = {
  "03-31": ["一季报", "Q1"],
  "06-30": ["中报", "Q2"],
  "09-30": ["三季报", "Q3"],
  "12-31": ["年报", "Q4"],
};

/** A financial period's label: report names for A-share and Hong Kong quarter ends, the date otherwise. */
export function periodLabel(period: string, market: string | null | undefined, mode: string): string {
  const date = period.slice(0, 10);
  const names = REPORT_NAMES[date.slice(5)];
  if (!names || (market !== "cn" && market !== "hk")) return date;
  const year = date.slice(0, 4);
  return mode === "quarter" ? `${year}${names[1]}` : `${year} ${names[0]}`;
}

export interface Band {
  price: number;
  ratio: number;
  low: number;
  high: number;
}

/**
 * Each bin's price band, sorted by price: from the midpoint with its lower
 * neighbour to the midpoint with its upper one; the outer bins extend by half
 * the gap to their only neighbour; a single bin covers its price ± 0.5 %.
 */
export function chipBands(bins: readonly ChipBin[]): Band[] {
  const sorted = [...bins].filter((b) => finite(b.price)).sort((a, b) => a.price - b.price);
  if (sorted.length === 1) {
    const p = sorted[0].price;
    const half = Math.abs(p) * 0.005;
    return [{ price: p, ratio: sorted[0].ratio, low: p - half, high: p + half }];
  }
  return sorted.map((b, i) => {
    const below = i > 0 ? (sorted[i - 1].price + b.price) / 2 : b.price - (sorted[i + 1].price - b.price) / 2;
    const above = i < sorted.length - 1 ? (b.price + sorted[i + 1].price) / 2 : b.price + (b.price - sorted[i - 1].price) / 2;
    return { price: b.price, ratio: b.ratio, low: below, high: above };
  });
}

/** The chart's price range: every low and high, widened by 2 % of the span (by 1 when flat). */
export function priceRange(values: ReadonlyArray<number | null | undefined>): [number, number] | null {
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of values) {
    if (!finite(v)) continue;
    lo = Math.min(lo, v);
    hi = Math.max(hi, v);
  }
  if (!Number.isFinite(lo)) return null;
  const span = hi - lo;
  const pad = span === 0 ? 1 : span * 0.02;
  return [lo - pad, hi + pad];
}

/** The sum of `net_est` over the last n rows (fewer when there are fewer), missing values as 0. */
export function southboundSum(rows: ReadonlyArray<Pick<SouthboundRow, "net_est">>, n: number): number {
  let sum = 0;
  for (const r of rows.slice(Math.max(0, rows.length - n))) sum += finite(r.net_est) ? r.net_est : 0;
  return sum;
}

/** Widths of the bull, neutral and bear parts as fractions; a zero sum counts as 1. */
export function tallyShares(bull: number | null | undefined, neutral: number | null | undefined, bear: number | null | undefined): [number, number, number] {
  const b = finite(bull) ? bull : 0;
  const n = finite(neutral) ? neutral : 0;
  const s = finite(bear) ? bear : 0;
  const total = b + n + s || 1;
  return [b / total, n / total, s / total];
}

/**
 * One output of an indicator's state as the indicator table shows it: a share
 * count as the header shows the volume (in 手 for the mainland and futures,
 * in 股 elsewhere, with 万 / 亿), any other value to the catalogue's precision.
 */
export function fmtIndicatorValue(id: string, value: number | null | undefined, precision: number, market: string | null | undefined): string {
  return isShareCount(id) ? fmtVolume(value, market) : fmtNumber(value, precision);
}

/** The date of a millisecond timestamp in UTC (the chart's day labels). */
export function dayOf(ms: number): string {
  return new Date(ms).toISOString().slice(0, 10);
}

/**
 * Values of timestamped pairs ([ms, value]) placed at the bars they name;
 * other bars empty. The API description leaves the pairs untyped, so an entry
 * that is not two finite numbers is skipped.
 */
export function alignPairs(barTimes: readonly number[], pairs: ReadonlyArray<unknown> | null | undefined): Array<number | null> {
  const byTime = new Map<number, number>();
  for (const p of pairs ?? []) {
    if (Array.isArray(p) && p.length === 2 && finite(p[0]) && finite(p[1])) byTime.set(p[0], p[1]);
  }
  return barTimes.map((t) => byTime.get(t) ?? null);
}

export interface HeatPoints {
  em_rank?: ReadonlyArray<{ date: string; rank: number | null }>;
  xq_rank?: ReadonlyArray<{ date: string; rank: number | null }>;
  reddit?: ReadonlyArray<{ date: string; rank: number | null }>;
  news_count?: ReadonlyArray<{ date: string; count: number | null }>;
  reddit_mentions?: ReadonlyArray<{ date: string; count: number | null }>;
}

export interface HeatSeries {
  name: string;
  kind: "line" | "bar";
  values: Array<number | null>;
  /** Index into the indicator palette. */
  colour: number;
}

/**
 * The heat chart's dates (the sorted union of every list's dates) and its
 * series aligned to them, gaps where a list has no point; a series without any
 * value is dropped.
 */
export function heatSeries(h: HeatPoints): { dates: string[]; series: HeatSeries[] } {
  const lists: Array<[string, "line" | "bar", ReadonlyArray<{ date: string; rank?: number | null; count?: number | null }> | undefined, number]> = [
    ["东财人气排名", "line", h.em_rank, 0],
    ["同花顺热股榜排名", "line", h.xq_rank, 1],
    ["Reddit 排名", "line", h.reddit, 2],
    ["每日新闻条数", "bar", h.news_count, 4],
    ["Reddit 提及数", "bar", h.reddit_mentions, 3],
  ];
  const dates = [...new Set(lists.flatMap(([, , l]) => (l ?? []).map((p) => p.date)))].sort();
  const series: HeatSeries[] = [];
  for (const [name, kind, list, colour] of lists) {
    const by = new Map((list ?? []).map((p) => [p.date, kind === "line" ? p.rank : p.count]));
    const values = dates.map((d) => {
      const v = by.get(d);
      return typeof v === "number" && Number.isFinite(v) ? v : null;
    });
    if (values.some((v) => v !== null)) series.push({ name, kind, values, colour });
  }
  return { dates, series };
}
