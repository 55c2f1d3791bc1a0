import { describe, expect, it } from "vitest";
import { fxLine, fxStale, priceCaption, transactionBody, type TxForm } from "./portfolioRules";
import { localToday } from "@/format";
import { asMapping, batchLabel, defaultBatchName, fileName, importFieldName, setColumn, shownColumn, type Mapping } from "./importRules";
import { addTag } from "./tagRules";
import { confidenceNotBetter, groupLine, viewDateRefusal, viewDateWindow, viewSymbolAllowed, type GroupStat } from "./decisionRules";

const FORM: TxForm = { account_id: 1, symbol: "SH:600519", side: "buy", qty: "100", price: "1800.5", fee: "5", tax: "", trade_date: "2026-12-15", note: "  " };

describe("transaction body", () => {
  it.each([
    ["buy keeps quantity and price, blank tax and note", {}, { qty: 100, price: 1800.5, fee: 5, tax: 0, note: null }],
    ["dividend drops whatever the hidden quantity held", { side: "dividend" }, { qty: 0, price: 1800.5 }],
    ["fee drops quantity and price", { side: "fee" }, { qty: 0, price: 0 }],
    ["split keeps the ratio as price", { side: "split", price: "2" }, { qty: 100, price: 2 }],
    ["text and negatives count as 0", { qty: "abc", fee: "-3" }, { qty: 0, fee: 0 }],
    ["note is trimmed", { note: " 加仓 " }, { note: "加仓" }],
  ] as const)("%s", (_, change, expected) => {
    const r = transactionBody({ ...FORM, ...change } as TxForm);
    expect("body" in r && r.body).toMatchObject(expected);
  });

  it.each(["600519", "OF:000001", "sh:600519", ""])("refuses the symbol %j", (symbol) => {
    expect(transactionBody({ ...FORM, symbol })).toEqual({ error: "只支持 A 股、港股、美股的股票和 ETF" });
  });
});

describe("exchange-rate line", () => {
  it.each([
    [{}, null, null],
    [null, null, null],
    [{ USD: 7.12345, HKD: 0.9 }, null, "汇率 USD 7.1235 · HKD 0.9000"],
  ] as const)("%j", (fx, asOf, expected) => {
    expect(fxLine(fx as Record<string, number> | null, asOf)).toBe(expected);
  });

  it("appends the time of the rates", () => {
    expect(fxLine({ USD: 7 }, "2026-12-15T08:00:00")).toBe("汇率 USD 7.0000（2026-12-15 08:00:00）");
  });

  // A rate of a day is shown as that day, in whatever zone it was written; a moment keeps its time.
  it.each([
    ["2025-10-15", "2025-10-15"],
    ["2025-10-15T00:00:00+08:00", "2025-10-15"],
    ["2025-10-15T00:00:00Z", "2025-10-15"],
    ["2025-10-15T00:00:00.000Z", "2025-10-15"],
  ])("shows the day of the rates as of %s", (asOf, day) => {
    expect(fxLine({ USD: 7 }, asOf)).toBe(`汇率 USD 7.0000（${day}）`);
  });

  it.each([
    [null, false],
    ["2026-12-15", false],
    ["2026-12-13T00:00:00+08:00", false],
    ["2026-12-11", true],
    ["2025-10-15T00:00:00Z", true],
  ] as const)("rates as of %s are stale on 2026-12-16: %s", (asOf, stale) => {
    expect(fxStale(asOf, new Date("2026-12-16T02:00:00Z"))).toBe(stale);
  });
});

describe("transaction dialog fields", () => {
  it.each([
    ["buy", "成交价"],
    ["sell", "成交价"],
    ["dividend", "每股分红"],
    ["split", "拆股比例（2 表示 1 拆 2）"],
    ["fee", null],
  ] as const)("price caption of %s", (side, caption) => {
    expect(priceCaption(side)).toBe(caption);
  });

  it("dates in local time, padded", () => {
    expect(localToday(new Date(2026, 0, 5, 23, 59))).toBe("2026-01-05");
  });
});

describe("import mapping", () => {
  it.each([
    ["a column sets the field", { qty: "数量" }, "price", "成交价格", { qty: "数量", price: "成交价格" }],
    ["fee is stored as a one-element list", {}, "fee", "佣金", { fee: ["佣金"] }],
    ["not used removes fee instead of keeping an empty list", { fee: ["佣金", "印花税"] }, "fee", "", {}],
    ["not used removes a plain field", { qty: "数量" }, "qty", "", {}],
  ] as const)("%s", (_, before, key, column, after) => {
    expect(setColumn({ ...before } as Mapping, key, column)).toEqual(after);
  });

  it("shows the first fee column and the file's last path component", () => {
    expect(shownColumn({ fee: ["佣金", "印花税"] }, "fee")).toBe("佣金");
    expect(shownColumn({}, "fee")).toBe("");
    expect(fileName("C:\\导出\\十月.csv")).toBe("十月.csv");
    expect(fileName("/home/u/交割单.txt")).toBe("交割单.txt");
    expect(defaultBatchName(`/x/${"长".repeat(60)}.csv`)).toHaveLength(50);
    expect(batchLabel("   ")).toBe("导入");
    expect(batchLabel(" 十月 ")).toBe("十月");
    expect(asMapping({ qty: "数量", fee: ["佣金", 3], bad: 7 })).toEqual({ qty: "数量", fee: ["佣金"] });
  });

  // A refusal's paths, named as the dialog shows them: sent rows by their place in the preview, counted from 1.
  it.each([
    ["rows.0", "第 1 条"],
    ["rows.12.qty", "第 13 条的数量"],
    ["rows.2.unknown", "第 3 条"],
    ["rows.2.constructor", "第 3 条"],
    ["mapping.fee", "列映射的费用"],
    ["mapping.bad", "列映射"],
    ["path", "文件"],
    ["batch_label", "批次名称"],
    ["toString", undefined],
  ])("names the path %s", (path, name) => {
    expect(importFieldName(path)).toBe(name);
  });
});

describe("tags", () => {
  const ten = Array.from({ length: 10 }, (_, i) => `t${i}`);
  it.each([
    ["adds the trimmed text", ["a"], "  b ", ["a", "b"]],
    ["cuts a 25-character tag to 20", [], "x".repeat(25), ["x".repeat(20)]],
    ["ignores a duplicate", ["a"], " a", ["a"]],
    ["ignores blanks", ["a"], "   ", ["a"]],
    ["refuses an eleventh", ten, "k", ten],
  ] as const)("%s", (_, before, text, after) => {
    expect(addTag(before, text)).toEqual(after);
  });
});

describe("recorded view statistics", () => {
  const g = (key: string, n: number, accuracy_ratio: number | null): GroupStat => ({ key, n, accuracy_ratio });
  it.each([
    ["high not above low warns", [g("5", 3, 0.33), g("1", 3, 0.67)], true],
    ["equal weighted accuracy warns", [g("4", 2, 0.5), g("5", 2, 0.5), g("2", 4, 0.5)], true],
    ["high above low does not warn", [g("4", 4, 0.75), g("2", 4, 0.5)], false],
    ["two high records in all never warn", [g("4", 1, 0), g("5", 1, 0), g("1", 5, 1)], false],
    ["groups without accuracy do not count", [g("4", 5, null), g("5", 2, 0), g("1", 5, 1)], false],
    ["weights by records", [g("4", 1, 1), g("5", 9, 0.4), g("1", 3, 0.5)], true],
  ] as const)("%s", (_, groups, warns) => {
    expect(confidenceNotBetter(groups)).toBe(warns);
  });

  it("reads groups as names with whole percentages or the small-group dash", () => {
    expect(groupLine("view", [g("bull", 5, 0.6), g("bear", 2, null)])).toBe("偏多 60%（5 条） · 偏空 —（少于 3 条）");
    expect(groupLine("horizon", [g("20", 3, 1)])).toBe("20 日 100%（3 条）");
    expect(groupLine("confidence", [g("4", 3, 0.333)])).toBe("4 星 33%（3 条）");
  });

  it("allows dates from three local days back and the listed markets only", () => {
    expect(viewDateWindow(null, new Date(2026, 2, 2, 0, 30)).earliest).toBe("2026-02-27");
    // A US view recorded from China on the morning after is still judged by New York's day.
    const us = viewDateWindow("US:AAPL", new Date(Date.UTC(2026, 2, 2, 0, 0)));
    expect(us).toEqual({ earliest: "2026-02-26", latest: "2026-03-01" });
    expect(["2026-02-26", "2026-03-01"].map((d) => viewDateRefusal(d, us))).toEqual([null, null]);
    expect(viewDateRefusal("2026-02-25", us)).toBe("只能记录最近 3 天内的判断（最早 2026-02-26）");
    expect(viewDateRefusal("2026-03-02", us)).toBe("不能晚于今天（2026-03-01）");
    expect(viewDateRefusal("", us)).toBe("格式 YYYY-MM-DD");
    expect(["SH:600519", "HKI:HSI", "USI:SPX", "US:AAPL"].every(viewSymbolAllowed)).toBe(true);
    expect(["CF:RB", "CRYPTO:BTC", "OF:000001", "600519"].some(viewSymbolAllowed)).toBe(false);
  });
});
