// The pure rules of the option pages: which expiry a chain opens on, how chain
// rows pair up by strike and where the price row stands, which strikes the
// analysis charts keep, the sell-put parameters with their presets and range
// check, and the wheel ledger's money texts and leg form.

import type { components } from "@/lib/api-types";

type S = components["schemas"];
export type Expiry = S["Expiry"];
export type OptionRow = S["OptionRow"];

/** The first expiry at least 20 days out, else the first one; null for none. */
export function defaultExpiry(list: readonly Expiry[] | undefined): string | null {
  if (!list || list.length === 0) return null;
  return (list.find((e) => e.dte >= 20) ?? list[0]).expiry;
}

export interface StrikeRow {
  strike: number;
  call: OptionRow | null;
  put: OptionRow | null;
}

/** One table row per strike holding its call and put, by strike ascending. */
export function strikeRows(rows: readonly OptionRow[]): StrikeRow[] {
  const by = new Map<number, StrikeRow>();
  for (const r of rows) {
    const row = by.get(r.strike) ?? { strike: r.strike, call: null, put: null };
    if (r.cp === "C") row.call = r;
    else if (r.cp === "P") row.put = r;
    by.set(r.strike, row);
  }
  return [...by.values()].sort((a, b) => a.strike - b.strike);
}

/** Where the price row goes: before the first strike above the price (after the last when none is); null without a price. */
export function splitIndex(rows: readonly { strike: number }[], price: number | null | undefined): number | null {
  if (price === null || price === undefined || !Number.isFinite(price)) return null;
  const i = rows.findIndex((r) => r.strike > price);
  return i < 0 ? rows.length : i;
}

/** The distinct strikes within `frac` of the price when that leaves at least 5, else all of them. */
export function strikeWindow(strikes: readonly number[], price: number | null | undefined, frac: number): number[] {
  const all = [...new Set(strikes)].sort((a, b) => a - b);
  if (!price || !Number.isFinite(price)) return all;
  const near = all.filter((k) => Math.abs(k / price - 1) <= frac + 1e-12);
  return near.length >= 5 ? near : all;
}

/** The strike the price marker stands on: the first at or above the price, else the last. */
export function markerStrike(strikes: readonly number[], price: number | null | undefined): number | null {
  if (strikes.length === 0 || price === null || price === undefined) return null;
  return strikes.find((k) => k >= price) ?? strikes[strikes.length - 1];
}

export const EXTRA_COLUMNS = ["gamma", "theta", "vega", "spread_pct"] as const;
export type ExtraColumn = (typeof EXTRA_COLUMNS)[number];
export const EXTRA_LABEL: Record<ExtraColumn, string> = { gamma: "Gamma", theta: "Theta", vega: "Vega", spread_pct: "价差" };

/** The stored extra columns with one switched, always in the fixed order. */
export function toggleExtra(list: readonly string[], col: ExtraColumn): ExtraColumn[] {
  const on = new Set(list);
  if (on.has(col)) on.delete(col);
  else on.add(col);
  return EXTRA_COLUMNS.filter((c) => on.has(c));
}

/** Stored extra columns as read back: only known ones, in the fixed order. */
export function extraColumns(stored: unknown): ExtraColumn[] {
  const list = Array.isArray(stored) ? stored : [];
  return EXTRA_COLUMNS.filter((c) => list.includes(c));
}

/** Put/call open-interest ratio; none when there is no call interest. */
export function putCallRatio(put: number, call: number): number | null {
  return call > 0 ? put / call : null;
}

// ---- Sell Put parameters ----

export interface SellPutParams {
  market: "us" | "cn";
  pool: "both" | "watchlist" | "pool";
  dte_min: number;
  dte_max: number;
  delta_min: number;
  delta_max: number;
  min_oi: number;
  min_volume: number;
  max_spread_pct: number;
  min_ivr: number | null;
  quality: "none" | "basic" | "strict";
  capital_mode: "cash" | "margin";
  sort: "annualized" | "cushion" | "ivr";
}

export const SELLPUT_DEFAULTS: SellPutParams = {
  market: "us",
  pool: "both",
  dte_min: 30,
  dte_max: 45,
  delta_min: 0.15,
  delta_max: 0.3,
  min_oi: 100,
  min_volume: 0,
  max_spread_pct: 15,
  min_ivr: null,
  quality: "none",
  capital_mode: "cash",
  sort: "annualized",
};

/** Stored parameters laid over the defaults: a member missing or of the wrong kind keeps its default. */
export function readParams(stored: unknown): SellPutParams {
  const out: SellPutParams = { ...SELLPUT_DEFAULTS };
  if (!stored || typeof stored !== "object") return out;
  const s = stored as Record<string, unknown>;
  const target = out as unknown as Record<string, unknown>;
  for (const [k, d] of Object.entries(SELLPUT_DEFAULTS)) {
    const v = s[k];
    if (k === "min_ivr") target[k] = typeof v === "number" && Number.isFinite(v) ? v : null;
    else if (typeof v === typeof d && (typeof v !== "number" || Number.isFinite(v))) target[k] = v;
  }
  return out;
}

export type PresetId = "conservative" | "balanced" | "aggressive";

export const PRESETS: ReadonlyArray<{ id: PresetId; label: string; tip: string; set: Partial<SellPutParams> }> = [
  {
    id: "conservative",
    label: "保守",
    tip: "离现价更远的行权价（|Delta| 0.10–0.20）、流动性要求高、只看质量较好的公司：被行权的概率低，权利金也少",
    set: { dte_min: 30, dte_max: 45, delta_min: 0.1, delta_max: 0.2, min_oi: 500, max_spread_pct: 10, min_ivr: null, quality: "strict", sort: "cushion" },
  },
  {
    id: "balanced",
    label: "均衡",
    tip: "常见的折中设置：30–45 天到期、|Delta| 0.15–0.30，权利金和被行权风险都适中",
    set: { dte_min: 30, dte_max: 45, delta_min: 0.15, delta_max: 0.3, min_oi: 100, max_spread_pct: 15, min_ivr: null, quality: "basic", sort: "annualized" },
  },
  {
    id: "aggressive",
    label: "积极",
    tip: "更短的到期、更靠近现价（|Delta| 0.25–0.40），只看 IV Rank 50 以上（权利金相对历史偏贵）：年化高，被行权的概率也高",
    set: { dte_min: 14, dte_max: 30, delta_min: 0.25, delta_max: 0.4, min_oi: 100, max_spread_pct: 20, min_ivr: 50, quality: "none", sort: "ivr" },
  },
];

/** The parameters after a preset; the A-share underlyings take no quality filter. */
export function applyPreset(p: SellPutParams, id: PresetId): SellPutParams {
  const preset = PRESETS.find((x) => x.id === id);
  const next = { ...p, ...(preset?.set ?? {}) };
  if (next.market === "cn") next.quality = "none";
  return next;
}

/** A market switch; cn forces quality none. */
export function withMarket(p: SellPutParams, market: SellPutParams["market"]): SellPutParams {
  return { ...p, market, quality: market === "cn" ? "none" : p.quality };
}

/** The minimum IV rank as the screen uses it: none stays none, a number is held to 0–100. */
export function clampMinIvr(v: number | null): number | null {
  return v === null ? null : Math.min(100, Math.max(0, v));
}

export const RANGE_ERROR = "区间下限不能大于上限";

/** The range message when a lower bound exceeds its upper bound, else null. */
export function rangeError(p: SellPutParams): string | null {
  return p.dte_min > p.dte_max || p.delta_min > p.delta_max ? RANGE_ERROR : null;
}

// ---- Wheel ledger ----

/** Money in the wheel view: "$" for US symbols, "¥" otherwise; "-" before negatives, "+" before positives when signed. */
export function wheelMoney(value: number | null | undefined, symbol: string, signed = false): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return "—";
  const unit = symbol.startsWith("US:") || symbol.startsWith("USI:") ? "$" : "¥";
  const abs = Math.abs(value).toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const sign = value < 0 && abs !== "0.00" ? "-" : signed && value > 0 && abs !== "0.00" ? "+" : "";
  return sign + unit + abs;
}

export const LEG_TYPES = [
  "sell_put",
  "buy_to_close_put",
  "put_expired",
  "put_assigned",
  "sell_call",
  "buy_to_close_call",
  "call_expired",
  "call_assigned",
  "buy_stock",
  "sell_stock",
  "dividend",
  "fee",
] as const;
export type LegType = (typeof LEG_TYPES)[number];

export const isOptionLeg = (t: LegType) => LEG_TYPES.indexOf(t) < 8;
export const needsStrike = (t: LegType) => t === "put_assigned" || t === "call_assigned";

/** The labels of the leg dialog's fields for a type. */
export function legLabels(t: LegType): { qty: string; price: string; strike: string } {
  const option = isOptionLeg(t);
  const stock = t === "buy_stock" || t === "sell_stock";
  return {
    qty: option ? "数量（张）" : t === "dividend" ? "股数" : stock ? "数量（股）" : "数量",
    price: option ? "每股权利金" : stock ? "成交价" : t === "dividend" ? "每股分红" : "金额",
    strike: needsStrike(t) ? "行权价 *" : "行权价",
  };
}

/**
 * The bounds the leg route holds each number of a leg to, so that its field
 * refuses what the route would (a strike of 0, a negative count, premium or
 * fee) and names it, rather than the save failing afterwards.
 */
export const LEG_BOUNDS = {
  strike: { max: 1e6, validate: (v: number) => (v > 0 ? null : "须大于 0") },
  qty: { min: 0, max: 1e7 },
  price: { min: 0, max: 1e6 },
  fees: { min: 0, max: 1e8 },
} as const;

/** The longest note (in characters) the pool and wheel routes keep. */
export const NOTE_MAX = 500;

/**
 * The most contracts a pool entry may hold at a time: the route keeps a 64-bit
 * whole number, but a page sends whole numbers exactly only up to 2^53 − 1, so
 * a longer one (a slip of typing) is refused by its field, not by the route.
 */
export const MAX_POOL_CONTRACTS = Number.MAX_SAFE_INTEGER;

/** The pool dialog's and the new-cycle dialog's names of their fields, by the names the routes give them in a refusal. */
export const POOL_FIELD_NAMES = { symbol: "标的", max_contracts: "每次最多张数", max_capital: "最多占用资金", note: "备注" } as const;
export const CYCLE_FIELD_NAMES = { symbol: "标的", note: "备注" } as const;

/** The dialog's names of a leg's fields, by the names the leg route gives them in a refusal. */
export function legFieldNames(t: LegType): Record<keyof LegForm, string> {
  const labels = legLabels(t);
  return { type: "类型", date: "日期", contract: "合约代码", strike: "行权价", expiry: "到期日", qty: labels.qty, price: labels.price, fees: "费用", note: "备注" };
}

export interface LegForm {
  type: LegType;
  date: string;
  contract: string;
  strike: string;
  expiry: string;
  qty: string;
  price: string;
  fees: string;
  note: string;
}

const isNumber = (t: string) => t.trim() !== "" && Number.isFinite(Number(t));
const blankNull = (t: string) => (t.trim() === "" ? null : t.trim());

/** Whether the leg can be saved: numbers where numbers go, a positive strike when required, a year-month-day date. */
export function legValid(f: LegForm): boolean {
  if (!isNumber(f.qty) || !isNumber(f.price) || !isNumber(f.fees)) return false;
  if (needsStrike(f.type) && !(isNumber(f.strike) && Number(f.strike) > 0)) return false;
  return /^\d{4}-\d{2}-\d{2}$/.test(f.date);
}

/** The body the leg route takes; option fields only for option types. */
export function legBody(f: LegForm): Record<string, unknown> {
  const body: Record<string, unknown> = {
    type: f.type,
    date: f.date,
    qty: Number(f.qty),
    price: Number(f.price),
    fees: Number(f.fees),
    note: blankNull(f.note),
  };
  if (isOptionLeg(f.type)) {
    body.contract = blankNull(f.contract);
    body.strike = isNumber(f.strike) ? Number(f.strike) : null;
    body.expiry = blankNull(f.expiry);
  }
  return body;
}

/** A cycle answer laid into a cached list in place of its older copy. */
export function replaceCycle<T extends { id: number }>(list: T[] | undefined, cycle: T): T[] | undefined {
  if (!list) return list;
  return list.map((c) => (c.id === cycle.id ? cycle : c));
}
