// The catalogue's indicators as chart indicators "QX_<id>" and the comparison
// indicator "QX_COMPARE". Their values are computed by the backend and ride
// on each bar's `ind`; `calc` only lines them up with the bars. A live bar
// re-runs every indicator's calc, so calc reuses its previous result when only
// the last bar changed or one was appended.

import { registerIndicator, getSupportedIndicators, type IndicatorFigure, type IndicatorFigureStyle, type KLineData } from "klinecharts";
import { compareValues, type CompareData } from "./compare";
import { isFamily, isShareCount, type CatalogueEntry } from "./spec";

/** Raised whenever loaded bars get new values in place, so cached results are not reused. */
let dataVersion = 0;
export function bumpDataVersion(): void {
  dataVersion++;
}

type Row = Record<string, number | null | boolean>;

interface CalcCache {
  version: number;
  params: string;
  firstTs: number;
  len: number;
  result: Row[];
}

const caches = new WeakMap<object, CalcCache>();

/**
 * Rows for the bars, reusing the cached rows of the same indicator when the
 * list only changed at its end (one bar replaced or one appended).
 */
export function incrementalRows(
  owner: object,
  list: readonly KLineData[],
  paramsKey: string,
  row: (bar: KLineData, index: number) => Row,
): Row[] {
  const n = list.length;
  const prev = caches.get(owner);
  const firstTs = n ? list[0].timestamp : -1;
  let result: Row[];
  if (prev && prev.version === dataVersion && prev.params === paramsKey && prev.firstTs === firstTs && n > 0 && (n === prev.len || n === prev.len + 1)) {
    result = prev.result;
    if (n === prev.len) result[n - 1] = row(list[n - 1], n - 1);
    else result.push(row(list[n - 1], n - 1));
  } else {
    result = new Array(n);
    for (let i = 0; i < n; i++) result[i] = row(list[i], i);
  }
  caches.set(owner, { version: dataVersion, params: paramsKey, firstTs, len: n, result });
  return result;
}

const indOf = (bar: KLineData): Record<string, number | null> => (bar.ind as Record<string, number | null>) ?? {};

/** Figure key to the route's output key for the parameters. */
function figureKeys(entry: CatalogueEntry, params: number[]): Array<{ key: string; title: string; out: string; kind: string }> {
  const id = entry.id.toUpperCase();
  if (isFamily(entry)) {
    return params.map((v) => ({ key: `${id}${v}`, title: `${id}${v}: `, out: `${id}.${id}${v}`, kind: entry.outputs[0].kind }));
  }
  return entry.outputs.map((o) => ({ key: o.key, title: `${o.label}: `, out: `${id}.${o.key}`, kind: o.kind }));
}

type Styles = IndicatorFigureStyle;

function figuresFor(entry: CatalogueEntry, params: number[]): IndicatorFigure<Row>[] {
  const volumeLike = entry.id.toUpperCase() === "VOL" || entry.category === "volume";
  return figureKeys(entry, params).map(({ key, title, kind }) => {
    if (kind === "bar") {
      return {
        key,
        title,
        type: "bar",
        baseValue: 0,
        styles: ({ data, indicator, defaultStyles }): Styles => {
          const cur = data.current;
          const ohlc = (defaultStyles?.ohlc ?? indicator.styles?.ohlc ?? {}) as { upColor?: string; downColor?: string; noChangeColor?: string };
          const v = cur?.[key];
          let colour = ohlc.noChangeColor;
          if (volumeLike) colour = cur?.__up ? ohlc.upColor : ohlc.downColor;
          else if (typeof v === "number") colour = v > 0 ? ohlc.upColor : v < 0 ? ohlc.downColor : ohlc.noChangeColor;
          return { color: colour, style: "fill" } as Styles;
        },
      } satisfies IndicatorFigure<Row>;
    }
    if (kind === "dot") {
      return {
        key,
        title,
        type: "circle",
        attrs: ({ coordinate, barSpace, data }) => {
          const y = (coordinate.current as Record<string, number>)[key];
          if (typeof data.current?.[key] !== "number" || y === undefined) return null;
          return { x: coordinate.current.x, y, r: Math.max(1.5, barSpace.gapBar / 4) };
        },
        styles: ({ data, indicator, defaultStyles }): Styles => {
          const cur = data.current;
          const ohlc = (defaultStyles?.ohlc ?? indicator.styles?.ohlc ?? {}) as { upColor?: string; downColor?: string };
          const v = cur?.[key];
          const close = cur?.__close;
          return { color: typeof v === "number" && typeof close === "number" && v < close ? ohlc.upColor : ohlc.downColor, style: "fill" } as Styles;
        },
      } satisfies IndicatorFigure<Row>;
    }
    return { key, title, type: "line" } satisfies IndicatorFigure<Row>;
  });
}

export const indicatorName = (id: string) => "QX_" + id.toUpperCase();
/** The start of the output keys a bar's `ind` holds for one of our indicators ("QX_MA" → "MA."). */
export const outputPrefix = (name: string) => name.slice("QX_".length) + ".";
/** The component's own id of the price pane. */
export const CANDLE_PANE = "candle_pane";

/** Registers each catalogue entry once as "QX_<id>". */
export function registerIndicators(catalogue: Iterable<CatalogueEntry>): void {
  const known = new Set(getSupportedIndicators());
  for (const entry of catalogue) {
    const name = indicatorName(entry.id);
    if (known.has(name)) continue;
    const volumeLike = entry.id.toUpperCase() === "VOL" || entry.category === "volume";
    registerIndicator<Row, number>({
      name,
      shortName: entry.id.toUpperCase(),
      precision: entry.precision,
      calcParams: entry.params.map((p) => p.default),
      series: entry.pane === "main" ? "price" : volumeLike ? "volume" : "normal",
      // The component's big-number formatter writes a volume in its unit (see
      // the controller), so only share counts go through it.
      shouldFormatBigNumber: isShareCount(entry.id),
      figures: figuresFor(entry, entry.params.map((p) => p.default)),
      regenerateFigures: (params) => figuresFor(entry, params),
      calc: (list, indicator) => {
        const keys = figureKeys(entry, indicator.calcParams);
        const names = keys.map((k) => k.key);
        const outs = keys.map((k) => k.out);
        return incrementalRows(indicator, list, indicator.calcParams.join(","), (bar) => {
          const ind = indOf(bar);
          const row: Row = { __up: bar.close >= bar.open, __close: bar.close };
          for (let k = 0; k < names.length; k++) row[names[k]] = ind[outs[k]] ?? null;
          return row;
        });
      },
    });
    known.add(name);
  }
}

export const COMPARE = "QX_COMPARE";
export const COMPARE_PANE = "sub_COMPARE";

export interface CompareExtend {
  data: CompareData;
  anchor: number | null;
  colours: string[];
}

function compareFigures(ext: CompareExtend | null | undefined): IndicatorFigure<Row>[] {
  return (ext?.data.series ?? []).map((s, i) => ({
    key: "s" + i,
    title: s.name + ": ",
    type: "line",
    styles: () => ({ color: ext?.colours[i % ext.colours.length], size: 1.2 }),
  }));
}

/** The comparison indicator: each series as percent change from the anchor bar. */
export function registerCompareIndicator(): void {
  if (getSupportedIndicators().includes(COMPARE)) return;
  registerIndicator<Row, number, CompareExtend | null>({
    name: COMPARE,
    shortName: "对比（%）",
    precision: 2,
    calcParams: [],
    figures: [],
    regenerateFigures: () => [],
    calc: (list, indicator) => {
      const ext = indicator.extendData;
      indicator.figures = compareFigures(ext);
      if (!ext) return list.map(() => ({}));
      const values = compareValues(
        list.map((b) => b.timestamp),
        ext.data,
        ext.anchor,
      );
      return list.map((_, i) => {
        const row: Row = {};
        values.forEach((v, s) => (row["s" + s] = v[i]));
        return row;
      });
    },
  });
}
