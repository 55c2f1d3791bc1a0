import { describe, expect, it } from "vitest";
import {
  alignPairs,
  chipBands,
  fmtIndicatorValue,
  fmtSummary,
  peText,
  periodLabel,
  priceRange,
  rankClass,
  southboundSum,
  subOf,
  summaryTone,
  tallyShares,
  valuationLine,
} from "./logic";
import { isWebUrl } from "@/lib/url";
import { stockSubStates } from "@/stores/stockSubs";

describe("sub-tab availability", () => {
  const cases: Array<[string, { market: string; type: string; exchange?: string }, string[], Record<string, string>]> = [
    ["A-share stock", { market: "cn", type: "stock", exchange: "SH" }, ["flows", "fundamentals", "news", "ai"], { options: "这只证券没有期权链" }],
    ["Shanghai ETF", { market: "cn", type: "etf", exchange: "SH" }, ["options", "news", "ai"], { flows: "只有股票有资金数据" }],
    ["Shenzhen ETF", { market: "cn", type: "etf", exchange: "SZ" }, ["news"], { options: "这只证券没有期权链", fundamentals: "只有股票有基本面数据" }],
    ["index", { market: "cn", type: "index", exchange: "SH" }, ["news"], { flows: "只有股票有资金数据", ai: "AI 分析只支持股票和 ETF" }],
    ["US stock", { market: "us", type: "stock" }, ["flows", "options", "ai"], {}],
    ["HK stock", { market: "hk", type: "stock" }, ["flows", "fundamentals", "news"], { options: "这只证券没有期权链" }],
    [
      "futures contract",
      { market: "cf", type: "future" },
      ["overview", "indicators", "chips"],
      { flows: "只有股票有资金数据", news: "这个市场暂无消息与热度数据", ai: "AI 分析只支持股票和 ETF" },
    ],
  ];
  it.each(cases)("%s", (_name, sec, enabled, disabled) => {
    const st = stockSubStates(sec);
    for (const id of ["overview", "indicators", "chips", ...enabled]) expect(st[id]).toEqual({ disabled: false });
    for (const [id, reason] of Object.entries(disabled)) expect(st[id]).toEqual({ disabled: true, reason });
  });
  it("gives no states before the record arrives", () => {
    expect(stockSubStates(undefined)).toEqual({});
  });
  it.each([
    [null, "overview"],
    ["chips", "chips"],
    ["heat", null],
  ])("sub %s shows %s", (sub, view) => {
    expect(subOf(sub)).toBe(view);
  });
});

describe("summary formats", () => {
  const cases: Array<[number | string | null, string, string, string]> = [
    [1.5, "pp_signed", "+1.50 个百分点", "text-up"],
    [-1234.5, "pp_signed", "-1,234.50 个百分点", "text-down"],
    [0, "pp_signed", "0.00 个百分点", ""],
    [12.345, "pct", "12.35%", ""],
    [12.345, "pct_signed", "+12.35%", "text-up"],
    [-3.2, "pct_signed", "-3.20%", "text-down"],
    [123456789, "money", "1.23亿", ""],
    [56000, "money_signed", "+5.60万", "text-up"],
    [-56000, "money_signed", "-5.60万", "text-down"],
    [25000, "shares", "2.50万", ""],
    [9876, "shares", "9876", ""],
    [12.3456, "price", "12.346", ""],
    [12345.678, "ratio", "12,345.68", ""],
    [12345.678, "num", "12,345.68", ""],
    ["高位", "text", "高位", ""],
    [null, "pct", "—", ""],
  ];
  it.each(cases)("%s as %s reads %s", (value, fmt, text, tone) => {
    expect(fmtSummary(value, fmt, 3)).toBe(text);
    expect(summaryTone(value, fmt)).toBe(tone);
  });
  it.each([
    [-12.3, "亏损"],
    [15.678, "15.68"],
    [null, "—"],
  ])("PE %s reads %s", (v, text) => {
    expect(peText(v)).toBe(text);
  });
  it.each([
    [85, "text-warn"],
    [80, "text-warn"],
    [50, ""],
    [20, "text-brand"],
    [null, ""],
  ])("rank %s coloured %s", (rank, cls) => {
    expect(rankClass(rank)).toBe(cls);
  });
  it("turns negative PE into gaps, other metrics untouched", () => {
    expect(valuationLine("pe_ttm", [10, -5, null, 12])).toEqual([10, null, null, 12]);
    expect(valuationLine("pb", [1, -0.5])).toEqual([1, -0.5]);
  });
});

describe("indicator values", () => {
  // Share counts read as the header reads the volume ("12.35万手"); other
  // outputs keep the catalogue's precision, however large.
  const cases: Array<[string, number | null, number, string, string]> = [
    ["VOL", 299907846, 0, "cn", "299.91万手"],
    ["vol", 12345600, 0, "cn", "12.35万手"],
    ["OBV", 30449421648, 0, "cn", "3.04亿手"],
    ["OBV", -30449421648, 0, "cn", "-3.04亿手"],
    ["OBV", 30449421648, 0, "hk", "304.49亿股"],
    ["VOL", 123456, 0, "cf", "12万手"],
    ["VOL", null, 0, "cn", "—"],
    ["VR", 123456.789, 0, "cn", "123,457"],
    ["TURN", 1.2345, 2, "cn", "1.23"],
    ["MACD", 1234.5678, 2, "cn", "1,234.57"],
  ];
  it.each(cases)("%s %s (precision %s, market %s) reads %s", (id, value, precision, market, text) => {
    expect(fmtIndicatorValue(id, value, precision, market)).toBe(text);
  });
});

describe("period labels", () => {
  const cases: Array<[string, string, string, string]> = [
    ["2024-03-31", "cn", "report", "2024 一季报"],
    ["2024-06-30", "cn", "report", "2024 中报"],
    ["2024-09-30", "hk", "report", "2024 三季报"],
    ["2024-12-31", "cn", "report", "2024 年报"],
    ["2024-06-30", "cn", "quarter", "2024Q2"],
    ["2024-12-31", "hk", "quarter", "2024Q4"],
    ["2024-06-30", "us", "report", "2024-06-30"],
    ["2024-05-31", "cn", "report", "2024-05-31"],
  ];
  it.each(cases)("%s in %s (%s) reads %s", (period, market, mode, text) => {
    expect(periodLabel(period, market, mode)).toBe(text);
  });
});

describe("chip bands", () => {
  it("splits at midpoints and extends the outer bins by half a gap", () => {
    const bands = chipBands([
      { price: 12, ratio: 0.2 },
      { price: 10, ratio: 0.5 },
      { price: 11, ratio: 0.3 },
    ]);
    expect(bands.map((b) => [b.price, b.low, b.high])).toEqual([
      [10, 9.5, 10.5],
      [11, 10.5, 11.5],
      [12, 11.5, 12.5],
    ]);
  });
  it("uneven neighbours meet at their midpoint", () => {
    const bands = chipBands([
      { price: 10, ratio: 0.5 },
      { price: 14, ratio: 0.5 },
      { price: 15, ratio: 0.1 },
    ]);
    expect(bands.map((b) => [b.low, b.high])).toEqual([
      [8, 12],
      [12, 14.5],
      [14.5, 15.5],
    ]);
  });
  it("one bin covers its price ± 0.5 %", () => {
    const [b] = chipBands([{ price: 20, ratio: 1 }]);
    expect(b.low).toBeCloseTo(19.9);
    expect(b.high).toBeCloseTo(20.1);
  });
  it("no bins, no bands", () => {
    expect(chipBands([])).toEqual([]);
  });
  it.each([
    [[10, 20], [9.8, 20.2]],
    [[5, 5], [4, 6]],
    [[null, 3, undefined, 1], [0.96, 3.04]],
  ])("price range of %j is %j", (values, range) => {
    const r = priceRange(values as number[]);
    expect(r?.[0]).toBeCloseTo(range[0]);
    expect(r?.[1]).toBeCloseTo(range[1]);
  });
});

describe("southbound sums", () => {
  const rows = Array.from({ length: 30 }, (_, i) => ({ date: `d${i}`, net_est: i === 27 ? null : 10 }));
  it.each([
    [5, 40],
    [20, 190],
    [60, 290],
  ])("last %d rows sum to %d (missing as 0, fewer rows than asked)", (n, sum) => {
    expect(southboundSum(rows, n)).toBe(sum);
  });
  it("no rows sum to 0", () => {
    expect(southboundSum([], 5)).toBe(0);
  });
});

describe("small rules", () => {
  it("splits the tally without dividing by zero", () => {
    expect(tallyShares(0, 0, 0)).toEqual([0, 0, 0]);
    expect(tallyShares(2, null, 2)).toEqual([0.5, 0, 0.5]);
  });
  it.each([
    ["https://example.com/a", true],
    ["HTTP://example.com", true],
    ["javascript:alert(1)", false],
    ["ftp://x", false],
    [null, false],
  ])("%s openable: %s", (url, ok) => {
    expect(isWebUrl(url)).toBe(ok);
  });
  it("places pairs at the bars they name", () => {
    expect(alignPairs([1, 2, 3], [[3, 9], [1, 7]])).toEqual([7, null, 9]);
    expect(alignPairs([1], null)).toEqual([null]);
    // Entries that are not [time, value] pairs of numbers are skipped.
    expect(alignPairs([1, 2], [[1, "7"], [2], null, [2, 5]])).toEqual([null, 5]);
  });
});

describe("heat series", () => {
  it("aligns every list on the union of dates with gaps and drops empty series", async () => {
    const { heatSeries } = await import("./logic");
    const out = heatSeries({
      em_rank: [
        { date: "2026-10-14", rank: 12 },
        { date: "2026-10-16", rank: 3 },
      ],
      xq_rank: [],
      reddit: [{ date: "2026-10-15", rank: null }],
      news_count: [{ date: "2026-10-15", count: 4 }],
      reddit_mentions: [],
    });
    expect(out.dates).toEqual(["2026-10-14", "2026-10-15", "2026-10-16"]);
    expect(out.series.map((s) => [s.name, s.kind, s.values])).toEqual([
      ["东财人气排名", "line", [12, null, 3]],
      ["每日新闻条数", "bar", [null, 4, null]],
    ]);
    expect(heatSeries({}).series).toEqual([]);
  });
});
