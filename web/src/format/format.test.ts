import { afterEach, describe, expect, it, vi } from "vitest";
import {
  changeClass,
  changeColour,
  codeOf,
  contrastText,
  dateParamBounds,
  dateRangeProblem,
  deliveryLabel,
  fmtAxisBig,
  fmtAxisVolume,
  fmtAxisPct,
  fmtByUnit,
  fmtCompact,
  fmtDate,
  fmtDateTime,
  fmtDuration,
  fmtInt,
  fmtQty,
  fmtMoney,
  fmtNumber,
  fmtPct,
  fmtPpChange,
  fmtPrice,
  fmtProb,
  fmtRatio,
  fmtRelative,
  fmtSigned,
  fmtTick,
  fmtTime,
  fmtTip,
  fmtUsd,
  fmtVolume,
  heatColour,
  label,
  LabelTable,
  marketOfSymbol,
  marketToday,
  mixColour,
  platformText,
  shortDate,
  splitSymbol,
  utcDate,
  withAlpha,
} from "./index";

describe("number formatters", () => {
  it.each([
    ["fmtNumber 1234567.891", fmtNumber(1234567.891), "1,234,567.89"],
    ["fmtNumber -1234.5 0 digits", fmtNumber(-1234.5, 0), "-1,235"],
    ["fmtNumber null", fmtNumber(null), "—"],
    ["fmtNumber NaN", fmtNumber(NaN), "—"],
    ["fmtNumber Infinity", fmtNumber(Infinity), "—"],
    ["fmtNumber -0.001 loses its sign", fmtNumber(-0.001), "0.00"],
    ["fmtPrice no grouping", fmtPrice(12345.678), "12345.68"],
    ["fmtPrice -0.0001 at 2", fmtPrice(-0.0001), "0.00"],
    ["fmtSigned positive", fmtSigned(1.234), "+1.23"],
    ["fmtSigned negative", fmtSigned(-1.234), "-1.23"],
    ["fmtSigned rounds to zero", fmtSigned(0.001), "0.00"],
    ["fmtPct 0.004 has no plus", fmtPct(0.004), "0.00%"],
    ["fmtPct -0.004 has no minus", fmtPct(-0.004), "0.00%"],
    ["fmtPct 1.5", fmtPct(1.5), "+1.50%"],
    ["fmtPct -2.345 1 digit", fmtPct(-2.345, 1), "-2.3%"],
    ["fmtPct without sign", fmtPct(3, 2, false), "3.00%"],
    ["fmtRatio 0.256", fmtRatio(0.256), "25.6%"],
    ["fmtCompact 123456789", fmtCompact(123456789), "1.23亿"],
    ["fmtCompact 250", fmtCompact(250), "250"],
    ["fmtCompact -56000", fmtCompact(-56000), "-5.60万"],
    ["fmtCompact 1.5e12", fmtCompact(1.5e12), "1.50万亿"],
    ["fmtCompact 99.456", fmtCompact(99.456), "99.46"],
    ["fmtMoney HKD", fmtMoney(2.5e8, "HKD"), "2.50亿 港元"],
    ["fmtMoney USD", fmtMoney(12345, "USD"), "1.23万 美元"],
    ["fmtMoney CNY adds nothing", fmtMoney(12345, "CNY"), "1.23万"],
    ["fmtMoney missing", fmtMoney(null, "USD"), "—"],
    ["fmtVolume cn in lots", fmtVolume(123456, "cn"), "1235手"],
    ["fmtVolume us in shares", fmtVolume(123456, "us"), "12.35万股"],
    ["fmtVolume cf lots 0 digits", fmtVolume(123456, "cf"), "12万手"],
    ["fmtVolume missing", fmtVolume(undefined, "cn"), "—"],
    ["fmtInt", fmtInt(12345.6), "12,346"],
    ["fmtQty whole as fmtInt", fmtQty(1000), "1,000"],
    ["fmtQty a fraction left by two bonus issues", fmtQty(1562.5), "1,562.5"],
    ["fmtQty half a share", fmtQty(0.5), "0.5"],
    ["fmtQty six decimals, no trailing zeros", fmtQty(1234.56789012), "1,234.56789"],
    ["fmtQty the smallest quantity", fmtQty(0.000001), "0.000001"],
    ["fmtQty below the smallest reads 0, unsigned", fmtQty(-0.0000004), "0"],
    ["fmtQty missing", fmtQty(null), "—"],
    ["fmtUsd small", fmtUsd(0.004), "<$0.01"],
    ["fmtUsd zero", fmtUsd(0), "$0.00"],
    ["fmtUsd", fmtUsd(12.345), "$12.35"],
    ["fmtUsd grouped", fmtUsd(120_000.5), "$120,000.50"],
    ["fmtDuration ms", fmtDuration(999.4), "999 毫秒"],
    ["fmtDuration 59 999 ms", fmtDuration(59_999), "60.0 秒"],
    ["fmtDuration 61 000 ms", fmtDuration(61_000), "1 分 1 秒"],
    ["fmtDuration whole minutes", fmtDuration(120_000), "2 分"],
    ["fmtDuration 3 725 000 ms", fmtDuration(3_725_000), "1 小时 2 分"],
    ["fmtProb 0", fmtProb(0), "0%"],
    ["fmtProb 1", fmtProb(1), "100%"],
    ["fmtProb tiny", fmtProb(0.004), "<1%"],
    ["fmtProb huge", fmtProb(0.995), ">99%"],
    ["fmtProb mid", fmtProb(0.456), "46%"],
    ["fmtPpChange positive", fmtPpChange(0.0123), "+1.2 个百分点"],
    ["fmtPpChange -0.0001 reads 0.0", fmtPpChange(-0.0001), "0.0 个百分点"],
    ["fmtPpChange without unit", fmtPpChange(-0.05, false), "-5.0"],
    ["fmtAxisBig 亿", fmtAxisBig(250_000_000), "2.5亿"],
    ["fmtAxisBig 万", fmtAxisBig(-12_000), "-1.2万"],
    ["fmtAxisBig 万亿", fmtAxisBig(1.5e12), "1.5万亿"],
    ["fmtAxisBig float noise", fmtAxisBig(0.1 + 0.2), "0.3"],
    ["fmtAxisBig a raw figure", fmtAxisBig(1.23456789), "1.23"],
    ["fmtAxisBig to a price's decimals", fmtAxisBig(5_401_231, 2), "540.12万"],
    ["fmtAxisVolume mainland in lots, as the header", fmtAxisVolume("5261200", "cn"), "5.26万手"],
    ["fmtAxisVolume mainland axis tick", fmtAxisVolume(12_000_000, "cn"), "12万手"],
    ["fmtAxisVolume Hong Kong in shares", fmtAxisVolume(5_261_200, "hk"), "526.12万股"],
    ["fmtAxisVolume US small", fmtAxisVolume(1200, "us"), "1200股"],
    ["fmtAxisVolume futures are lots", fmtAxisVolume(25_000, "cf"), "2.5万手"],
    ["fmtAxisVolume not a number", fmtAxisVolume("—", "cn"), "—"],
    ["fmtAxisVolume Hong Kong legend to two decimals, beside prices of three", fmtAxisVolume("18234567.000", "hk"), "1823.46万股"],
    ["fmtAxisVolume futures legend whole, as the tables", fmtAxisVolume("123456.789", "cf"), "12万手"],
    ["fmtAxisBig to three decimals", fmtAxisBig(5_401_231, 3), "540.123万"],
    ["fmtAxisBig a tick within the decimals", fmtAxisBig(22_500, 2), "2.25万"],
    ["fmtAxisPct fraction", fmtAxisPct(0.025, 100), "2.5%"],
    ["fmtAxisPct text", fmtAxisPct("—"), "—"],
    ["fmtAxisBig small", fmtAxisBig(12.5), "12.5"],
    ["fmtAxisBig text", fmtAxisBig("2024-01"), "2024-01"],
  ])("%s", (_name, got, want) => {
    expect(got).toBe(want);
  });

  // Ticks half a step apart must read apart, each saying its own value.
  it.each([
    ["money", [4e8, 3.5e8, 3e8, 2.5e8, 2e8], fmtAxisBig, ["4亿", "3.5亿", "3亿", "2.5亿", "2亿"]],
    ["small money", [20_000, 17_500, 15_000, 12_500], fmtAxisBig, ["2万", "1.75万", "1.5万", "1.25万"]],
    ["percent", [3, 2.5, 2, 1.5, -0.5], fmtAxisPct, ["3%", "2.5%", "2%", "1.5%", "-0.5%"]],
  ] as const)("%s ticks", (_name, ticks, format, want) => {
    expect(ticks.map((v) => format(v))).toEqual(want);
  });

  it.each([
    [5.5, "pct", undefined, "+5.50%"],
    [0.12, "ratio", undefined, "12.0%"],
    [123456789, "money", "us", "1.23亿 美元"],
    [0.1234, "price", undefined, "0.1234"],
    [12.345, "price", undefined, "12.35"],
    [3.21, "x", undefined, "3.2倍"],
    [12.4, "days", undefined, "12天"],
    [123456, "count", undefined, "12.35万"],
    [99999, "count", undefined, "99,999"],
    [0, "bool", undefined, "否"],
    [1, "bool", undefined, "是"],
    [1234.5, "other", undefined, "1,234.50"],
    [null, "pct", undefined, "—"],
  ])("fmtByUnit(%s, %s)", (v, unit, market, want) => {
    expect(fmtByUnit(v as number | null, unit, market)).toBe(want);
  });

  // A chart's tooltip reads each figure in its axis's terms: the unit the
  // ticks carry (亿, %), with the decimals such a figure takes.
  it.each([
    ["big", 2.5e9, "25亿", 2_050_000_000, "20.50亿"],
    ["big", -5e7, "-5000万", 159_923_374.696, "1.60亿"],
    ["big", 1_050_000, "105万", 1_024_207.5502646051, "102.42万"],
    ["big", 5_000, "5000", 5_500.4, "5500"],
    ["count", 15_000, "1.5万", 12_345, "12,345"],
    ["count", 150_000, "15万", 123_456, "12.35万"],
    ["pct", -0.5, "-0.5%", -0.8111910392300969, "-0.81%"],
    ["pct", 2, "2%", 1.2, "1.20%"],
    ["fraction", 0.25, "25%", 0.256, "25.6%"],
    ["price", 231.5, "231.5", 231.4, "231.40"],
    ["price", 0.125, "0.125", 0.12345, "0.1235"],
    ["nav", 1.05, "1.05", 1.0242075, "1.024"],
    ["number", 1500, "1500", 1234.5678, "1,234.57"],
    ["pct", "—", "—", null, "—"],
    ["big", "2024-01", "2024-01", NaN, "—"],
  ] as const)("%s: tick %s reads %s, figure %s reads %s", (unit, tick, tickText, figure, tipText) => {
    expect([fmtTick(tick, unit), fmtTip(figure, unit)]).toEqual([tickText, tipText]);
  });

  it("fmtByUnit honours a field's sign flag", () => {
    expect(fmtByUnit(5.5, "pct", null, false)).toBe("5.50%");
  });
});

describe("time formatters", () => {
  afterEach(() => vi.useRealTimers());

  it("shows today as time, this year as month-day, older years as a date", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2024, 5, 15, 14, 30, 0));
    expect(fmtTime(new Date(2024, 5, 15, 9, 5))).toBe("09:05");
    expect(fmtTime(new Date(2024, 2, 3, 9, 5))).toBe("03-03 09:05");
    expect(fmtTime(new Date(2023, 11, 31, 9, 5))).toBe("2023-12-31");
    expect(fmtTime("not a time")).toBe("—");
    expect(fmtTime("")).toBe("—");
    expect(fmtDateTime(new Date(2023, 0, 2, 3, 4, 5))).toBe("2023-01-02 03:04:05");
    // A bare date names a day: no made-up midnight (or 08:00 east of Greenwich).
    expect(fmtDateTime("2025-10-15")).toBe("2025-10-15");
    // Stored moments (UTC text with fractions) read in local time; bare dates are days, never shifted.
    expect(fmtTime(new Date(2024, 9, 16, 10, 15, 59, 300).toISOString())).toBe("10-16 10:15");
    expect(fmtTime("2024-10-16")).toBe("10-16");
    expect(fmtDate(new Date(2026, 11, 31, 23, 30).toISOString())).toBe("2026-12-31");
    expect(fmtDate("2026-12-31")).toBe("2026-12-31");
    expect(fmtDate(null)).toBe("—");
    expect(shortDate("2024-03-05")).toBe("03-05");
    expect(shortDate("2023-03-05")).toBe("2023-03-05");
    expect(shortDate("")).toBe("—");
  });

  it("fmtRelative counts minutes and hours, then falls back to fmtTime", () => {
    vi.useFakeTimers();
    const now = new Date(2024, 5, 15, 14, 30, 0);
    vi.setSystemTime(now);
    const ago = (ms: number) => new Date(now.getTime() - ms);
    expect(fmtRelative(ago(59_000))).toBe("刚刚");
    expect(fmtRelative(ago(5 * 60_000 + 30_000))).toBe("5 分钟前");
    expect(fmtRelative(ago(3 * 3_600_000))).toBe("3 小时前");
    expect(fmtRelative(ago(2 * 86_400_000))).toBe("06-13 14:30");
  });

  // 2026-12-16 20:00 UTC is already 17 December in China, the backend's day.
  const evening = new Date(Date.UTC(2026, 11, 16, 20, 0));
  it.each([
    ["", "", null],
    ["2026-01-05", "", null],
    ["", "2027-12-18", null],
    ["2026-03-01", "2026-03-01", null],
    ["2026-03-02", "2026-03-01", "开始日期不能晚于结束日期"],
    ["1900-01-01", "9999-12-31", "开始日期应在 1990-01-01 到 2027-12-18 之间"],
    ["1990-01-01", "2027-12-19", "结束日期应在 1990-01-01 到 2027-12-18 之间"],
    ["20260-01-01", "", "开始日期应在 1990-01-01 到 2027-12-18 之间"],
  ])("a date filter from %j to %j: %j", (start, end, problem) => {
    expect(dateParamBounds(evening)).toEqual({ min: "1990-01-01", max: "2027-12-18" });
    expect(dateRangeProblem(start, end, evening)).toBe(problem);
  });

  it("reads dates in UTC and in the market's zone", () => {
    expect(utcDate(Date.UTC(2024, 0, 31, 23, 59))).toBe("2024-01-31");
    // 2024-03-01 02:00 UTC is still 29 Feb in New York and already 1 March in Shanghai.
    const t = new Date(Date.UTC(2024, 2, 1, 2, 0));
    expect(marketToday("us", t)).toBe("2024-02-29");
    expect(marketToday("cn", t)).toBe("2024-03-01");
    expect(marketToday("jp", t)).toBe("2024-03-01");
  });
});

describe("symbols", () => {
  it.each([
    ["SH:600519", { prefix: "SH", code: "600519" }, "cn", "600519"],
    ["HKI:HSI", { prefix: "HKI", code: "HSI" }, "hk", "HSI"],
    ["CC:BTCUSDT", { prefix: "CC", code: "BTCUSDT" }, "crypto", "BTCUSDT"],
    ["JP:7203", null, null, "JP:7203"],
    [":600519", null, null, ":600519"],
    ["SH:", null, null, "SH:"],
    ["600519", null, null, "600519"],
  ])("%s", (sym, split, market, code) => {
    expect(splitSymbol(sym)).toEqual(split);
    expect(marketOfSymbol(sym)).toBe(market);
    expect(codeOf(sym)).toBe(code);
  });
});

describe("labels", () => {
  it("has every kind and falls back to the raw value", () => {
    expect(Object.keys(LabelTable)).toHaveLength(81);
    expect(label("market", "cn")).toBe("A股");
    expect(label("market", "xx")).toBe("xx");
    expect(label("market", "")).toBe("—");
    expect(label("market", null)).toBe("—");
    expect(label("period", "1M")).toBe("月线");
    // The desktop channel keeps its stored id "mac" but is named for every system.
    expect(label("channel", "mac")).toBe("桌面通知");
    expect(label("exprFn", "REF")).toBe("REF 之前的值");
    expect(label("backfillScope", "core")).toBe("核心池（沪深300 + 中证500 + 自选）");
  });

  it("reads delivery outcomes", () => {
    expect(deliveryLabel("error: timeout")).toBe("失败：timeout");
    expect(deliveryLabel("ok")).toBe("已送达");
    expect(deliveryLabel("weird")).toBe("weird");
    expect(deliveryLabel(undefined)).toBe("—");
  });

  it("speaks the running system's words", () => {
    expect(platformText("⌘K 在 Finder 中显示", true)).toBe("⌘K 在 Finder 中显示");
    expect(platformText("⌘K 在 Finder 中显示", false)).toBe("Ctrl+K 在 文件管理器 中显示");
    expect(platformText("⌥Enter", false)).toBe("Alt+Enter");
  });

  // A key cap written into the interface reads "⌘S" on Linux unless it goes
  // through the platform wording; the shortcut list's rows do at their drawing.
  it("leaves no shortcut hint in macOS words", () => {
    const sources = import.meta.glob(["/src/**/*.{ts,tsx}", "!/src/**/*.test.*", "!/src/format/platform.ts"], { query: "?raw", import: "default", eager: true });
    const bare = Object.entries(sources).flatMap(([file, text]) =>
      String(text)
        .split("\n")
        .filter((line) => /[⌘⌥]/.test(line) && !/^\s*(\/\/|\*|\/\*)/.test(line) && !line.includes("platformText("))
        .filter((line) => !(file.endsWith("app/overlays.tsx") && /^\s*\["/.test(line)))
        .map((line) => `${file}: ${line.trim()}`),
    );
    expect(bare).toEqual([]);
  });
});

describe("colours", () => {
  const tokens = {
    up: "#f23645",
    down: "#089981",
    flat: "#8a93a0",
    heatZero: "#3a414c",
    heatNull: "#2a2f37",
    heatSeqLo: "#1e293b",
    heatSeqHi: "#38bdf8",
  };

  it("converts and mixes hex colours", () => {
    expect(withAlpha("#f23645", 0.2)).toBe("rgba(242, 54, 69, 0.2)");
    expect(withAlpha("#fff", 1)).toBe("rgba(255, 255, 255, 1)");
    expect(mixColour("#000000", "#ffffff", 0.5)).toBe("#808080");
    expect(mixColour("#000", "#fff", 0)).toBe("#000000");
    expect(contrastText("#ffffff")).toBe("#111111");
    expect(contrastText("#0e1116")).toBe("#ffffff");
    expect(contrastText("#f5c542")).toBe("#111111");
  });

  it("colours changes by sign", () => {
    expect(changeColour(1, tokens)).toBe(tokens.up);
    expect(changeColour(-1, tokens)).toBe(tokens.down);
    expect(changeColour(0, tokens)).toBe(tokens.flat);
    expect(changeColour(null, tokens)).toBe(tokens.flat);
    expect(changeClass(2)).toBe("text-up");
    expect(changeClass(-2)).toBe("text-down");
    expect(changeClass(Infinity)).toBe("text-flat");
  });

  it("maps heat values onto the scales", () => {
    const div = { kind: "diverging" as const, min: -10, max: 10 };
    expect(heatColour(null, div, tokens)).toBe(tokens.heatNull);
    expect(heatColour(NaN, div, tokens)).toBe(tokens.heatNull);
    expect(heatColour(0, div, tokens)).toBe(tokens.heatZero);
    expect(heatColour(10, div, tokens)).toBe(tokens.up);
    expect(heatColour(-50, div, tokens)).toBe(tokens.down);
    // min 0 and mid 0: the zero span below the midpoint counts as 1.
    const c = heatColour(-5, { kind: "diverging", min: 0, max: 10, mid: 0 }, tokens);
    expect(c).toMatch(/^#[0-9a-f]{6}$/);
    expect(c).toBe(tokens.down);
    const seq = { kind: "sequential" as const, min: 0, max: 100 };
    expect(heatColour(0, seq, tokens)).toBe(tokens.heatSeqLo);
    expect(heatColour(200, seq, tokens)).toBe(tokens.heatSeqHi);
    expect(heatColour(5, { kind: "sequential", min: 5, max: 5 }, tokens)).toBe(tokens.heatSeqLo);
    // log scale: 1000 of 1..1e6 is half way.
    expect(heatColour(1000, { kind: "sequential", min: 1, max: 1e6, log: true }, tokens)).toBe(
      mixColour(tokens.heatSeqLo, tokens.heatSeqHi, 0.5),
    );
  });
});
