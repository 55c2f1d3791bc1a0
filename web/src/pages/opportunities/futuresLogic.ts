// Pure rules of the futures and positioning pages.

export type CotWeeks = 52 | 156 | 260;

export const COT_RANGES: ReadonlyArray<{ weeks: CotWeeks; label: string }> = [
  { weeks: 52, label: "1年" },
  { weeks: 156, label: "3年" },
  { weeks: 260, label: "5年" },
];

/** The COT index box stands out above 90 and below 10 (90 and 10 themselves do not). */
export function cotExtreme(index: number | null | undefined): boolean {
  return typeof index === "number" && Number.isFinite(index) && (index > 90 || index < 10);
}

/** A tick with at most 4 decimals and no trailing zeros (0.5000 → "0.5", 1 → "1"). */
export function tickText(tick: number): string {
  return String(Number(tick.toFixed(4)));
}

export interface VarietySpec {
  verified: boolean;
  multiplier: number | null;
  tick: number | null;
  night_end: string | null;
}

/** "每手 …" and " · 最小变动 …" (only for checked varieties), then the night session. */
export function specLine(v: VarietySpec): string {
  const mult = v.verified && v.multiplier !== null ? String(v.multiplier) : "—";
  const tick = v.verified && v.tick !== null ? tickText(v.tick) : "—";
  const night = v.night_end === null ? " · 夜盘 —" : v.night_end === "none" ? " · 无夜盘" : ` · 夜盘至 ${v.night_end}`;
  return `每手 ${mult} · 最小变动 ${tick}${night}`;
}

/** A curve point's value: the settlement unless it is 0 (or missing), else the last price. */
export function curveValue(p: { settle: number | null; price: number | null }): number | null {
  return p.settle !== null && p.settle !== 0 ? p.settle : p.price;
}

/**
 * Where the last known value stands among the known values, 0–100: (below +
 * (equal − 1) ÷ 2) ÷ (n − 1) × 100; none with fewer than 20 values.
 */
export function basisPercentile(values: ReadonlyArray<number | null>): number | null {
  const known = values.filter((v): v is number => typeof v === "number" && Number.isFinite(v));
  if (known.length < 20) return null;
  const last = known[known.length - 1];
  const below = known.filter((v) => v < last).length;
  const equal = known.filter((v) => v === last).length;
  // Multiplied before dividing, so 11.5 of 20 reads exactly 57.5 (shown as 58).
  return ((below + (equal - 1) / 2) * 100) / (known.length - 1);
}

/** The months of every curve in order, each once. */
export function curveMonths(curves: ReadonlyArray<ReadonlyArray<{ month: string }>>): string[] {
  return [...new Set(curves.flatMap((c) => c.map((p) => p.month)))].sort();
}
