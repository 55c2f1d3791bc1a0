import { describe, expect, it, vi } from "vitest";
import { mergeIndicatorValues, planSync, toChartBars, type BarsData } from "./bars";
import { compareValues } from "./compare";
import { fibPlan, legendTopGap, markerPlace, markerTriangle, profileRects, rayEnd, roleStyle, ticksInside } from "./geometry";
import { defaultSpecEntry, outputKeys, parseIndicatorSpec, SpecError, specEntry, specText, toCatalogue, type IndicatorDefWire } from "./spec";
import type { Tokens } from "@/format/colours";

const p = (key: string, d: number, min = 1, max = 250, step = 1) => ({ key, label: key, default: d, min, max, step });
const def = (id: string, params: object[], outputs: string[], pane = "sub"): IndicatorDefWire => ({
  id,
  name: id,
  category: id === "VOL" ? "volume" : "trend",
  pane,
  params,
  outputs: outputs.map((k) => ({ key: k, label: k, kind: "line" })),
  precision: 2,
  teaching: { what: "", how_to_read: "", limits: "", formula: "" },
});

const CATALOGUE = toCatalogue([
  def("MA", [p("n1", 5, 1, 500), p("n2", 10, 1, 500), p("n3", 20, 1, 500), p("n4", 60, 1, 500)], ["MA{n}"], "main"),
  def("MACD", [p("SHORT", 12), p("LONG", 26), p("M", 9)], ["DIF", "DEA", "MACD"]),
  def("BOLL", [p("N", 20), p("P", 2, 0.5, 5, 0.1)], ["MID", "UPPER", "LOWER"], "main"),
  def("RSI", [p("n1", 6), p("n2", 12), p("n3", 24)], ["RSI{n}"]),
  def("VOL", [p("M1", 5), p("M2", 10)], ["VOL", "MAVOL1", "MAVOL2"]),
]);

describe("parseIndicatorSpec", () => {
  const ok: Array<[string, string]> = [
    ["MA(5,5,10)", "MA(5,10)"],
    ["ma", "MA(5,10,20,60)"],
    [" MACD ( 12 , 26 ) ", "MACD(12,26,9)"],
    ["BOLL(20,2.5)", "BOLL(20,2.5)"],
    ["RSI(14);MA(5);;", "MA(5);RSI(14)"],
    ["VOL(5,10);MACD(12,26,9);MA(5,10,20,60)", "MA(5,10,20,60);MACD(12,26,9);VOL(5,10)"],
  ];
  it.each(ok)("%s normalises to %s", (text, want) => {
    expect(specText(parseIndicatorSpec(text, CATALOGUE))).toBe(want);
  });

  const bad: Array<[string, string]> = [
    ["MA(5,", "指标规格格式错误：MA(5,"],
    ["5MA", "指标规格格式错误：5MA"],
    ["FOO(1)", "未知指标：FOO"],
    ["MA(5);ma(10)", "指标 MA 重复出现"],
    ["MA()", "指标 MA 的括号内没有参数"],
    ["MACD(12,x)", "指标 MACD 的参数不是数字：x"],
    ["MACD(12,26,9,1)", "指标 MACD 最多 3 个参数"],
    ["MA(1,2,3,4,5,6,7)", "指标 MA 最多 6 个参数"],
    ["MA(5.5)", "指标 MA 的第 1 个参数应为整数"],
    ["MA(5,600)", "指标 MA 的第 2 个参数应在 1–500 之间"],
    ["BOLL(20,9)", "指标 BOLL 的第 2 个参数应在 0.5–5 之间"],
  ];
  it.each(bad)("%s fails with %s", (text, message) => {
    expect(() => parseIndicatorSpec(text, CATALOGUE)).toThrow(new SpecError(message));
  });

  it("checks only the form without a catalogue", () => {
    expect(parseIndicatorSpec("foo(1,2);BAR", null)).toEqual([
      { id: "FOO", params: [1, 2] },
      { id: "BAR", params: [] },
    ]);
    expect(() => parseIndicatorSpec("MA(5,", null)).toThrow("指标规格格式错误：MA(5,");
  });

  it("gives default entries and the route's output keys", () => {
    expect(defaultSpecEntry(CATALOGUE.get("RSI")!)).toBe("RSI(6,12,24)");
    expect(specEntry({ id: "VOL", params: [] })).toBe("VOL");
    const [ma, macd] = parseIndicatorSpec("MA(5,10);MACD", CATALOGUE);
    expect(outputKeys(ma, CATALOGUE.get("MA")!)).toEqual(["MA.MA5", "MA.MA10"]);
    expect(outputKeys(macd, CATALOGUE.get("MACD")!)).toEqual(["MACD.DIF", "MACD.DEA", "MACD.MACD"]);
  });
});

const bars = (n: number, start = 1_000) => Array.from({ length: n }, (_, i) => ({ timestamp: start + i * 10 }));

describe("planSync", () => {
  const loaded = "MA(5,10,20,60);MACD(12,26,9);VOL(5,10)";
  it.each([
    ["same spec", loaded, 800, { kind: "none" }],
    ["only removed", "MA(5,10,20,60);VOL(5,10)", 800, { kind: "drop" }],
    ["RSI on 800 bars", loaded + ";RSI(14)", 800, { kind: "fetch", ind: "RSI(14)", limit: 800, end: 1_000 + 799 * 10 + 1 }],
    ["changed parameters on 2000 bars", "MA(5,10);MACD(12,26,9);VOL(5,10)", 2000, { kind: "fetch", ind: "MA(5,10)", limit: 2000, end: 1_000 + 1999 * 10 + 1 }],
    ["RSI on 2500 bars", loaded + ";RSI(14)", 2500, { kind: "reload" }],
    ["nothing loaded", loaded + ";RSI(14)", 0, { kind: "reload" }],
  ] as const)("%s", (_name, spec, n, want) => {
    expect(planSync(loaded, spec, bars(n))).toEqual(want);
  });

  it("copies the fetched values onto the loaded bars by timestamp", () => {
    const data = {
      bars: [1, 2, 3].map((t) => ({ timestamp: t, open: 1, high: 2, low: 0.5, close: 1.5, volume: 10, turnover: null, turnover_pct: null })),
      ind: { "MA.MA5": [1, 2, 3] },
    } as unknown as BarsData;
    const loadedBars = toChartBars(data);
    expect(loadedBars[1].ind["MA.MA5"]).toBe(2);
    mergeIndicatorValues(loadedBars, {
      bars: [2, 3].map((t) => ({ timestamp: t, open: 1, high: 1, low: 1, close: 1, volume: null, turnover: null, turnover_pct: null })),
      ind: { "RSI.RSI14": [40, 60] },
    });
    expect(loadedBars.map((b) => b.ind["RSI.RSI14"])).toEqual([null, 40, 60]);
    expect(loadedBars[0].ind["MA.MA5"]).toBe(1);
  });
});

describe("compareValues", () => {
  const chartTs = [10, 20, 30, 40, 50];
  const data = {
    timestamps: [10, 30, 40, 50],
    series: [
      { symbol: "A", name: "A", closes: [100, 110, 0, 121] },
      { symbol: "B", name: "B", closes: [null, 50, 55, null] },
    ],
  };
  it("anchors at the first visible bar and carries closes forward", () => {
    const [a, b] = compareValues(chartTs, data, 20);
    // A at 20 carries 100 (from 10): the base; 40's 0 is a real close of 0.
    expect(a.map((v) => (v === null ? null : Math.round(v * 100) / 100))).toEqual([0, 0, 10, -100, 21]);
    // B has nothing before 30: its base is the first usable close at or after the anchor.
    expect(b.map((v) => (v === null ? null : Math.round(v * 100) / 100))).toEqual([null, null, 0, 10, 10]);
  });
  it("skips a zero close for the base and falls back to index 0 for an unknown anchor", () => {
    const zero = { timestamps: [10, 20, 30], series: [{ symbol: "Z", name: "Z", closes: [0, 4, 5] }] };
    expect(compareValues([10, 20, 30], zero, 999)[0]).toEqual([-100, 0, 25]);
  });
});

const TOKENS = new Proxy({} as Tokens, { get: (_t, k) => (k === "ind" ? ["#1", "#2"] : `#${String(k)}`) });

describe("figure geometry", () => {
  it.each([
    ["support", 1, 3],
    ["support", undefined, 1.5],
    ["resistance", 0, 1],
    ["trend_up", 0.9, 1.5],
  ] as const)("%s with strength %s is %s px wide", (role, s, width) => {
    expect(roleStyle(role, s, TOKENS).width).toBe(width);
  });
  it("styles roles by their table row and unknown ones as neutral", () => {
    expect(roleStyle("channel_mid", null, TOKENS)).toEqual({ colour: "#channel", width: 1, dashed: true, fill: null });
    expect(roleStyle("zhongshu", null, TOKENS).fill).toBe(0.12);
    expect(roleStyle("label", null, TOKENS).colour).toBe("#fg");
    expect(roleStyle("whatever", null, TOKENS)).toEqual({ colour: "#neutral", width: 1, dashed: false, fill: null });
  });
  it.each([
    ["left to right extends to the edge", { x: 10, y: 100 }, { x: 20, y: 90 }, { x: 200, y: -90 }],
    ["right to left ends at the second point", { x: 50, y: 100 }, { x: 20, y: 90 }, { x: 20, y: 90 }],
    ["straight up is a segment", { x: 50, y: 100 }, { x: 50, y: 40 }, { x: 50, y: 40 }],
  ])("a ray drawn %s", (_n, a, b, end) => {
    expect(rayEnd(a, b, 200)).toEqual(end);
  });
  it("places markers at the bar's high or low, else at the point's price", () => {
    const toY = (p: number) => 1000 - p;
    expect(markerPlace(undefined, { high: 12, low: 9 }, 500, toY)).toEqual({ above: true, y: 988 });
    expect(markerPlace("below", { high: 12, low: 9 }, 500, toY)).toEqual({ above: false, y: 991 });
    expect(markerPlace("below", null, 500, toY)).toEqual({ above: false, y: 500 });
    expect(markerTriangle(10, 100, true)).toEqual([{ x: 10, y: 92 }, { x: 6, y: 86 }, { x: 14, y: 86 }]);
  });
  it("draws the fib band only with both 0.382 and 0.618, skipping levels without a price", () => {
    expect(fibPlan([{ ratio: 0.382, price: 9 }, { ratio: 0.5, price: 10 }, { ratio: 0.618, price: 11 }]).band).toEqual([9, 11]);
    const noBand = fibPlan([{ ratio: 0.382, price: 9 }, { ratio: 0.5, price: 10 }, { ratio: 0.618, price: null }]);
    expect(noBand.band).toBeNull();
    expect(noBand.lines).toEqual([{ ratio: 0.382, price: 9, dashed: false }, { ratio: 0.5, price: 10, dashed: true }]);
  });
  it("scales profile bars to the largest bin and draws nothing wide for empty bins", () => {
    const toY = (p: number) => 100 - p;
    const rects = profileRects(
      [
        { low: 10, high: 20, volume: 100, up: 60, down: 40 },
        { low: 20, high: 30, volume: 50, up: 50, down: 0 },
      ],
      { left: 0, width: 400, val: 10, vah: 20 },
      toY,
    );
    expect(rects[0]).toEqual({ x: 340, y: 80, width: 60, height: 9, tone: "up", alpha: 0.5 });
    expect(rects[1]).toEqual({ x: 300, y: 80, width: 40, height: 9, tone: "down", alpha: 0.5 });
    expect(rects[2]).toMatchObject({ x: 350, width: 50, alpha: 0.2 });
    const left = profileRects([{ low: 10, high: 20, volume: 10, up: 5, down: 5 }], { left: 5, width: 400, side: "left" }, toY);
    expect(left.map((r) => r.x)).toEqual([5, 55]);
    expect(profileRects([{ low: 1, high: 2, volume: 0, up: 0, down: 0 }], { left: 0, width: 400 }, toY)).toEqual([]);
  });
  it.each([
    [1400, 600, (80 * 1.08) / 520],
    [800, 600, (100 * 1.08) / 500],
    [500, 200, (90 * 1.08) / 110],
  ])("legend gap at %s × %s", (w, h, gap) => {
    expect(legendTopGap(w, h)).toBeCloseTo(gap, 10);
  });
  it("keeps only the time ticks whose whole text lies on the axis", () => {
    const tick = (coord: number) => ({ coord, text: "2026-08-17" });
    // Ten characters take 35 px either side of the tick.
    expect(ticksInside([tick(20), tick(35), tick(400), tick(765), tick(780)], 800).map((t) => t.coord)).toEqual([35, 400, 765]);
  });
});

describe("ChartFeed", async () => {
  const { ChartFeed, liveBar } = await import("./feed");
  const { incrementalRows, bumpDataVersion } = await import("./indicators");
  const answer = (ts: number[], hasMore = true) => ({
    data: {
      symbol: "SH:600519",
      name: "x",
      period: "1d",
      adjust: "qfq",
      timezone: "Asia/Shanghai",
      price_precision: 2,
      volume_precision: 0,
      bars: ts.map((t) => ({ timestamp: t, open: 1, high: 2, low: 0.5, close: 1.5, volume: 10, turnover: null, turnover_pct: null })),
      ind: { "MA.MA5": ts.map(() => 1) },
      has_more: hasMore,
      live: false,
    },
    meta: { stale: false },
  });

  it("drops an older init's answer, pages older bars with end, and answers newer kinds with nothing", async () => {
    const asked: Array<Record<string, unknown>> = [];
    const pending: Array<(v: unknown) => void> = [];
    const feed = new ChartFeed({
      fetchBars: (p) => {
        asked.push({ ...p });
        return new Promise((r) => pending.push(r as (v: unknown) => void)) as never;
      },
      subBar: () => () => {},
      onInit: () => {},
      onError: () => {},
    });
    feed.symbol = "SH:600519";
    feed.spec = "MA(5)";
    const first: unknown[] = [];
    const second: unknown[] = [];
    const a = feed.getBars({ type: "init", timestamp: null, symbol: { ticker: "x", pricePrecision: 2, volumePrecision: 0 }, period: { type: "day", span: 1 }, callback: (d) => first.push(d) });
    const b = feed.getBars({ type: "init", timestamp: null, symbol: { ticker: "x", pricePrecision: 2, volumePrecision: 0 }, period: { type: "day", span: 1 }, callback: (d, more) => second.push([d, more]) });
    pending[1](answer([3, 4]));
    pending[0](answer([1, 2]));
    await Promise.all([a, b]);
    expect(first).toEqual([]);
    expect(second).toHaveLength(1);
    expect(feed.timezone).toBe("Asia/Shanghai");
    expect(feed.loadedSpec).toBe("MA(5)");
    expect(asked[0]).toMatchObject({ limit: 500, ind: "MA(5)", end: undefined });

    const older: unknown[] = [];
    const c = feed.getBars({ type: "forward", timestamp: 3, symbol: { ticker: "x", pricePrecision: 2, volumePrecision: 0 }, period: { type: "day", span: 1 }, callback: (_d, more) => older.push(more) });
    pending[2](answer([1, 2], false));
    await c;
    expect(asked[2]).toMatchObject({ limit: 1000, end: 3 });
    expect(older).toEqual([{ forward: false }]);

    const newer: unknown[] = [];
    await feed.getBars({ type: "backward", timestamp: 4, symbol: { ticker: "x", pricePrecision: 2, volumePrecision: 0 }, period: { type: "day", span: 1 }, callback: (d, more) => newer.push([d, more]) });
    expect(newer).toEqual([[[], false]]);
    expect(asked).toHaveLength(3);
  });

  it("hands a first load's bars over in the frame after the answer's, and drops them if the symbol changed meanwhile", async () => {
    const frames: Array<() => void> = [];
    const handed: string[] = [];
    const feed = new ChartFeed({
      fetchBars: async () => answer([1, 2]) as never,
      subBar: () => () => {},
      onInit: () => handed.push("init"),
      onError: () => {},
      nextFrame: () => new Promise((r) => frames.push(r)),
    });
    const load = () =>
      feed.getBars({ type: "init", timestamp: null, symbol: { ticker: "x", pricePrecision: 2, volumePrecision: 0 }, period: { type: "day", span: 1 }, callback: () => handed.push("bars") });
    const first = load();
    await vi.waitFor(() => expect(frames).toHaveLength(1));
    expect(handed).toEqual([]);
    const second = load();
    await vi.waitFor(() => expect(frames).toHaveLength(2));
    frames[0]();
    frames[1]();
    await Promise.all([first, second]);
    expect(handed).toEqual(["bars", "init"]);
  });

  it("turns a pushed bar into a chart bar with its indicator values", () => {
    const pushed = { timestamp: 5, open: 1, high: 3, low: 1, close: 2, volume: 7, turnover: null, turnover_pct: null };
    const bar = liveBar({ key: "chart", bar: pushed, ind: { "MA.MA5": 1.5 }, is_new: false });
    expect(bar).toMatchObject({ timestamp: 5, close: 2, volume: 7, ind: { "MA.MA5": 1.5 } });
    expect(liveBar({ key: "chart", bar: { ...pushed, close: null }, ind: {}, is_new: false })).toBeNull();
  });

  it("recomputes only the last row when the last bar changes or one is appended", () => {
    const owner = {};
    let calls = 0;
    const row = (b: { close: number }) => {
      calls++;
      return { v: b.close };
    };
    const list = [1, 2, 3].map((t) => ({ timestamp: t, open: 1, high: 1, low: 1, close: t }));
    incrementalRows(owner, list, "", row);
    expect(calls).toBe(3);
    list[2] = { ...list[2], close: 9 };
    expect(incrementalRows(owner, list, "", row).map((r) => r.v)).toEqual([1, 2, 9]);
    list.push({ timestamp: 4, open: 1, high: 1, low: 1, close: 4 });
    incrementalRows(owner, list, "", row);
    expect(calls).toBe(5);
    bumpDataVersion();
    incrementalRows(owner, list, "", row);
    expect(calls).toBe(9);
    incrementalRows(owner, list, "5", row);
    expect(calls).toBe(13);
  });
});

describe("DrawingStore", async () => {
  const { DrawingStore, MAX_DRAWINGS } = await import("./drawings");
  type O = { id: string; name: string; groupId: string; points: Array<{ timestamp?: number; value?: number }>; lock: boolean; visible: boolean; styles: null; extendData: unknown; isDrawing: () => boolean };
  const fakeChart = (n: number) => {
    let overlays: O[] = Array.from({ length: n }, (_, i) => ({
      id: "d" + i,
      name: "segment",
      groupId: "user",
      points: [{ timestamp: 1, value: 2 }],
      lock: false,
      visible: true,
      styles: null,
      extendData: undefined,
      isDrawing: () => false,
    }));
    return {
      getOverlays: (f?: { groupId?: string }) => overlays.filter((o) => !f?.groupId || o.groupId === f.groupId),
      removeOverlay: (f: { id?: string; groupId?: string }) => {
        overlays = overlays.filter((o) => !(o.id === f.id || o.groupId === f.groupId));
      },
      createOverlay: (o: { name: string; groupId: string }) => {
        overlays.push({ id: "new" + overlays.length, name: o.name, groupId: o.groupId, points: [], lock: false, visible: true, styles: null, extendData: undefined, isDrawing: () => true });
        return "new";
      },
      overrideOverlay: () => true,
      convertToPixel: () => ({ x: 0, y: 0 }),
    };
  };

  it("refuses the 501st drawing and a failed save toasts and stays dirty", async () => {
    vi.useFakeTimers();
    try {
      const toasts: string[] = [];
      const saves: unknown[][] = [];
      let fail = true;
      const chart = fakeChart(MAX_DRAWINGS);
      const store = new DrawingStore(chart as never, {
        load: async () => [],
        save: async (_s, d) => {
          saves.push(d);
          if (fail) throw new Error("down");
        },
        toast: (m) => toasts.push(m),
        editText: async () => null,
      });
      await store.load("SH:600519");
      expect(chart.getOverlays()).toHaveLength(0);
      const full = fakeChart(MAX_DRAWINGS);
      const fullStore = new DrawingStore(full as never, { load: async () => [], save: async () => {}, toast: (m) => toasts.push(m), editText: async () => null });
      fullStore.startDrawing("segment");
      expect(toasts).toEqual(["画线最多 500 个"]);
      expect(fullStore.activeTool()).toBeNull();
      expect(full.getOverlays()).toHaveLength(MAX_DRAWINGS);

      store.markDirty();
      store.markDirty();
      await vi.advanceTimersByTimeAsync(999);
      expect(saves).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(saves).toHaveLength(1);
      expect(toasts).toContain("画线保存失败");
      expect(store.isDirty()).toBe(true);
      fail = false;
      await store.flush();
      expect(saves).toHaveLength(2);
      expect(store.isDirty()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
