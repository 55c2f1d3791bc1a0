import { describe, expect, it } from "vitest";
import { attachWheelZoom, notchScale, withFrameWheelZoom, zoomAround, type ZoomableChart } from "./wheelZoom";

describe("notchScale", () => {
  it.each([
    ["a mouse notch up zooms in by 1.1", { deltaX: 0, deltaY: -100, wheelDelta: 120 }, 1.1],
    ["a mouse notch down zooms out by 1.1", { deltaX: 0, deltaY: 100, wheelDelta: -120 }, 1 / 1.1],
    ["no wheelDelta: the pixel delta decides, 100 px is a large step", { deltaX: 0, deltaY: -100 }, 1.2],
    ["a touchpad's small delta", { deltaX: 0, deltaY: -20 }, 1.1],
    ["a big delta", { deltaX: 0, deltaY: 400, wheelDelta: -480 }, 1 / 1.4],
    ["sideways only", { deltaX: 30, deltaY: 0 }, 1 / 1.1],
    ["nothing", { deltaX: 0, deltaY: 0 }, 1],
  ])("%s", (_, e, want) => {
    expect(notchScale(e)).toBeCloseTo(want, 12);
  });
});

describe("zoomAround", () => {
  it.each([
    ["keeps the point under the pointer", [0, 100], 25, 2, 1, [12.5, 62.5]],
    ["zooming out to more than all is all", [40, 60], 50, 1 / 100, 1, [0, 100]],
    ["a window pushed past the start slides back in", [0, 20], 2, 1 / 4, 1, [0, 80]],
    ["a window pushed past the end slides back in", [80, 100], 98, 1 / 4, 1, [20, 100]],
    ["never narrower than the minimum span", [40, 44], 42, 100, 2, [41, 43]],
    ["a pointer outside the window zooms around its nearer edge", [20, 40], 90, 2, 1, [30, 40]],
  ] as const)("%s", (_, range, at, scale, minSpan, want) => {
    const got = zoomAround(range, at, scale, minSpan);
    expect(got[0]).toBeCloseTo(want[0], 9);
    expect(got[1]).toBeCloseTo(want[1], 9);
  });
});

describe("withFrameWheelZoom", () => {
  it("takes the wheel from inside zooms over category axes only, and leaves one that decides for itself", () => {
    const xAxis = [
      { type: "category", data: ["a", "b"] },
      { type: "category", data: ["a", "b"] },
      { type: "time" },
    ];
    const out = withFrameWheelZoom({
      xAxis,
      dataZoom: [{ type: "inside", xAxisIndex: [0, 1] }, { type: "slider" }, { type: "inside", zoomOnMouseWheel: "ctrl" }, { type: "inside", xAxisIndex: 2 }],
    });
    expect(out.dataZoom).toEqual([
      { type: "inside", xAxisIndex: [0, 1], zoomOnMouseWheel: false },
      { type: "slider" },
      { type: "inside", zoomOnMouseWheel: "ctrl" },
      { type: "inside", xAxisIndex: 2 },
    ]);
    // One category axis given as an object, the zoom naming no axis.
    expect(withFrameWheelZoom({ xAxis: { type: "category", data: [] }, dataZoom: { type: "inside" } }).dataZoom).toEqual([{ type: "inside", zoomOnMouseWheel: false }]);
    const none = { series: [] };
    expect(withFrameWheelZoom(none)).toBe(none);
  });
});

/** A chart of 101 categories whose grid spans x 0..100 of a 200 px tall box, grid 0 on top. */
function fakeChart(range: [number, number] = [0, 100]) {
  const actions: Array<Record<string, unknown>> = [];
  let reads = 0;
  const chart: ZoomableChart = {
    getOption: () => {
      reads++;
      return {
        dataZoom: [{ type: "slider", start: range[0], end: range[1] }, { type: "inside", zoomOnMouseWheel: false, start: range[0], end: range[1] }],
        xAxis: [{ gridIndex: 0, data: Array.from({ length: 101 }, (_, i) => String(i)) }],
      };
    },
    containPixel: (f, [x, y]) => f.gridIndex === 0 && x >= 0 && x <= 100 && y >= 0 && y <= 100,
    // The window's categories spread over the grid's 100 px.
    convertFromPixel: (_f, x) => Math.round(range[0] + (x / 100) * (range[1] - range[0])),
    dispatchAction: (p) => {
      actions.push(p);
      if (p.type === "dataZoom") range = [p.start as number, p.end as number];
    },
    isDisposed: () => false,
  };
  return { chart, actions, reads: () => reads };
}

function wheel(el: HTMLElement, clientX: number, clientY: number, deltaY: number) {
  const e = new WheelEvent("wheel", { clientX, clientY, deltaY, bubbles: true, cancelable: true });
  el.dispatchEvent(e);
  return e;
}

describe("attachWheelZoom", () => {
  const frames = () => {
    const queue: Array<() => void> = [];
    return {
      frame: (fn: FrameRequestCallback) => queue.push(() => fn(0)),
      cancel: () => {},
      run: () => queue.splice(0).forEach((f) => f()),
      size: () => queue.length,
    };
  };

  it("merges the notches of one frame into one zoom around the pointer, reading the option once", () => {
    const el = document.createElement("div");
    const { chart, actions, reads } = fakeChart();
    const f = frames();
    attachWheelZoom(el, chart, f.frame, f.cancel);
    const events = [wheel(el, 50, 50, -20), wheel(el, 50, 50, -20), wheel(el, 50, 50, -20)];
    expect(events.every((e) => e.defaultPrevented)).toBe(true);
    expect(actions).toEqual([]);
    expect(f.size()).toBe(1);
    f.run();
    const zooms = actions.filter((a) => a.type === "dataZoom");
    expect(zooms).toHaveLength(1);
    const span = 100 / 1.1 ** 3;
    expect(zooms[0]).toMatchObject({ dataZoomIndex: 1 });
    expect(zooms[0].start as number).toBeCloseTo(50 - span / 2, 9);
    expect(zooms[0].end as number).toBeCloseTo(50 + span / 2, 9);
    expect(actions[0]).toEqual({ type: "hideTip" });
    expect(reads()).toBe(1);
  });

  it("lets the page scroll when the wheel is off the zoomed grid, and stops after detaching", () => {
    const el = document.createElement("div");
    const { chart, actions } = fakeChart();
    const f = frames();
    const detach = attachWheelZoom(el, chart, f.frame, f.cancel);
    expect(wheel(el, 50, 150, -20).defaultPrevented).toBe(false);
    f.run();
    expect(actions).toEqual([]);
    detach();
    expect(wheel(el, 50, 50, -20).defaultPrevented).toBe(false);
    f.run();
    expect(actions).toEqual([]);
  });

  it("dispatches nothing when the window cannot change, and the next frame starts from the zoomed window", () => {
    const el = document.createElement("div");
    const { chart, actions } = fakeChart();
    const f = frames();
    attachWheelZoom(el, chart, f.frame, f.cancel);
    wheel(el, 50, 50, 20);
    f.run();
    expect(actions).toEqual([]);
    wheel(el, 0, 50, -20);
    f.run();
    wheel(el, 0, 50, -20);
    f.run();
    const zooms = actions.filter((a) => a.type === "dataZoom");
    expect(zooms).toHaveLength(2);
    expect(zooms[1].start).toBe(0);
    expect(zooms[1].end as number).toBeCloseTo(100 / 1.1 ** 2, 9);
  });
});
