// Pure rules of the recorded views page: group lines of the statistics, the
// confidence warning, the allowed dates, the symbols a view may name and the
// names of its fields.

import { label, localToday, marketOfSymbol, marketToday, utcDate } from "@/format";
import { dateRefusal } from "@/widgets/inputs";

export interface GroupStat {
  key: string;
  n: number;
  accuracy_ratio: number | null;
}

const pct = (r: number) => `${Math.round(r * 100)}%`;

/** "<name> 60%（5 条）" or "<name> —（少于 3 条）". */
export function groupText(name: string, g: GroupStat): string {
  return g.accuracy_ratio === null || g.accuracy_ratio === undefined ? `${name} —（少于 3 条）` : `${name} ${pct(g.accuracy_ratio)}（${g.n} 条）`;
}

export type GroupKind = "view" | "horizon" | "confidence" | "tag";

export function groupName(kind: GroupKind, key: string): string {
  if (kind === "view") return label("decisionView", key);
  if (kind === "horizon") return `${key} 日`;
  if (kind === "confidence") return `${key} 星`;
  return key;
}

export const groupLine = (kind: GroupKind, groups: readonly GroupStat[]) => groups.map((g) => groupText(groupName(kind, g.key), g)).join(" · ");

/** Record-weighted accuracy of the groups that have one, with their record count. */
function weighted(groups: readonly GroupStat[]): { n: number; acc: number } {
  const rated = groups.filter((g) => g.accuracy_ratio !== null && g.accuracy_ratio !== undefined);
  const n = rated.reduce((s, g) => s + g.n, 0);
  return { n, acc: n ? rated.reduce((s, g) => s + (g.accuracy_ratio as number) * g.n, 0) / n : 0 };
}

/** True when 4–5 star views (≥ 3 rated records) are not more accurate than 1–2 star views (≥ 3 rated records). */
export function confidenceNotBetter(byConfidence: readonly GroupStat[]): boolean {
  const high = weighted(byConfidence.filter((g) => g.key === "4" || g.key === "5"));
  const low = weighted(byConfidence.filter((g) => g.key === "1" || g.key === "2"));
  return high.n >= 3 && low.n >= 3 && high.acc <= low.acc;
}

/** How many days before today a new view may be dated. */
const VIEW_DAYS_BACK = 3;

/**
 * The dates a new view may carry, as the route judges them: today in the
 * market of `symbol` (local time before a security is chosen) and the three
 * days before it.
 */
export function viewDateWindow(symbol: string | null, now: Date = new Date()): { earliest: string; latest: string } {
  const market = symbol ? marketOfSymbol(symbol) : undefined;
  const latest = market ? marketToday(market, now) : localToday(now);
  const [y, m, d] = latest.split("-").map(Number);
  return { earliest: utcDate(Date.UTC(y, m - 1, d - VIEW_DAYS_BACK)), latest };
}

/** What a new view's typed date earns against its window (see viewDateWindow), or null when it may be sent. */
export function viewDateRefusal(text: string, dates: { earliest: string; latest: string }): string | null {
  const own = dateRefusal(text, dates.latest);
  if (own !== null) return own;
  return text < dates.earliest ? `只能记录最近 ${VIEW_DAYS_BACK} 天内的判断（最早 ${dates.earliest}）` : null;
}

/** The dialog's names of a view's fields, by the paths the decision routes give them in a refusal. */
export const DECISION_FIELD_NAMES = {
  symbol: "证券",
  date: "日期",
  view: "判断",
  horizon_days: "周期",
  confidence: "信心",
  benchmark: "基准",
  reason: "理由",
  tags: "标签",
} as const;

const VIEW_PREFIXES = ["SH:", "SZ:", "BJ:", "HK:", "US:", "HKI:", "USI:"];
export const viewSymbolAllowed = (symbol: string) => VIEW_PREFIXES.some((p) => symbol.startsWith(p));
