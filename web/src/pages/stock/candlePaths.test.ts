import { afterEach, describe, expect, it } from "vitest";
import { CandlestickChart } from "echarts/charts";
import { SVGRenderer } from "echarts/renderers";
import { echarts } from "@/widgets/charts";
import { CANDLES_SHAPE, CandleHover, LIT_CANDLE, candleAt, candleLayout, candleSign, candleTip, type Ohlc } from "./candlePaths";

echarts.use([CandlestickChart, SVGRenderer]);

const bar = (open: number, close: number, low: number, high: number): Ohlc => ({ open, close, low, high });

describe("candle direction", () => {
  const bars = [bar(10, 10, 9, 11), bar(10, 12, 9, 13), bar(12, 11, 10, 13), bar(11, 11, 10, 12), bar(11, 11.5, 11, 12), bar(11.2, 11.2, 11, 12)];
  const cases: Array<[string, number, 1 | -1]> = [
    ["flat first bar: up", 0, 1],
    ["closed above its open: up", 1, 1],
    ["closed below its open: down", 2, -1],
    ["flat at the close before: up", 3, 1],
    ["flat below the close before: down", 5, -1],
  ];
  it.each(cases)("%s", (_name, i, want) => expect(candleSign(bars, i)).toBe(want));
});

describe("candle layout matches the candlestick series", () => {
  let chart: ReturnType<typeof echarts.init> | null = null;
  afterEach(() => chart?.dispose());

  // Up, down and flat candles; a band wide enough for bodies, and so narrow
  // that a candle is a line.
  const cases: Array<[string, number, Ohlc[]]> = [
    ["bodies", 400, [bar(10, 12, 9, 13), bar(12, 11, 10.5, 12.5), bar(11, 11, 10, 12), bar(11, 13, 11, 14.2), bar(13, 9.5, 9, 13)]],
    ["lines", 14, [bar(10, 12, 9, 13), bar(12, 11, 10.5, 12.5), bar(11, 11, 10, 12), bar(11, 13, 11, 14.2), bar(13, 9.5, 9, 13)]],
  ];
  it.each(cases)("%s", (_name, width, bars) => {
    chart = echarts.init(null, undefined, { renderer: "svg", ssr: true, width, height: 200 });
    chart.setOption({
      animation: false,
      grid: { left: 3, right: 4, top: 5, bottom: 6, outerBoundsMode: "none" },
      xAxis: { type: "category", data: bars.map((_, i) => `d${i}`), axisLabel: { show: false } },
      yAxis: { type: "value", min: 8, max: 15, axisLabel: { show: false } },
      series: [{ type: "candlestick", data: bars.map((b) => [b.open, b.close, b.low, b.high]) }],
    });
    const model = (chart as unknown as { getModel(): { getSeriesByIndex(i: number): { getData(): EData }; getComponent(t: string): { coordinateSystem: { getRect(): BoxRect } } } }).getModel();
    type BoxRect = { x: number; y: number; width: number; height: number };
    type EData = { getItemLayout(i: number): { sign: number; ends: number[][] }; getLayout(k: string): unknown };
    const data = model.getSeriesByIndex(0).getData();
    const rect = model.getComponent("grid").coordinateSystem.getRect();
    const ours = candleLayout(bars, { x: rect.x, y: rect.y, width: rect.width, height: rect.height }, [8, 15]);
    expect(ours.simple).toBe(data.getLayout("isSimpleBox"));
    for (const run of ours.runs) {
      run.bars.forEach((i, k) => {
        const theirs = data.getItemLayout(i);
        expect(theirs.sign).toBe(run.sign);
        const got = run.ends.slice(k * 16, (k + 1) * 16);
        theirs.ends.flat().forEach((v, j) => expect(got[j]).toBeCloseTo(v, 6));
      });
    }
  });
});

describe("candle under a point", () => {
  // Body 10..16 wide from y 20 to 30, wick at x 13 from y 5 to 40; the next
  // candle 4 px to the right.
  const one = [10, 20, 16, 20, 16, 30, 10, 30, 13, 5, 13, 20, 13, 40, 13, 30];
  const ends = [...one, ...one.map((v, i) => (i % 2 === 0 ? v + 10 : v))];
  const cases: Array<[string, number, number, number, number]> = [
    ["inside the body", 13, 25, -1, 0],
    ["beside the body within reach of its outline", 8, 25, -1, 0],
    ["on the wick's reach above the body", 15, 6, -1, 0],
    ["beside the wick out of reach", 16, 6, -1, -1],
    ["below the low out of reach", 13, 43, -1, -1],
    ["between two candles within both reaches: the later one", 18, 25, -1, 1],
    ["between two candles within both reaches: the hovered one", 18, 25, 0, 0],
  ];
  it.each(cases)("%s", (_name, x, y, prefer, want) => expect(candleAt(ends, x, y, prefer)).toBe(want));
});

describe("the candle under the pointer", () => {
  it("draws it hovered in place of the path's own and keeps it when the other path reports leaving after", () => {
    const Shape = echarts.graphic.getShapeClass(CANDLES_SHAPE) as unknown as new () => {
      shape: { skip: number; ends: number[] };
      setShape(s: object): void;
      contain(x: number, y: number): boolean;
    };
    const group = new echarts.graphic.Group();
    const up = new Shape();
    const lit = new Shape();
    (lit as unknown as { name: string }).name = LIT_CANDLE;
    group.add(up as never);
    group.add(lit as never);
    const down = new Shape();
    const hover = new CandleHover();
    const one = [10, 20, 16, 20, 16, 30, 10, 30, 13, 5, 13, 20, 13, 40, 13, 30];
    up.setShape({ ends: one, bars: [7], skip: -1, hover });
    down.setShape({ ends: one.map((v, i) => (i % 2 === 0 ? v + 10 : v)), bars: [8], skip: -1, hover });

    expect([up.contain(13, 25), hover.bar, up.shape.skip, lit.shape.ends]).toEqual([true, 7, 0, one]);
    expect([down.contain(23, 25), hover.bar, up.shape.skip]).toEqual([true, 8, -1]);
    hover.out(up);
    expect(hover.bar).toBe(8);
    hover.out(down);
    expect([hover.bar, down.shape.skip]).toEqual([-1, -1]);
  });
});

describe("candle tip", () => {
  it("names the date and gives open, close, lowest and highest in that order as the price axis reads them", () => {
    const html = candleTip("2026-07-27", bar(2009.793, 2019.892, 1999.693, 12040.5), "#f23645");
    const text = html.replace(/<[^>]+>/g, "|").split("|").filter(Boolean);
    expect(text).toEqual(["2026-07-27", "开盘", "2009.79", "收盘", "2019.89", "最低", "1999.69", "最高", "12040.50"]);
    expect(html.match(/background-color:#f23645/g)).toHaveLength(5);
  });
});
