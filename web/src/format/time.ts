// Date and time formatters. They show the machine's local time unless a market
// zone is named; an empty or unreadable input gives "—".

import { DASH } from "./number";

export type TimeInput = string | number | Date | null | undefined;

function toDate(t: TimeInput): Date | null {
  if (t === null || t === undefined || t === "") return null;
  const d = t instanceof Date ? t : new Date(t);
  return Number.isNaN(d.getTime()) ? null : d;
}

const p2 = (n: number) => String(n).padStart(2, "0");

function ymd(d: Date): string {
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
}

function hm(d: Date): string {
  return `${p2(d.getHours())}:${p2(d.getMinutes())}`;
}

export function dash(text: string | null | undefined): string {
  return text ? text : DASH;
}

/** "2024-03-05" reads "03-05" in 2024 and stays whole in other years. */
export function shortDate(date: string | null | undefined): string {
  if (!date) return DASH;
  const year = String(new Date().getFullYear());
  return date.startsWith(year + "-") ? date.slice(5) : date;
}

// A bare calendar date ("2026-12-31") names a day, not a moment: it is shown as
// it is, never moved through a time zone.
const DATE_ONLY = /^\d{4}-\d{2}-\d{2}$/;

/** The local calendar date of a moment, "YYYY-MM-DD"; a bare date stays as given. */
export function fmtDate(t: TimeInput): string {
  if (typeof t === "string" && DATE_ONLY.test(t)) return t;
  const d = toDate(t);
  return d ? ymd(d) : DASH;
}

export function fmtTime(t: TimeInput, now: Date = new Date()): string {
  if (typeof t === "string" && DATE_ONLY.test(t)) return shortDate(t);
  const d = toDate(t);
  if (!d) return DASH;
  if (ymd(d) === ymd(now)) return hm(d);
  if (d.getFullYear() === now.getFullYear()) return `${p2(d.getMonth() + 1)}-${p2(d.getDate())} ${hm(d)}`;
  return ymd(d);
}

export function fmtDateTime(t: TimeInput): string {
  if (typeof t === "string" && DATE_ONLY.test(t)) return t;
  const d = toDate(t);
  if (!d) return DASH;
  return `${ymd(d)} ${hm(d)}:${p2(d.getSeconds())}`;
}

// Midnight in the zone the value was written in: a daily value's as-of time
// (a rate of a day, a close), which names the day and no moment in it.
const MIDNIGHT = /^(\d{4}-\d{2}-\d{2})[T ]00:00(:00(\.0+)?)?(Z|[+-]\d{2}:?\d{2})?$/;

/** An as-of time: a day ("2025-10-15") when the value names only its date, else date and time to the second. */
export function fmtAsOf(t: TimeInput): string {
  const m = typeof t === "string" ? MIDNIGHT.exec(t) : null;
  return m ? m[1] : fmtDateTime(t);
}

export function fmtRelative(t: TimeInput): string {
  const d = toDate(t);
  if (!d) return DASH;
  const diff = Date.now() - d.getTime();
  if (diff < 60_000) return "刚刚";
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} 小时前`;
  return fmtTime(d);
}

export function utcDate(ms: number): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return DASH;
  return d.toISOString().slice(0, 10);
}

const MARKET_ZONE: Record<string, string> = {
  cn: "Asia/Shanghai",
  cf: "Asia/Shanghai",
  hk: "Asia/Hong_Kong",
  us: "America/New_York",
};

export function zoneOfMarket(market: string | null | undefined): string {
  return (market && MARKET_ZONE[market]) || "Asia/Shanghai";
}

/** Today's calendar date in the market's own zone, "YYYY-MM-DD". */
export function marketToday(market: string | null | undefined, now: Date = new Date()): string {
  const parts = new Intl.DateTimeFormat("en-CA", {
    timeZone: zoneOfMarket(market),
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
  }).formatToParts(now);
  const get = (type: string) => parts.find((p) => p.type === type)?.value ?? "";
  return `${get("year")}-${get("month")}-${get("day")}`;
}

/** Today's date in local time, "YYYY-MM-DD": the default and latest date a user may pick (trades, journal, reports). */
export function localToday(now: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

const ISO_DATE = /^\d{4}-\d{2}-\d{2}$/;

/**
 * The dates the backend takes in a date parameter: from 1990-01-01 (before
 * any stored market data) to 366 days after today in China, the backend's
 * day; it refuses any other as a slip of typing. For a date field's min/max.
 */
export function dateParamBounds(now: Date = new Date()): { min: string; max: string } {
  const [y, m, d] = marketToday("cn", now).split("-").map(Number);
  return { min: "1990-01-01", max: utcDate(Date.UTC(y, m - 1, d + 366)) };
}

/** Why a from–to date filter (either end may be empty) cannot be asked for, in words, or null when it can. */
export function dateRangeProblem(start: string, end: string, now: Date = new Date()): string | null {
  const { min, max } = dateParamBounds(now);
  const outside = (date: string) => date !== "" && (!ISO_DATE.test(date) || date < min || date > max);
  if (outside(start) || outside(end)) return `${outside(start) ? "开始" : "结束"}日期应在 ${min} 到 ${max} 之间`;
  if (start && end && start > end) return "开始日期不能晚于结束日期";
  return null;
}

let chinaHourFormat: Intl.DateTimeFormat | undefined;

/** The hour (0–23) of a moment in China time. */
export function chinaHour(now: Date = new Date()): number {
  // Making a formatter costs far more than using one, and the status bar asks on every render.
  chinaHourFormat ??= new Intl.DateTimeFormat("en-GB", { timeZone: "Asia/Shanghai", hour: "2-digit", hourCycle: "h23" });
  return Number(chinaHourFormat.format(now));
}
