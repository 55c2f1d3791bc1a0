// Geometry and styles of the analysis figures: where each line, box, marker
// and bar goes in pane pixels, and the style a drawing's role gives it. Pure
// functions, so the overlay templates only turn these into component figures.

import type { Tokens } from "@/format/colours";

export interface Pt {
  x: number;
  y: number;
}

export interface RoleStyle {
  colour: string;
  width: number | null;
  dashed: boolean;
  fill: number | null;
}

type RoleRow = [keyof Tokens, number | "strength" | null, boolean, number | null];

const ROLES: Record<string, RoleRow> = {
  support: ["support", "strength", false, null],
  resistance: ["resistance", "strength", false, null],
  trend_up: ["up", 1.5, false, null],
  trend_down: ["down", 1.5, false, null],
  channel: ["channel", 1, false, null],
  channel_mid: ["channel", 1, true, null],
  signal_bull: ["up", null, false, null],
  signal_bear: ["down", null, false, null],
  signal_neutral: ["neutral", null, false, null],
  count_up: ["up", null, false, null],
  count_down: ["down", null, false, null],
  divergence_bull: ["up", 1.5, false, null],
  divergence_bear: ["down", 1.5, false, null],
  fib_level: ["fib", 1, false, 0.08],
  poc: ["poc", 2, false, null],
  value_area: ["poc", 1, true, null],
  squeeze: ["squeeze", null, false, 0.12],
  pattern: ["pattern", 1.5, false, 0.1],
  neckline: ["pattern", 1, true, null],
  target: ["pattern", null, false, null],
  bi: ["bi", 1, false, null],
  segment: ["bi", 2.5, false, null],
  zhongshu: ["zhongshu", 1, false, 0.12],
  label: ["fg", null, false, null],
};

/** The style of a role; `strength` (0–1, default 0.25) widens support and resistance lines. */
export function roleStyle(role: string | null | undefined, strength: number | null | undefined, tokens: Tokens): RoleStyle {
  const row = ROLES[role ?? "label"];
  if (!row) return { colour: tokens.neutral, width: 1, dashed: false, fill: null };
  const [colour, width, dashed, fill] = row;
  const s = typeof strength === "number" && Number.isFinite(strength) ? strength : 0.25;
  return {
    colour: colour === "ind" ? tokens.neutral : (tokens[colour] as string),
    width: width === "strength" ? 1 + 2 * s : width,
    dashed,
    fill,
  };
}

/** A ray from a through b to the pane's right edge; drawn right to left (or straight up) it ends at b. */
export function rayEnd(a: Pt, b: Pt, right: number): Pt {
  if (b.x <= a.x) return b;
  return { x: right, y: a.y + ((b.y - a.y) * (right - a.x)) / (b.x - a.x) };
}

export interface MarkerPlace {
  above: boolean;
  /** The y the marker points at: the bar's high (above) or low (below), else the point's own y. */
  y: number;
}

export function markerPlace(
  position: unknown,
  bar: { high: number; low: number } | null | undefined,
  pointY: number,
  toY: (price: number) => number,
): MarkerPlace {
  const above = position !== "below";
  if (!bar) return { above, y: pointY };
  return { above, y: toY(above ? bar.high : bar.low) };
}

/** The triangle of a marker: 8 px wide, 6 px tall, its tip 8 px from y pointing at the bar. */
export function markerTriangle(x: number, y: number, above: boolean): Pt[] {
  const tip = above ? y - 8 : y + 8;
  const base = above ? tip - 6 : tip + 6;
  return [
    { x, y: tip },
    { x: x - 4, y: base },
    { x: x + 4, y: base },
  ];
}

export interface FibLevel {
  ratio: number;
  price: number | null | undefined;
}

export interface FibLine {
  ratio: number;
  price: number;
  dashed: boolean;
}

export interface FibPlan {
  lines: FibLine[];
  band: [number, number] | null;
}

/** Levels with a finite price; the band between 0.382 and 0.618 only when both exist. */
export function fibPlan(levels: readonly FibLevel[] | null | undefined): FibPlan {
  const lines: FibLine[] = [];
  for (const l of levels ?? []) {
    if (typeof l?.price !== "number" || !Number.isFinite(l.price)) continue;
    lines.push({ ratio: l.ratio, price: l.price, dashed: Math.abs(l.ratio - 0.5) < 1e-9 });
  }
  const at = (r: number) => lines.find((l) => Math.abs(l.ratio - r) < 1e-9)?.price;
  const lo = at(0.382);
  const hi = at(0.618);
  return { lines, band: lo !== undefined && hi !== undefined ? [lo, hi] : null };
}

export interface ProfileBin {
  low: number;
  high: number;
  volume: number;
  up: number;
  down: number;
}

export interface ProfileRect {
  x: number;
  y: number;
  width: number;
  height: number;
  tone: "up" | "down";
  alpha: number;
}

/**
 * The bars of a volume profile in pane pixels: per bin an up part and a down
 * part scaled to the largest bin (width ratio of the pane), the up part at the
 * chosen edge; bins inside the value area more opaque.
 */
export function profileRects(
  bins: readonly ProfileBin[],
  opts: { left: number; width: number; widthRatio?: number; side?: string; val?: number | null; vah?: number | null },
  toY: (price: number) => number,
): ProfileRect[] {
  const ratio = opts.widthRatio ?? 0.25;
  const m = Math.max(0, ...bins.map((b) => b.volume)) || 1;
  const out: ProfileRect[] = [];
  const right = opts.side !== "left";
  for (const b of bins) {
    const yTop = toY(b.high);
    const yBottom = toY(b.low);
    const height = Math.max(1, Math.abs(yBottom - yTop) - 1);
    const y = Math.min(yTop, yBottom);
    const upW = (b.up / m) * opts.width * ratio;
    const downW = (b.down / m) * opts.width * ratio;
    const inside = opts.val != null && opts.vah != null && b.low >= opts.val && b.high <= opts.vah;
    const alpha = inside ? 0.5 : 0.2;
    const edge = right ? opts.left + opts.width : opts.left;
    if (right) {
      if (upW > 0) out.push({ x: edge - upW, y, width: upW, height, tone: "up", alpha });
      if (downW > 0) out.push({ x: edge - upW - downW, y, width: downW, height, tone: "down", alpha });
    } else {
      if (upW > 0) out.push({ x: edge, y, width: upW, height, tone: "up", alpha });
      if (downW > 0) out.push({ x: edge + upW, y, width: downW, height, tone: "down", alpha });
    }
  }
  return out;
}

/**
 * The candle pane's top gap in the component's ratio, leaving room for the
 * legend lines (more lines on narrow charts).
 */
export function legendTopGap(width: number, paneHeight: number): number {
  const lines = width < 560 ? 5 : width < 900 ? 4 : 3;
  const reserved = Math.min(lines * 20 + 20, paneHeight * 0.45);
  if (paneHeight - reserved <= 0) return 0.99;
  return Math.min((reserved * 1.08) / (paneHeight - reserved), 0.99);
}

// The time axis's tick texts are centred on their ticks; one whose half width
// passes an end of the axis would be cut by the canvas ("026-08-17"). A digit
// of the 12 px axis text is under 7 px wide.
const TICK_CHAR_PX = 7;

/** The time axis's ticks whose whole text fits between the axis's ends. */
export function ticksInside<T extends { coord: number; text: string }>(ticks: readonly T[], width: number): T[] {
  return ticks.filter((t) => {
    const half = (t.text.length * TICK_CHAR_PX) / 2;
    return t.coord - half >= 0 && t.coord + half <= width;
  });
}
