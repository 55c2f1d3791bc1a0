import { describe, expect, it } from "vitest";
import { cotExtreme } from "./futuresLogic";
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
