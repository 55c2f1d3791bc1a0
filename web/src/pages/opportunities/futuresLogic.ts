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
