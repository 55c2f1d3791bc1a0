// Colours for canvas charts and heat maps. The stylesheet owns the palette (see
// styles.css); canvas code cannot use CSS variables, so it reads them once per
// theme change through readTokens and mixes from there.

const TOKEN_PROPS = {
  bg: "--bg",
  bgElevated: "--bg-elevated",
  bgSunken: "--bg-sunken",
  bgHover: "--bg-hover",
  bgActive: "--bg-active",
  fg: "--fg",
  fgMuted: "--fg-muted",
  fgSubtle: "--fg-subtle",
  border: "--border",
  borderStrong: "--border-strong",
  brand: "--brand",
  warn: "--warn",
  danger: "--danger",
  info: "--info",
  flat: "--flat",
  up: "--up",
  down: "--down",
  red: "--red",
  green: "--green",
  grid: "--chart-grid",
  axis: "--chart-axis",
  crosshair: "--chart-crosshair",
  neutral: "--chart-neutral",
  support: "--chart-support",
  resistance: "--chart-resistance",
  channel: "--chart-channel",
  fib: "--chart-fib",
  poc: "--chart-poc",
  squeeze: "--chart-squeeze",
  pattern: "--chart-pattern",
  bi: "--chart-bi",
  zhongshu: "--chart-zhongshu",
  heatZero: "--heat-zero",
  heatNull: "--heat-null",
  heatSeqLo: "--heat-seq-lo",
  heatSeqHi: "--heat-seq-hi",
} as const;

export type TokenName = keyof typeof TOKEN_PROPS;
export type Tokens = Record<TokenName, string> & { ind: string[] };

const FALLBACK = "#808080";

let cache: { version: number; tokens: Tokens } | null = null;

/** Forgets the read tokens; the theme store calls it whenever the palette changes. */
export function dropTokenCache(): void {
  cache = null;
}

export function readTokens(version: number): Tokens {
  if (cache && cache.version === version) return cache.tokens;
  const style = typeof document !== "undefined" ? getComputedStyle(document.documentElement) : null;
  const read = (prop: string) => style?.getPropertyValue(prop).trim() || FALLBACK;
  const tokens = {} as Tokens;
  for (const [name, prop] of Object.entries(TOKEN_PROPS)) tokens[name as TokenName] = read(prop);
  tokens.ind = [1, 2, 3, 4, 5, 6].map((i) => read(`--ind-${i}`));
  cache = { version, tokens };
  return tokens;
}

function parseHex(colour: string): [number, number, number] | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour.trim());
  if (!m) return null;
  let h = m[1];
  if (h.length === 3) h = h[0] + h[0] + h[1] + h[1] + h[2] + h[2];
  return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16)];
}

const hex2 = (n: number) => Math.max(0, Math.min(255, n)).toString(16).padStart(2, "0");

/** "rgba(r, g, b, a)" of a hex colour; other colour forms come back unchanged. */
export function withAlpha(colour: string, alpha: number): string {
  const rgb = parseHex(colour);
  if (!rgb) return colour;
  return `rgba(${rgb[0]}, ${rgb[1]}, ${rgb[2]}, ${alpha})`;
}

export function mixColour(a: string, b: string, t: number): string {
  const ca = parseHex(a);
  const cb = parseHex(b);
  if (!ca || !cb) return a;
  const out = ca.map((v, i) => Math.round(v + (cb[i] - v) * t));
  return "#" + out.map(hex2).join("");
}

function luminance(colour: string): number {
  const rgb = parseHex(colour);
  if (!rgb) return 0;
  const lin = rgb.map((c) => {
    const x = c / 255;
    return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4);
  });
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
}

/** Dark text on light backgrounds, white on dark ones. */
export function contrastText(colour: string): string {
  return luminance(colour) > 0.45 ? "#111111" : "#ffffff";
}

type Tone = Pick<Tokens, "up" | "down" | "flat">;

export function changeColour(value: number | null | undefined, tokens: Tone): string {
  if (value === null || value === undefined || Number.isNaN(value) || value === 0) return tokens.flat;
  return value > 0 ? tokens.up : tokens.down;
}

export function changeClass(value: number | null | undefined): "text-up" | "text-down" | "text-flat" {
  if (typeof value !== "number" || !Number.isFinite(value) || value === 0) return "text-flat";
  return value > 0 ? "text-up" : "text-down";
}

export interface HeatScale {
  kind: "diverging" | "sequential";
  min: number;
  max: number;
  mid?: number;
  log?: boolean;
}

const clamp01 = (x: number) => Math.max(0, Math.min(1, x));

export function heatColour(
  value: number | null | undefined,
  scale: HeatScale,
  tokens: Pick<Tokens, "up" | "down" | "heatZero" | "heatNull" | "heatSeqLo" | "heatSeqHi">,
): string {
  if (value === null || value === undefined || Number.isNaN(value)) return tokens.heatNull;
  const tr = scale.log ? (x: number) => Math.log10(Math.max(x, 1)) : (x: number) => x;
  const v = tr(value);
  const min = tr(scale.min);
  const max = tr(scale.max);
  if (scale.kind === "diverging") {
    const mid = tr(scale.mid ?? 0);
    const f = (x: number) => Math.pow(clamp01(x), 0.7);
    if (v >= mid) return mixColour(tokens.heatZero, tokens.up, f((v - mid) / (max - mid || 1)));
    return mixColour(tokens.heatZero, tokens.down, f((mid - v) / (mid - min || 1)));
  }
  return mixColour(tokens.heatSeqLo, tokens.heatSeqHi, clamp01((v - min) / (max - min || 1)));
}
