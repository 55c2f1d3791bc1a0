// Wheel zoom for the general charts, one update per animation frame.
//
// The chart library applies every wheel notch as it arrives and lays out and
// redraws every series each time; over thousands of points a notch costs more
// than a frame, so notches queue behind one another and the chart lags the
// wheel. Here a notch only multiplies the pending scale; the next animation
// frame turns all of them into one data-zoom action around the pointer. The
// frame switches the library's own wheel zoom off (`withFrameWheelZoom`) and
// keeps its drag panning and the slider.
//
// Contract: `attachWheelZoom(el, chart)` listens on `el` (the chart's box) and
// returns the detach function; it acts only over a grid that an inside data
// zoom of the current option drives, elsewhere the wheel scrolls the page.

import type { EChartsCoreOption } from "echarts/core";

/** The part of a chart instance the wheel zoom drives. */
export interface ZoomableChart {
  getOption(): EChartsCoreOption;
  containPixel(finder: { gridIndex: number }, value: number[]): boolean;
  convertFromPixel(finder: { xAxisIndex: number }, value: number): number;
  dispatchAction(payload: { type: string; [key: string]: unknown }): void;
  isDisposed(): boolean;
}

/**
 * The zoom factor of one wheel event, in the library's own steps so that a
 * notch zooms as much as before: 1.1 for a mouse notch, more for the larger
 * deltas some wheels send; above 1 zooms in.
 */
export function notchScale(e: Pick<WheelEvent, "deltaX" | "deltaY"> & { wheelDelta?: number }): number {
  let raw = e.wheelDelta ?? 0;
  if (!raw) {
    const delta = e.deltaY !== 0 ? Math.abs(e.deltaY) : Math.abs(e.deltaX);
    const sign = e.deltaY > 0 ? -1 : e.deltaY < 0 ? 1 : e.deltaX > 0 ? -1 : 1;
    raw = 3 * delta * sign;
  }
  const d = raw / 120;
  if (d === 0) return 1;
  const factor = Math.abs(d) > 3 ? 1.4 : Math.abs(d) > 1 ? 1.2 : 1.1;
  return d > 0 ? factor : 1 / factor;
}

/**
 * The window [start, end] (percent of the data) after zooming by `scale`
 * around `at` (percent), kept inside 0..100 and at least `minSpan` wide; the
 * point under the pointer stays where it is unless a bound moves it.
 */
export function zoomAround(range: readonly [number, number], at: number, scale: number, minSpan: number): [number, number] {
  const span0 = range[1] - range[0];
  const point = Math.min(range[1], Math.max(range[0], at));
  const span = Math.min(100, Math.max(Math.min(minSpan, 100), span0 / scale));
  const k = span0 > 0 ? (point - range[0]) / span0 : 0.5;
  let start = point - k * span;
  let end = start + span;
  if (start < 0) {
    end -= start;
    start = 0;
  }
  if (end > 100) {
    start -= end - 100;
    end = 100;
  }
  return [Math.max(0, start), Math.min(100, end)];
}

type Dz = { type?: string; xAxisIndex?: number | number[]; start?: number; end?: number; zoomOnMouseWheel?: unknown };
type Axis = { gridIndex?: number; data?: unknown[] };

const asList = <T>(v: T | T[] | undefined): T[] => (v === undefined ? [] : Array.isArray(v) ? v : [v]);

/**
 * The option with the library's wheel zoom off on every inside data zoom that
 * does not set it itself, so that `attachWheelZoom` is the one zooming.
 */
export function withFrameWheelZoom(option: EChartsCoreOption): EChartsCoreOption {
  const dz = option.dataZoom as Dz | Dz[] | undefined;
  if (!dz) return option;
  // The zoom here places the pointer by category; other axes keep the library's wheel.
  const axes = asList(option.xAxis as (Axis & { type?: string }) | (Axis & { type?: string })[] | undefined);
  const byCategory = (z: Dz) => {
    const targets = asList(z.xAxisIndex);
    return (targets.length ? targets : [0]).every((a) => axes[a]?.type === "category" && Array.isArray(axes[a]?.data));
  };
  const list = asList(dz).map((z) => (z.type === "inside" && z.zoomOnMouseWheel === undefined && byCategory(z) ? { ...z, zoomOnMouseWheel: false } : z));
  return { ...option, dataZoom: list };
}

/** Where the pointer is: the inside zoom to drive, its axis and the data count. */
function target(chart: ZoomableChart, x: number, y: number) {
  const opt = chart.getOption() as { dataZoom?: Dz[]; xAxis?: Axis[] };
  const zooms = opt.dataZoom ?? [];
  for (let i = 0; i < zooms.length; i++) {
    const z = zooms[i];
    // Only the zooms whose wheel this module took over (an option that sets
    // zoomOnMouseWheel itself keeps the library's handling).
    if (z.type !== "inside" || z.zoomOnMouseWheel !== false) continue;
    const axes = asList(z.xAxisIndex);
    for (const a of axes.length ? axes : [0]) {
      const axis = opt.xAxis?.[a];
      const count = axis?.data?.length ?? 0;
      if (count < 2) continue;
      if (!chart.containPixel({ gridIndex: axis?.gridIndex ?? 0 }, [x, y])) continue;
      return { index: i, axis: a, count, range: [z.start ?? 0, z.end ?? 100] as [number, number] };
    }
  }
  return null;
}

export function attachWheelZoom(el: HTMLElement, chart: ZoomableChart, frame = requestAnimationFrame, cancel = cancelAnimationFrame): () => void {
  let scale = 1;
  let x = 0;
  let pending = 0;
  // The zoom under the pointer, looked up once per frame's batch (reading the
  // option is not free); null: not over a zoomed grid, undefined: not looked up.
  let batch: ReturnType<typeof target> | undefined;

  const apply = () => {
    pending = 0;
    const s = scale;
    const t = batch;
    scale = 1;
    batch = undefined;
    if (!t || s === 1 || chart.isDisposed()) return;
    const index = chart.convertFromPixel({ xAxisIndex: t.axis }, x);
    const at = Number.isFinite(index) ? (index / (t.count - 1)) * 100 : (t.range[0] + t.range[1]) / 2;
    const [start, end] = zoomAround(t.range, at, s, (100 * 2) / (t.count - 1));
    if (start === t.range[0] && end === t.range[1]) return;
    // A tooltip left showing is laid out again after every zoom (measured in
    // the page, a forced layout each time); it comes back with the next move.
    chart.dispatchAction({ type: "hideTip" });
    chart.dispatchAction({ type: "dataZoom", dataZoomIndex: t.index, start, end });
  };

  const onWheel = (e: WheelEvent) => {
    if (chart.isDisposed()) return;
    const box = el.getBoundingClientRect();
    const px = e.clientX - box.left;
    const py = e.clientY - box.top;
    if (batch === undefined) batch = target(chart, px, py);
    // A wheel over the chart but off its zoomed grid scrolls the page as usual.
    if (!batch) {
      if (!pending) pending = frame(apply);
      return;
    }
    e.preventDefault();
    // The zoom is ours: the library below would otherwise answer every notch
    // by finding the data under the pointer and laying out its tooltip again,
    // a forced layout per notch, only for the next frame's zoom to hide it.
    e.stopPropagation();
    scale *= notchScale(e as WheelEvent & { wheelDelta?: number });
    x = px;
    if (!pending) pending = frame(apply);
  };

  // Capture: the library's canvas layer below stops the wheel events it sees.
  el.addEventListener("wheel", onWheel, { passive: false, capture: true });
  return () => {
    el.removeEventListener("wheel", onWheel, { capture: true });
    if (pending) cancel(pending);
  };
}
