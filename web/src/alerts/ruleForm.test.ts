import { describe, expect, it } from "vitest";
import {
  applyChange,
  autoName,
  changeType,
  conditionToRows,
  errorSlot,
  errorsOf,
  initialForm,
  requestBody,
  rowsToCondition,
  saveBlocked,
  type RuleForm,
} from "./ruleForm";
import { indicatorOperand } from "./ruleForm";
import { ApiError } from "@/api/errors";

const base = (patch: Partial<RuleForm> = {}, init: Parameters<typeof initialForm>[0] = null): RuleForm => ({ ...initialForm(init, false), ...patch });

describe("automatic name", () => {
  const cases: Array<[string, Partial<RuleForm>, string]> = [
    ["price by name", { symbol: "SH:600519", symbolName: "贵州茅台", priceValue: "1800" }, "贵州茅台 价格 ≥ 1800"],
    ["price by code, change", { symbol: "SZ:000001", priceOp: "change_pct_below", priceValue: "-5" }, "000001 涨跌幅 ≤ -5%"],
    ["indicator", { type: "indicator", symbol: "HK:00700", symbolName: "腾讯控股" }, "腾讯控股 满足指标条件"],
    ["news by keywords, negative", { type: "news", newsMatch: "keywords", keywords: ["降息", "关税"], sentiment: "negative" }, "降息、关税 利空新闻"],
    ["news of the watchlist", { type: "news", newsMatch: "watchlist" }, "自选股 新闻"],
    ["signal over the watchlist", { type: "signal", scope: "watchlist", signals: ["S1", "S9"] }, "全部自选 放量、S9"],
    ["pm radar", { type: "pm", radar: true, pmValue: "10" }, "预测市场突变 概率变化 ≥ 10 个百分点"],
    ["pm market below", { type: "pm", radar: false, question: "Will it rain?", pmOp: "below", pmValue: "20" }, "Will it rain? 概率 ≤ 20%"],
  ];
  it.each(cases)("%s", (_, patch, want) => expect(autoName(base(patch), { S1: "放量" })).toBe(want));

  it("is cut to 50 characters and stops following the form once the name is typed", () => {
    let f = applyChange(base(), { symbol: "SH:600519", symbolName: "贵".repeat(60) });
    expect(f.name).toHaveLength(50);
    f = applyChange(f, { symbolName: "贵州茅台", priceValue: "18" });
    expect(f.name).toBe("贵州茅台 价格 ≥ 18");
    f = applyChange(f, { name: "我的" });
    f = applyChange(f, { priceValue: "1800" });
    expect(f.name).toBe("我的");
  });
});

describe("request body", () => {
  it("a watchlist price rule with Feishu off", () => {
    const f = applyChange(initialForm({ type: "price", symbol: "SH:600519", name: "贵州茅台" }, false), { priceValue: "1800" });
    expect(requestBody(f)).toEqual({
      name: "贵州茅台 价格 ≥ 1800",
      type: "price",
      symbol: "SH:600519",
      rule: { op: "above", value: 1800 },
      channels: ["mac"],
      cooldown_sec: 3600,
      enabled: true,
    });
  });

  const cases: Array<[string, Partial<RuleForm>, Record<string, unknown>]> = [
    ["pm percent divided by 100", { type: "pm", radar: false, marketId: "m1", pmOp: "above", pmValue: "12.5" }, { symbol: null, rule: { market_id: "m1", op: "above", value: 0.125, window: "1h", min_volume_24h: 10000 } }],
    ["pm radar", { type: "pm", radar: true, marketId: "m1", pmValue: "x", minVolume: "" }, { rule: { market_id: null, op: "change", value: 0, window: "1h", min_volume_24h: 0 } }],
    ["signal not by symbol", { type: "signal", symbol: "SH:600000", scope: "all", signals: ["S1"], minScore: "abc" }, { symbol: null, rule: { signals: ["S1"], scope: "all", min_score: 0 } }],
    ["news important", { type: "news", newsMatch: "important", importantOnly: true, keywords: ["x"] }, { symbol: null, rule: { match: "important", keywords: [], important_only: false, sentiment: "any" } }],
    ["news by symbol", { type: "news", symbol: "US:AAPL", newsMatch: "symbol" }, { symbol: "US:AAPL" }],
  ];
  it.each(cases)("%s", (_, patch, want) => expect(requestBody(base(patch))).toMatchObject(want));

  it("an indicator rule the editor cannot show keeps its stored condition", () => {
    const f = initialForm({ alert: { id: 3, type: "indicator", symbol: "SH:600519", name: "n", rule: { condition: { any: [] } }, rule_text: "任一" } }, false);
    expect(f.readOnlyCondition).toBe(true);
    expect("rule" in requestBody(f)).toBe(false);
  });

  it("a stored pm value of 0.125 shows 12.5", () => {
    expect(initialForm({ alert: { id: 1, type: "pm", name: "n", rule: { market_id: "m", op: "above", value: 0.125 } } }, false).pmValue).toBe("12.5");
  });

  it("changing type clears the fields of the old type, news keeps the security", () => {
    const f = base({ symbol: "SH:600519", symbolName: "贵州茅台", priceValue: "10" });
    expect(changeType(f, "news")).toMatchObject({ symbol: "SH:600519", priceValue: "" });
    expect(changeType(f, "signal")).toMatchObject({ symbol: null, symbolName: null });
  });

  const blocked: Array<[string, Partial<RuleForm>, boolean]> = [
    ["empty name", { name: "  " }, true],
    ["US symbol for a signal rule", { type: "signal", scope: "symbol", symbol: "US:AAPL", signals: ["S1"], name: "n" }, true],
    ["signal without signals", { type: "signal", scope: "all", name: "n" }, true],
    ["pm market mode without a market", { type: "pm", radar: false, marketId: null, name: "n" }, true],
    ["price on a futures contract", { symbol: "CF:RB2501", name: "n" }, false],
  ];
  it.each(blocked)("save blocked: %s", (_, patch, want) => expect(saveBlocked(base(patch))).toBe(want));
});

describe("indicator condition conversion", () => {
  const cases: Array<[string, unknown, boolean]> = [
    ["flat all of cross and op", { all: [{ cross: "up", a: { ind: "macd", params: [12, 26, 9], out: "DIF" }, b: { ind: "MACD", params: [12, 26, 9], out: "DEA" } }, { op: ">=", left: { field: "close" }, right: 10 }] }, true],
    ["any tree", { any: [{ op: ">", left: 1, right: 2 }] }, false],
    ["nested all", { all: [{ all: [] }] }, false],
    ["unknown operator", { all: [{ op: "==", left: 1, right: 2 }] }, false],
    ["bad operand", { all: [{ op: ">", left: "close", right: 2 }] }, false],
    ["not an object", [1], false],
  ];
  it.each(cases)("%s", (_, cond, ok) => expect(conditionToRows(cond) !== null).toBe(ok));

  it("round-trips a flat list, the indicator id upper-cased and a missing output named by the id", () => {
    const rows = conditionToRows({ all: [{ cross: "down", a: { ind: "ma", params: [5] }, b: { field: "close" } }] })!;
    expect(rowsToCondition(rows)).toEqual({ all: [{ cross: "down", a: { ind: "MA", params: [5], out: "MA" }, b: { field: "close" } }] });
  });
});

describe("error placement", () => {
  const cases: Array<[string, string]> = [
    ["rule.condition.all[2].left", "row:2"],
    ["rule.condition.all[0]", "row:0"],
    ["rule.condition", "condition"],
    ["rule.value", "condition"],
    ["rule.keywords", "news"],
    ["rule.scope", "rule.scope"],
    ["symbol", "symbol"],
    ["cooldown_sec", "cooldown_sec"],
    ["", "bottom"],
    ["type", "bottom"],
    ["rulez", "bottom"],
  ];
  it.each(cases)("%s → %s", (path, slot) => expect(errorSlot(path)).toBe(slot));

  it("reads detail.errors of a refusal, else its message, else 保存失败", () => {
    expect(errorsOf(new ApiError("BAD_REQUEST", "x", 400, { errors: [{ path: "name", message: "太长" }] }))).toEqual([{ path: "name", message: "太长" }]);
    expect(errorsOf(new ApiError("BAD_REQUEST", "坏", 400, null))).toEqual([{ path: "", message: "坏" }]);
    expect(errorsOf(new ApiError("INTERNAL", "", 500))).toEqual([{ path: "", message: "保存失败" }]);
  });
});

describe("indicator operand choice", () => {
  const p = (d: number) => ({ default: d });
  it.each([
    ["a family takes the third default as its one period and its id as output", { id: "MA", outputs: [{ key: "MA{n}" }], params: [p(5), p(10), p(20), p(60)] }, { ind: "MA", params: [20], out: "MA" }],
    ["a family with one parameter takes it", { id: "EMA", outputs: [{ key: "EMA{n}" }], params: [p(12)] }, { ind: "EMA", params: [12], out: "EMA" }],
    ["a family without parameters takes 20", { id: "VMA", outputs: [{ key: "VMA{n}" }], params: [] }, { ind: "VMA", params: [20], out: "VMA" }],
    ["any other takes all defaults and the first output", { id: "MACD", outputs: [{ key: "DIF" }, { key: "DEA" }], params: [p(12), p(26), p(9)] }, { ind: "MACD", params: [12, 26, 9], out: "DIF" }],
  ] as const)("%s", (_, def, want) => {
    expect(indicatorOperand(def)).toEqual(want);
  });
});
