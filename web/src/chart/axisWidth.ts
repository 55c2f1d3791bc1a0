// The width the chart component will give its value axes once a load's bars
// are shown, worked out before they are. The component sizes the axes by their
// texts (each pane's tick labels, the crosshair's label at the pane's top and
// the last price mark) and every canvas of the chart is sized again when that
// width changes; sizing the empty chart at the coming width first, in a frame
// of its own, lets the bars go in and be drawn into canvases of the right
// size. The measure follows the component's own: the visible bars at the right
// end, each pane's values and gaps, its tick steps and which ticks it keeps,
// and its text formats. Where it does not know a pane (the comparison) it
// gives no width, and the chart sizes itself with the bars as before.

import { utils, type Chart, type Indicator, type KLineData } from "klinecharts";
import { CANDLE_PANE, COMPARE, outputPrefix } from "./indicators";

const TICK_COUNT = 8;
const NO_PRECISION = Number.MAX_SAFE_INTEGER;

/** The step the component picks for a span: 1, 2, 3, 4, 5, 6 or 8 times a power of ten. */
export function niceStep(value: number): number {
  const exponent = Math.floor(Math.log10(value));
  const exp10 = 10 ** exponent;
  const f = value / exp10;
  const nf = f < 1.5 ? 1 : f < 2.5 ? 2 : f < 3.5 ? 3 : f < 4.5 ? 4 : f < 5.5 ? 5 : f < 6.5 ? 6 : 8;
  return +(nf * exp10).toFixed(Math.abs(exponent));
}

function decimals(value: number): number {
  const s = value.toString();
  const e = s.indexOf("e");
  if (e > 0) {
    const p = +s.slice(e + 1);
    return p < 0 ? -p : 0;
  }
  const dot = s.indexOf(".");
  return dot < 0 ? 0 : s.length - 1 - dot;
}

const roundTo = (v: number, p: number) => Math.round(v * 10 ** Math.max(0, p)) / 10 ** Math.max(0, p);

/** The tick values the component draws on an axis of `height` pixels spanning [from, to], as texts before formatting. */
export function tickValues(from: number, to: number, height: number, textSize: number): string[] {
  const span = to - from;
  if (!(span > 0)) return [];
  const interval = niceStep(span / TICK_COUNT);
  const p = decimals(interval);
  const last = roundTo(Math.floor(to / interval) * interval, p);
  const out: string[] = [];
  let kept = NaN;
  for (let f = roundTo(Math.ceil(from / interval) * interval, p); f <= last; f += interval) {
    const text = f.toFixed(p);
    // Ticks too near the pane's edges or the previous kept tick are left out.
    const y = Math.round(height * (1 - (+text - from) / span));
    if (y > textSize && y < height - textSize && (Number.isNaN(kept) || Math.abs(kept - y) > textSize * 2)) {
      out.push(text);
      kept = y;
    }
  }
  return out;
}

/** The bars the component shows at the right end of `count` bars after a first load. */
export function visibleSlice(count: number, mainWidth: number, barSpace: number, offsetRight: number): [number, number] {
  const visible = mainWidth / barSpace;
  let diff = offsetRight / barSpace;
  diff = Math.min(diff, visible);
  const to = Math.min(count, Math.round(diff + count + 0.5));
  const from = Math.max(0, Math.round(to - visible) - 1);
  const realFrom = diff > 0 ? Math.max(0, Math.round(count + diff - visible) - 1) : from;
  return [realFrom, to];
}

/** Values of one of our indicators on a bar: they ride on its `ind` under "<ID>.". */
function indicatorValues(ind: Indicator, bar: KLineData, out: (v: number) => void): void {
  const prefix = outputPrefix(ind.name);
  const values = (bar.ind ?? {}) as Record<string, unknown>;
  for (const key in values) {
    const v = values[key];
    if (key.startsWith(prefix) && typeof v === "number" && Number.isFinite(v)) out(v);
  }
}

/**
 * The axis width for `bars` as the chart will show them after a first load,
 * or null where this measure does not cover what the chart shows.
 */
export function axisWidthFor(chart: Chart, bars: readonly KLineData[], pricePrecision: number): number | null {
  const styles = chart.getStyles();
  const y = styles.yAxis;
  if (!y.show || bars.length === 0) return null;
  const chartSize = chart.getSize();
  const candleMain = chart.getSize(CANDLE_PANE, "main");
  const axis = chart.getSize(CANDLE_PANE, "yAxis");
  if (!chartSize || !candleMain || !axis) return null;
  const indicators = chart.getIndicators() as Indicator[];
  if (indicators.some((i) => i.name === COMPARE || !i.name.startsWith("QX_"))) return null;
  const panes = [CANDLE_PANE, ...new Set(indicators.map((i) => i.paneId).filter((p) => p !== CANDLE_PANE))];
  const fold = chart.getDecimalFold();
  const thousands = chart.getThousandsSeparator();
  const big = chart.getFormatter().formatBigNumber ?? utils.formatBigNumber;
  const area = styles.candle.type === "area";
  const areaKey = styles.candle.area.value as string;
  const cross = styles.crosshair;
  const crossText = cross.show && cross.horizontal.show && cross.horizontal.text.show ? cross.horizontal.text : null;
  const mark = styles.candle.priceMark;
  const lastText = mark.show && mark.last.show && mark.last.text.show ? mark.last.text : null;
  const lastValueMark = styles.indicator.lastValueMark.show && styles.indicator.lastValueMark.text.show;
  const width = (text: string, s: { size: number; weight: string | number; family: string }) => utils.calcTextWidth(text, s.size, s.weight, s.family);

  // Every pane's axis makes room for the last price mark.
  const lastBar = bars[bars.length - 1];
  const lastWidth = lastText ? lastText.paddingLeft + width(utils.formatPrecision(lastBar.close, pricePrecision), lastText) + lastText.paddingRight : 0;
  if (lastText && mark.last.extendTexts.some((t) => t.show)) return null;

  const measure = (mainWidth: number): number | null => {
    const [from, to] = visibleSlice(bars.length, mainWidth, chart.getBarSpace().bar, chart.getOffsetRightDistance());
    let widest = 0;
    for (const paneId of panes) {
      const inCandle = paneId === CANDLE_PANE;
      const paneInds = indicators.filter((i) => i.paneId === paneId);
      const [yAxis] = chart.getYAxes({ paneId });
      const height = chart.getSize(paneId, "main")?.height;
      if (!yAxis || !height || yAxis.reverse || yAxis.inside) return null;
      let min = Number.MAX_SAFE_INTEGER;
      let max = Number.MIN_SAFE_INTEGER;
      const take = (v: number) => {
        if (v < min) min = v;
        if (v > max) max = v;
      };
      let minPrecision = NO_PRECISION;
      let maxPrecision = 0;
      let bigNumbers = false;
      let ohlc = false;
      for (const i of paneInds) {
        minPrecision = Math.min(minPrecision, i.precision);
        maxPrecision = Math.max(maxPrecision, i.precision);
        bigNumbers ||= i.shouldFormatBigNumber;
        ohlc ||= i.shouldOhlc;
        if (typeof i.minValue === "number" || typeof i.maxValue === "number") return null;
      }
      for (let k = from; k < to; k++) {
        const bar = bars[k];
        if ((inCandle && !area) || (!inCandle && ohlc)) {
          take(bar.low);
          take(bar.high);
        }
        if (inCandle && area) {
          const v = (bar as unknown as Record<string, unknown>)[areaKey];
          if (typeof v === "number") take(v);
        }
        for (const i of paneInds) indicatorValues(i, bar, take);
      }
      if (min === Number.MAX_SAFE_INTEGER) {
        min = 0;
        max = 10;
      }
      // The range's own precision sets the narrowest span the pane shows.
      const rangePrecision = inCandle ? Math.min(minPrecision, pricePrecision) : minPrecision === NO_PRECISION ? 4 : minPrecision;
      const minSpan = 10 ** -rangePrecision;
      if (max - min < minSpan) {
        min -= (TICK_COUNT / 2) * minSpan;
        max += (TICK_COUNT / 2) * minSpan;
      }
      const rate = (g: number) => (g >= 1 ? g / height : g);
      const span = max - min;
      const lo = min - span * rate(yAxis.gap?.bottom ?? 0.1);
      const hi = max + span * rate(yAxis.gap?.top ?? 0.2);

      const tickPrecision = inCandle ? pricePrecision : maxPrecision;
      let tickWidth = 0;
      for (const v of tickValues(lo, hi, height, y.tickText.size)) {
        let text = yAxis.displayValueToText(+v, tickPrecision);
        if (bigNumbers) text = big(v);
        tickWidth = Math.max(tickWidth, width(fold.format(thousands.format(text)), y.tickText));
      }
      let axisWidth = (y.axisLine.show ? y.axisLine.size : 0) + (y.tickLine.show ? y.tickLine.length : 0);
      if (y.tickText.show) axisWidth += y.tickText.marginStart + y.tickText.marginEnd + tickWidth;

      let crossWidth = 0;
      if (crossText) {
        const precision = inCandle ? (lastValueMark ? Math.max(maxPrecision, pricePrecision) : pricePrecision) : maxPrecision;
        let text = utils.formatPrecision(hi, precision);
        if (bigNumbers) text = big(text);
        text = fold.format(text);
        crossWidth = crossText.paddingLeft + crossText.paddingRight + crossText.borderSize * 2 + width(text, crossText);
      }
      widest = Math.max(widest, axisWidth, lastWidth, crossWidth);
    }
    return widest;
  };

  // The visible bars depend on the main area's width, which the axis takes from.
  const first = measure(candleMain.width);
  if (first === null) return null;
  return measure(chartSize.width - first) ?? first;
}
