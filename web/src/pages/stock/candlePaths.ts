// The combined chart's candles drawn as one path per direction. ECharts'
// candlestick series lays out, styles and paints each candle as its own
// element with its own item model and hover states on every redraw, about
// half of the chart's drawing time and of its garbage; one path per direction
// costs one of each. The candle under the pointer, for its tip, its
// click and its hover look, is found from the geometry the path keeps.
//
// Contract: `candleLayout` places candles exactly as the candlestick series
// does on a category axis with bands (body half a band wide, edges and wicks
// on half pixels) and signs them as it does (a flat candle follows the close
// before it); a path of the registered shape draws its candles but `skip`,
// answers "under the pointer" as the series' own elements did (the body, and
// within 2.5 px of its outline and wicks) and tells its `hover`.

import { fmtTip } from "@/format";
import { echarts, tipBlock, tipLine } from "@/widgets/charts";
import type { Box } from "./binPaths";

export const CANDLES_SHAPE = "qxCandles";
/** The name of the candle drawn hovered (a 2 px outline) in place of the path's own. */
export const LIT_CANDLE = "litCandle";

/** Half the stroke width the pointer counts as on a line (ECharts' stroke hit threshold is 5 px). */
const REACH = 2.5;
/** Points per candle in `ends`: body corners (4), wick top pair, wick bottom pair. */
const PTS = 16;

export interface Ohlc {
  open: number;
  close: number;
  low: number;
  high: number;
}

/** One direction's candles: 8 points (x, y) each, and each one's index among the bars. */
export interface CandleRun {
  sign: 1 | -1;
  ends: number[];
  bars: number[];
}

function subPixel(position: number, lineWidth: number, positive?: boolean): number {
  const doubled = Math.round(position * 2);
  return (doubled + Math.round(lineWidth)) % 2 === 0 ? doubled / 2 : (doubled + (positive ? 1 : -1)) / 2;
}

const linear = (t: number, r0: number, r1: number) => (t === 0 ? r0 : t === 1 ? r1 : t * (r1 - r0) + r0);

/** The direction of bar `i`: down when it closed below its open, flat ones by the close before. */
export function candleSign(bars: readonly Ohlc[], i: number): 1 | -1 {
  const b = bars[i];
  if (b.open > b.close) return -1;
  if (b.open < b.close) return 1;
  return i > 0 && bars[i - 1].close > b.close ? -1 : 1;
}

/**
 * The candles of `bars` in the grid `box` with prices over `range`: their
 * runs by direction (up first) and the body width; `simple` when bodies are
 * too narrow to draw (a line from high to low instead).
 */
export function candleLayout(bars: readonly Ohlc[], box: Box, range: readonly [number, number]) {
  const n = bars.length;
  const band = box.width / (n || 1);
  const width = Math.max(band / 2, 1);
  const x0 = box.x + band / 2;
  const x1 = box.x + box.width - band / 2;
  const bottom = box.y + box.height;
  const y = (v: number) => linear((v - range[0]) / (range[1] - range[0]), bottom, box.y);
  const runs: Record<1 | -1, CandleRun> = { 1: { sign: 1, ends: [], bars: [] }, [-1]: { sign: -1, ends: [], bars: [] } };
  for (let i = 0; i < n; i++) {
    const b = bars[i];
    if (![b.open, b.close, b.low, b.high].every(Number.isFinite)) continue;
    const x = linear(n > 1 ? i / (n - 1) : 0.5, x0, x1);
    const top = y(Math.max(b.open, b.close));
    const base = y(Math.min(b.open, b.close));
    const left = subPixel(x - width / 2, 1, true);
    const right = subPixel(x + width / 2, 1, false);
    const mid = subPixel(x, 1);
    const run = runs[candleSign(bars, i)];
    run.ends.push(left, top, right, top, right, base, left, base, mid, y(b.high), mid, top, mid, y(b.low), mid, base);
    run.bars.push(i);
  }
  return { runs: [runs[1], runs[-1]], width, simple: width <= 1.3 };
}

/** Whether (x, y) is on candle `k` of `ends` as the series' element counted it: the body, its outline and the wicks, with reach. */
export function onCandle(ends: readonly number[], k: number, x: number, y: number): boolean {
  const o = k * PTS;
  const left = ends[o];
  const right = ends[o + 2];
  const top = ends[o + 1];
  const base = ends[o + 5];
  const mid = ends[o + 8];
  const high = ends[o + 9];
  const low = ends[o + 13];
  if (x >= left - REACH && x <= right + REACH && y >= top - REACH && y <= base + REACH) return true;
  return x >= mid - REACH && x <= mid + REACH && y >= Math.min(high, top) - REACH && y <= Math.max(low, base) + REACH;
}

/** The candle of `ends` under (x, y), `prefer` first (the hovered one is drawn on top), then the last drawn; -1 when none. */
export function candleAt(ends: readonly number[], x: number, y: number, prefer = -1): number {
  if (prefer >= 0 && prefer * PTS < ends.length && onCandle(ends, prefer, x, y)) return prefer;
  for (let k = ends.length / PTS - 1; k >= 0; k--) if (onCandle(ends, k, x, y)) return k;
  return -1;
}

interface CandlesShape {
  ends: number[];
  bars: number[];
  simple: boolean;
  skip: number;
  hover: CandleHover | null;
}

interface CandlesPath {
  shape: CandlesShape;
  style: { lineWidth?: number };
  parent: { childOfName(name: string): unknown } | null;
  transformCoordToLocal(x: number, y: number): number[];
  setShape(shape: Partial<CandlesShape>): void;
}

type Ctx = { moveTo(x: number, y: number): void; lineTo(x: number, y: number): void; closePath(): void };

echarts.graphic.registerShape(
  CANDLES_SHAPE,
  echarts.graphic.extendShape({
    shape: { ends: [], bars: [], simple: false, skip: -1, hover: null } as CandlesShape,
    buildPath(ctx: Ctx, shape: CandlesShape) {
      const e = shape.ends;
      for (let o = 0, k = 0; o < e.length; o += PTS, k++) {
        if (k === shape.skip) continue;
        if (shape.simple) {
          ctx.moveTo(e[o + 8], e[o + 9]);
          ctx.lineTo(e[o + 12], e[o + 13]);
          continue;
        }
        ctx.moveTo(e[o], e[o + 1]);
        ctx.lineTo(e[o + 2], e[o + 3]);
        ctx.lineTo(e[o + 4], e[o + 5]);
        ctx.lineTo(e[o + 6], e[o + 7]);
        ctx.closePath();
        ctx.moveTo(e[o + 8], e[o + 9]);
        ctx.lineTo(e[o + 10], e[o + 11]);
        ctx.moveTo(e[o + 12], e[o + 13]);
        ctx.lineTo(e[o + 14], e[o + 15]);
      }
    },
    // The pointer is looked up here, before any handler of its event runs
    // (the tooltip's and the click's among them), over every candle, the lit
    // one included.
    contain(this: CandlesPath, x: number, y: number) {
      if (!this.shape.hover) return false;
      const [lx, ly] = this.transformCoordToLocal(x, y);
      const k = candleAt(this.shape.ends, lx, ly, this.shape.skip);
      if (k >= 0) this.shape.hover.hit(this, k);
      return k >= 0;
    },
  } as unknown as Parameters<typeof echarts.graphic.extendShape>[0]) as unknown as Parameters<typeof echarts.graphic.registerShape>[1],
);

/**
 * The candle under the pointer: the bar's index for the tooltip and the
 * click, -1 off the candles; drawn hovered (its outline 2 px wide, over its
 * neighbours) by the group's lit candle.
 */
export class CandleHover {
  bar = -1;
  private path: CandlesPath | null = null;
  private lit: CandlesPath | null = null;

  /** The pointer over candle `k` of `path`. */
  hit(path: CandlesPath, k: number): void {
    if (this.path !== path) this.leave();
    this.bar = path.shape.bars[k];
    if (this.path === path && path.shape.skip === k) return;
    this.path = path;
    path.setShape({ skip: k });
    const lit = path.parent?.childOfName(LIT_CANDLE) as CandlesPath | undefined;
    if (!lit) return;
    lit.setShape({ ends: path.shape.ends.slice(k * PTS, (k + 1) * PTS), simple: path.shape.simple, skip: -1 });
    this.lit = lit;
  }

  /** The pointer left `target`: unlit when it is the lit path (it may already be over the other one). */
  out(target: unknown): void {
    if (target === this.path) this.leave();
  }

  leave(): void {
    this.path?.setShape({ skip: -1 });
    this.lit?.setShape({ ends: [] });
    this.path = null;
    this.lit = null;
    this.bar = -1;
  }
}

const LOOK = "font-size:14px;color:#6d6e73;";

/**
 * The tip the candlestick series wrote for a candle (ECharts' default item
 * tooltip markup in its default text colour): the date with the candle's
 * colour, then open, close, lowest and highest as the price axis reads them.
 */
export function candleTip(date: string, bar: Ohlc, colour: string): string {
  const fmt = echarts.format;
  const sub = fmt.getTooltipMarker({ color: colour, type: "subItem" } as Parameters<typeof fmt.getTooltipMarker>[0]) as string;
  const values = (
    [
      ["开盘", bar.open],
      ["收盘", bar.close],
      ["最低", bar.low],
      ["最高", bar.high],
    ] as const
  ).map(([name, v]) => tipLine(sub, name, fmtTip(v, "price"), 10, LOOK));
  return tipBlock([tipLine(fmt.getTooltipMarker(colour) as string, fmt.encodeHTML(date), "", 0, LOOK), ...values]);
}
