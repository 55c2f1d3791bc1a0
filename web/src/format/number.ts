// Number formatters shared by every page. Each returns "—" for a value that is
// not a finite number, so callers can pass backend nulls straight through.

export const DASH = "—";

export type Numeric = number | null | undefined;

function finite(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

// toFixed without the "-0.00" that a tiny negative rounds to: a figure that
// reads as zero must not carry a sign.
function fixed(v: number, digits: number): string {
  const s = v.toFixed(digits);
  return /^-0(\.0*)?$/.test(s) ? s.slice(1) : s;
}

function isZeroText(s: string): boolean {
  return /^0(\.0*)?$/.test(s);
}

function group(s: string): string {
  const neg = s.startsWith("-");
  const body = neg ? s.slice(1) : s;
  const [int, frac] = body.split(".");
  const grouped = int.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return (neg ? "-" : "") + grouped + (frac !== undefined ? "." + frac : "");
}

export function fmtNumber(value: Numeric, digits = 2): string {
  if (!finite(value)) return DASH;
  return group(fixed(value, digits));
}

export function fmtPrice(value: Numeric, digits = 2): string {
  if (!finite(value)) return DASH;
  return fixed(value, digits);
}

export function fmtSigned(value: Numeric, digits = 2): string {
  if (!finite(value)) return DASH;
  const s = fixed(value, digits);
  return value > 0 && !isZeroText(s) ? "+" + s : s;
}

/** For values already in percent (1.5 means 1.5 %). */
export function fmtPct(value: Numeric, digits = 2, sign = true): string {
  if (!finite(value)) return DASH;
  const s = fixed(value, digits);
  return (sign && value > 0 && !isZeroText(s) ? "+" : "") + s + "%";
}

/** For fractions (0.25 means 25 %). */
export function fmtRatio(value: Numeric, digits = 1): string {
  if (!finite(value)) return DASH;
  return fixed(value * 100, digits) + "%";
}

export function fmtCompact(value: Numeric, digits = 2): string {
  if (!finite(value)) return DASH;
  const a = Math.abs(value);
  if (a >= 1e12) return fixed(value / 1e12, digits) + "万亿";
  if (a >= 1e8) return fixed(value / 1e8, digits) + "亿";
  if (a >= 1e4) return fixed(value / 1e4, digits) + "万";
  if (a >= 100) return fixed(Math.round(value), 0);
  return fixed(value, digits);
}

const CURRENCY_SUFFIX: Record<string, string> = { HKD: " 港元", USD: " 美元", JPY: " 日元", KRW: " 韩元" };

export function fmtMoney(value: Numeric, currency?: string | null): string {
  if (!finite(value)) return DASH;
  return fmtCompact(value) + (currency ? (CURRENCY_SUFFIX[currency] ?? "") : "");
}

/**
 * The unit a market's volumes read in, one rule for every figure of a volume
 * (the header, the tables, the chart's volume panes and their legends):
 * mainland shares are counted in lots of 100 (手), futures volumes are lots
 * already, other shares are counted one by one (股). `shares` is how many of
 * the counted units make one; `decimals` how many decimals a figure in 万 / 亿
 * keeps (futures lots are read whole), whatever the decimals of the prices.
 */
export function volumeUnit(market?: string | null): { unit: "手" | "股"; shares: number; decimals: number } {
  if (market === "cn") return { unit: "手", shares: 100, decimals: 2 };
  if (market === "cf" || market === "gf") return { unit: "手", shares: 1, decimals: 0 };
  return { unit: "股", shares: 1, decimals: 2 };
}

/** A volume in its market's unit (see volumeUnit), with 万 / 亿. */
export function fmtVolume(value: Numeric, market?: string | null): string {
  if (!finite(value)) return DASH;
  const { unit, shares, decimals } = volumeUnit(market);
  return fmtCompact(value / shares, decimals) + unit;
}

export function fmtInt(value: Numeric): string {
  if (!finite(value)) return DASH;
  return fmtNumber(Math.round(value), 0);
}

/**
 * A quantity of the user's ledger (shares held, bought, sold): a bonus issue
 * or a split leaves fractions of a share, which the ledger keeps to six
 * decimals, so a quantity reads with the decimals it has (up to six, no
 * trailing zeros) and a whole one as fmtInt reads it.
 */
export function fmtQty(value: Numeric): string {
  if (!finite(value)) return DASH;
  const s = fixed(value, 6);
  return group(s.includes(".") ? s.replace(/\.?0+$/, "") : s);
}

export function fmtUsd(value: Numeric): string {
  if (!finite(value)) return DASH;
  if (value > 0 && value < 0.01) return "<$0.01";
  return "$" + group(fixed(value, 2));
}

export function fmtDuration(ms: Numeric): string {
  if (!finite(ms)) return DASH;
  if (ms < 1000) return fixed(Math.round(ms), 0) + " 毫秒";
  if (ms < 60_000) return (ms / 1000).toFixed(1) + " 秒";
  const s = Math.round(ms / 1000);
  const m = Math.floor(s / 60);
  const r = s % 60;
  if (m < 60) return r === 0 ? `${m} 分` : `${m} 分 ${r} 秒`;
  return `${Math.floor(m / 60)} 小时 ${m % 60} 分`;
}

/** A probability given as a fraction. */
export function fmtProb(fraction: Numeric): string {
  if (!finite(fraction)) return DASH;
  if (fraction <= 0) return "0%";
  if (fraction >= 1) return "100%";
  if (fraction < 0.01) return "<1%";
  if (fraction > 0.99) return ">99%";
  return Math.round(fraction * 100) + "%";
}

/** The change of a fraction, in percentage points. */
export function fmtPpChange(fraction: Numeric, unit = true): string {
  if (!finite(fraction)) return DASH;
  const s = fixed(fraction * 100, 1);
  return (fraction > 0 && s !== "0.0" ? "+" : "") + s + (unit ? " 个百分点" : "");
}

// An axis tick with the decimals it needs and no more (at most `most`): ticks
// half a step apart read apart ("3.5", "2.5"), whole ones stay whole. A value
// that needs more (a tooltip's raw figure) is shown to `fallback` decimals.
function tickNumber(v: number, most = 4, fallback = 2): string {
  for (let d = 0; d <= most; d++) {
    const s = fixed(v, d);
    if (Math.abs(Number(s) - v) <= 1e-9 * Math.max(1, Math.abs(v))) return s;
  }
  return fixed(v, fallback);
}

/**
 * Value-axis labels: big values in 万 / 亿 / 万亿, each tick with the decimals
 * it needs (3.5亿, 2.25万); anything else as it came. `decimals` caps them,
 * for a chart whose legend reads its figures to its prices' decimals.
 */
export function fmtAxisBig(value: unknown, decimals?: number): string {
  if (typeof value === "number" && Number.isFinite(value)) return bigNumber(value, decimals ?? 4, decimals ?? 2);
  return String(value);
}

// A finite value in 万 / 亿 / 万亿 with the decimals it needs up to `most`, else `fallback` (see tickNumber).
function bigNumber(value: number, most: number, fallback: number): string {
  const a = Math.abs(value);
  if (a >= 1e12) return tickNumber(value / 1e12, most, fallback) + "万亿";
  if (a >= 1e8) return tickNumber(value / 1e8, most, fallback) + "亿";
  if (a >= 1e4) return tickNumber(value / 1e4, most, fallback) + "万";
  return tickNumber(value, most, fallback);
}

/**
 * A volume as a value axis and its legend read it, in the market's unit with
 * 万 / 亿 (see volumeUnit): each figure with the decimals it needs up to two,
 * so that ticks a half or a fifth of a step apart read apart, and one that
 * needs more (an average's figure) to the market's volume decimals, as the
 * tables write it. Anything not a number as it came.
 */
export function fmtAxisVolume(value: unknown, market: string | null | undefined): string {
  const v = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  if (typeof v !== "number" || !Number.isFinite(v)) return String(value);
  const { unit, shares, decimals } = volumeUnit(market);
  return bigNumber(v / shares, 2, decimals) + unit;
}

/** Value-axis labels of values in percent (2.5 → "2.5%"); `scale` 100 for fractions (0.025 → "2.5%"). */
export function fmtAxisPct(value: unknown, scale = 1): string {
  if (typeof value === "number" && Number.isFinite(value)) return tickNumber(value * scale) + "%";
  return String(value);
}

export type FieldUnit = "pct" | "ratio" | "money" | "price" | "x" | "days" | "count" | "bool" | string;

/** Formats a value by a field's declared unit (screener fields, metrics). */
export function fmtByUnit(value: Numeric, unit: FieldUnit | null | undefined, market?: string | null, sign = true): string {
  if (!finite(value)) return DASH;
  switch (unit) {
    case "pct":
      return fmtPct(value, 2, sign);
    case "ratio":
      return fmtRatio(value);
    case "money":
      return fmtMoney(value, market === "us" ? "USD" : undefined);
    case "price":
      return fmtPrice(value, Math.abs(value) < 1 ? 4 : 2);
    case "x":
      return fmtNumber(value, 1) + "倍";
    case "days":
      return fmtInt(value) + "天";
    case "count":
      return Math.abs(value) >= 1e5 ? fmtCompact(value) : fmtInt(value);
    case "bool":
      return value === 0 ? "否" : "是";
    default:
      return fmtNumber(value, 2);
  }
}

/**
 * What a chart's value axis holds. One unit gives the axis its ticks and the
 * tooltip its figures, so a tooltip reads in the axis's own terms (亿 beside
 * an axis in 亿, % beside one in %) with the decimals the figure takes:
 *   big       money and large quantities: ticks "2.5亿", figures "20.50亿"
 *   count     whole counts (holders, contracts, ranks): figures "12,345", from 100,000 "12.35万"
 *   pct       values in percent: ticks "2.5%", figures "-0.81%"
 *   fraction  fractions read as percent: ticks "25%", figures "25.6%"
 *   price     prices: two decimals, four below 1
 *   nav       net values from 1: three decimals
 *   number    plain figures: two decimals, grouped
 */
export type ChartUnit = "big" | "count" | "pct" | "fraction" | "price" | "nav" | "number";

/** A value-axis tick in its unit; anything not a number as it came. */
export function fmtTick(value: unknown, unit: ChartUnit = "big"): string {
  switch (unit) {
    case "big":
    case "count":
      return fmtAxisBig(value);
    case "pct":
      return fmtAxisPct(value);
    case "fraction":
      return fmtAxisPct(value, 100);
    default:
      return typeof value === "number" && Number.isFinite(value) ? tickNumber(value) : String(value);
  }
}

/** A tooltip's figure in its axis's unit; "—" for a gap. */
export function fmtTip(value: unknown, unit: ChartUnit = "big"): string {
  if (!finite(value)) return DASH;
  switch (unit) {
    case "big":
      return fmtCompact(value);
    case "count":
      return fmtByUnit(value, "count");
    case "pct":
      return fmtPct(value, 2, false);
    case "fraction":
      return fmtRatio(value, 1);
    case "price":
      return fmtByUnit(value, "price");
    case "nav":
      return fmtPrice(value, 3);
    default:
      return fmtNumber(value, 2);
  }
}
