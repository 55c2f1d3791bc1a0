import { describe, expect, it } from "vitest";
import { basisPercentile, cotExtreme, curveMonths, curveValue, specLine, tickText } from "./futuresLogic";
import { marketsQuery, nextOffset, openableUrl, PM_FILTERS, readFilters, relationBody, relationValid } from "./pmLogic";
import { kindTone, NEWS_PRESETS, presetBody, presetOn, sectionTarget } from "./radarLogic";

const preset = (key: string) => NEWS_PRESETS.find((p) => p.key === key)!;
const news = (rule: Record<string, unknown>, type = "news") => ({ id: 1, type, rule });

describe("news presets", () => {
  it.each([
    // an important-news rule without important_only counts as false: "重要利好新闻" is on
    ["all_pos", [news({ match: "important", sentiment: "positive" })], true],
    // without a sentiment the rule reads as any
    ["all_pos", [news({ match: "important" })], false],
    ["watch_pos", [news({ match: "watchlist", sentiment: "positive" })], false],
    ["watch_pos", [news({ match: "watchlist", sentiment: "positive", important_only: true })], true],
    ["watch_neg", [news({ match: "watchlist", sentiment: "positive", important_only: true })], false],
    ["watch_pos", [news({ match: "watchlist", sentiment: "positive", important_only: true }, "price")], false],
    ["watch_pos", undefined, false],
  ])("%s over %j is on: %s", (key, rules, on) => {
    expect(presetOn(preset(key), rules)).toBe(on);
  });

  it("creates a Mac news rule with the preset's match", () => {
    expect(presetBody(preset("watch_neg"))).toEqual({
      name: "自选股重要利空",
      type: "news",
      symbol: null,
      rule: { match: "watchlist", keywords: [], important_only: true, sentiment: "negative" },
      channels: ["mac"],
      cooldown_sec: 60,
      enabled: true,
    });
  });
});

describe("radar sections", () => {
  it("leads each section but the stocks one to its page", () => {
    expect(sectionTarget("stocks")).toBeNull();
    expect(sectionTarget("pm")).toEqual({ tab: "opportunities", sub: "pm" });
    expect(sectionTarget("sentiment")).toEqual({ tab: "market", sub: "cn" });
  });
  it.each([
    ["high_1y", "text-up"],
    ["long_build", "text-up"],
    ["low_1y", "text-down"],
    ["short_build", "text-down"],
    ["short_cover", ""],
    ["cot_high", ""],
  ])("colours %s as %s", (kind, cls) => expect(kindTone(kind)).toBe(cls));
});

describe("positioning", () => {
  it.each([
    [93, true],
    [90, false],
    [10, false],
    [9.9, true],
    [null, false],
  ])("a COT index of %s stands out: %s", (idx, on) => expect(cotExtreme(idx)).toBe(on));
});

describe("futures rules", () => {
  it.each([
    [0.5, "0.5"],
    [1, "1"],
    [0.0002, "0.0002"],
    [0.00005, "0.0001"],
  ])("tick %s reads %s", (tick, text) => expect(tickText(tick)).toBe(text));

  it("shows multiplier and tick only for checked varieties", () => {
    expect(specLine({ verified: false, multiplier: 10, tick: 1, night_end: "23:00" })).toBe("每手 — · 最小变动 — · 夜盘至 23:00");
    expect(specLine({ verified: true, multiplier: 10, tick: 0.5, night_end: "none" })).toBe("每手 10 · 最小变动 0.5 · 无夜盘");
    expect(specLine({ verified: true, multiplier: null, tick: 1, night_end: null })).toBe("每手 — · 最小变动 1 · 夜盘 —");
  });

  it("takes the last price where the settlement is 0", () => {
    expect(curveValue({ settle: 0, price: 3500 })).toBe(3500);
    expect(curveValue({ settle: 3490, price: 3500 })).toBe(3490);
    expect(curveMonths([[{ month: "2605" }, { month: "2601" }], [{ month: "2603" }, { month: "2601" }]])).toEqual(["2601", "2603", "2605"]);
  });

  it("ranks the basis only over 20 known values", () => {
    const nineteen = Array.from({ length: 19 }, (_, i) => i);
    expect(basisPercentile(nineteen)).toBeNull();
    expect(basisPercentile([...nineteen, null, 5])).toBeCloseTo((5 + 0.5) / 19 * 100);
    // 21 values: 10 below the last, 4 equal to it (the last included).
    const values = [...Array.from({ length: 10 }, () => 1), ...Array.from({ length: 7 }, () => 9), 5, 5, 5, 5];
    expect(basisPercentile(values)).toBe(57.5);
    expect(Math.round(basisPercentile(values)!)).toBe(58);
  });
});

describe("prediction-market rules", () => {
  const page = (n: number) => ({ length: n });
  it.each([
    [[page(100)], 100],
    [[page(100), page(100)], 200],
    [[page(100), page(37)], undefined],
    [[page(0)], undefined],
    [[], undefined],
  ])("pages %j continue at %s", (pages, want) => {
    expect(nextOffset(pages)).toBe(want);
  });

  it("asks for the markets without empty filters", () => {
    expect(marketsQuery(PM_FILTERS, 100)).toEqual({ sort: "volume_24h", limit: 100, offset: 100 });
    expect(marketsQuery({ ...PM_FILTERS, q: " fed ", tag: "Economy", min_liquidity: 0 }, 0)).toEqual({
      sort: "volume_24h", limit: 100, offset: 0, q: "fed", tag: "Economy", min_liquidity: 0,
    });
    expect(readFilters({ sort: "bogus", q: 3, min_volume_24h: 500 })).toEqual({ ...PM_FILTERS, min_volume_24h: 500 });
  });

  it.each([
    ["https://polymarket.com/event/x", true],
    ["http://example.com", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["polymarket.com/x", false],
    ["", false],
  ])("%s opens: %s", (url, want) => {
    expect(openableUrl(url)).toBe(want);
  });

  it("sends a blank-relation row only beside a complete one", () => {
    const row = (symbol: string | null, relation: string) => ({ symbol, name: symbol ?? "", relation, note: "" });
    const form = { match_type: "keyword" as const, pattern: " Fed|降息 ", note: " ", targets: [row("US:TLT", " "), row(null, "利率敏感")] };
    expect(relationValid(form)).toBe(false);
    const ok = { ...form, targets: [...form.targets, row("US:GLD", " 利率敏感 ")] };
    expect(relationValid(ok)).toBe(true);
    expect(relationBody(ok)).toEqual({
      match_type: "keyword",
      pattern: "Fed|降息",
      note: null,
      targets: [
        { symbol: "US:TLT", name: "US:TLT", relation: "", note: null },
        { symbol: "US:GLD", name: "US:GLD", relation: "利率敏感", note: null },
      ],
    });
  });
});
