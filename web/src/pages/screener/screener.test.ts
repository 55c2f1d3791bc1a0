import { describe, expect, it } from "vitest";
import { newestResult } from "@/lib/aiResult";
import {
  applyFragment,
  canStart,
  chipText,
  classicGroups,
  fragmentDoc,
  presetTexts,
  pushHistory,
  readScreenAnswer,
  screenRunBody,
  topConditions,
  withConditions,
} from "./aiScreen";
import {
  addRefusal,
  catalogueOf,
  changeField,
  changeOp,
  countConditions,
  depthOf,
  describeCondition,
  describeScreen,
  newDoc,
  nodeToWire,
  placeErrors,
  positions,
  scaleFor,
  setFieldMode,
  validate,
  wireToTree,
  withTree,
  type FieldNode,
  type GroupNode,
  type ScreenDoc,
  type TreeNode,
} from "./editor/logic";
import {
  extendEnd,
  groupEvents,
  monthGrid,
  payloadDetails,
  perfOrder,
  pushRecent,
  quarterEnds,
  rankChange,
  readHotPref,
  rebalanceText,
  rrgHalfRanges,
  statLine,
  statsFor,
  versionIdOf,
  addDays,
  starCount,
  dayHeading,
} from "./logic";

const FIELDS = [
  { key: "amount", label: "成交额", unit: "money", type: "number", category: "volume", markets: ["cn", "us"] },
  { key: "amount_ma20", label: "20日均成交额", unit: "money", type: "number", category: "volume", markets: ["cn", "us"] },
  { key: "change_pct", label: "涨跌幅", unit: "pct", type: "number", category: "price", markets: ["cn", "us"], signed: true },
  { key: "pe_ttm", label: "市盈率", unit: "x", type: "number", category: "valuation", markets: ["cn", "us"] },
  { key: "is_limit_up", label: "涨停", unit: "bool", type: "bool", category: "event", markets: ["cn"] },
  { key: "industry", label: "行业", unit: "none", type: "enum", category: "industry", markets: ["cn"], enum_values: ["银行", "白酒"] },
];
const CAT = catalogueOf(FIELDS);
const SIGNALS = new Map([["S1", "底部放量"]]);

const field = (f: string, op: string, value?: unknown): Record<string, unknown> => (value === undefined ? { field: f, op } : { field: f, op, value });
const tree = (where: Record<string, unknown>) => wireToTree(where);
const describe1 = (w: Record<string, unknown>, market: "cn" | "us" = "cn") => describeCondition(tree({ all: [w] }).children[0], CAT, market, SIGNALS);

describe("wire and tree", () => {
  it.each([
    ["a double negation cancels", { not: { not: field("pe_ttm", "<", 20) } }, { all: [field("pe_ttm", "<", 20)] }],
    ["a single negation stays on its node", { all: [{ not: field("pe_ttm", "<", 20) }] }, { all: [{ not: field("pe_ttm", "<", 20) }] }],
    ["a lone condition is wrapped in all", field("amount", ">=", 5e8), { all: [field("amount", ">=", 5e8)] }],
    ["a reference brings its factor (default 1)", { any: [{ field: "amount", op: ">", ref: "amount_ma20" }] }, { any: [{ field: "amount", op: ">", ref: "amount_ma20", mult: 1 }] }],
    ["a missing value stays missing", { all: [field("pe_ttm", ">")] }, { all: [field("pe_ttm", ">")] }],
    ["signals keep their days", { all: [{ signal: "S1", within_days: 5 }] }, { all: [{ signal: "S1", within_days: 5 }] }],
  ])("%s", (_, where, back) => {
    expect(nodeToWire(tree(where))).toEqual(back);
  });

  it("gives every node a fresh id n<number>", () => {
    const t = tree({ all: [field("pe_ttm", "<", 1), { any: [field("amount", ">", 1)] }] });
    const ids = [t.id, t.children[0].id, t.children[1].id, (t.children[1] as GroupNode).children[0].id];
    expect(new Set(ids).size).toBe(4);
    for (const id of ids) expect(id).toMatch(/^n\d+$/);
  });

  it("drops where for an empty root and keeps a negated empty root", () => {
    const doc = { ...newDoc("cn"), where: { all: [field("pe_ttm", "<", 1)] } } as ScreenDoc;
    expect(withTree(doc, wireToTree(undefined))).not.toHaveProperty("where");
    expect(withTree(doc, { ...wireToTree(undefined), not: true }).where).toEqual({ not: { all: [] } });
    expect(newDoc("us")).toEqual({ version: 1, market: "us", exclude: { st: true, min_list_days: 60 }, limit: 50 });
  });
});

function nested(depth: number, negated = false): TreeNode {
  let n: TreeNode = { id: "x", kind: "field", not: false, field: "pe_ttm", op: ">", value: 1 };
  for (let i = 1; i < depth; i++) n = { id: `g${i}`, kind: "group", not: negated, op: "any", children: [n] };
  return n;
}

describe("counting, depth and the add limits", () => {
  it("counts fields and signals, not groups; depth adds one per negation", () => {
    const t = tree({ all: [field("pe_ttm", ">", 1), { not: { any: [{ signal: "S1", within_days: 1 }, { not: field("amount", ">", 1) }] } }] });
    expect(countConditions(t)).toBe(3);
    // root 1 + negated group 2 + negated field 2
    expect(depthOf(t)).toBe(5);
    expect(depthOf(nested(4))).toBe(4);
  });

  it("positions step one per level, one more under a negated parent", () => {
    const t = tree({ all: [{ not: { any: [field("pe_ttm", ">", 1)] } }] });
    const g = t.children[0] as GroupNode;
    const p = positions(t);
    expect([p.get(t.id), p.get(g.id), p.get(g.children[0].id)]).toEqual([1, 2, 4]);
  });

  const group = (not: boolean): GroupNode => ({ id: "g", kind: "group", not, op: "all", children: [] });
  it.each([
    ["field", false, 1, 29, null],
    ["field", false, 1, 30, "最多 30 个条件"],
    ["signal", false, 1, 30, "最多 30 个条件"],
    ["group", false, 1, 30, null],
    ["group", true, 2, 0, "最多嵌套 4 层"],
    ["field", true, 2, 0, null],
    ["field", false, 4, 0, "最多嵌套 4 层"],
    ["group", false, 2, 0, null],
  ] as const)("adding a %s to a group (negated %s) at position %i with %i conditions", (kind, not, pos, total, want) => {
    expect(addRefusal(kind, group(not), pos, total)).toBe(want);
  });
});

describe("operator and mode changes", () => {
  const node = (p: Partial<FieldNode>): FieldNode => ({ id: "n", kind: "field", not: false, field: "pe_ttm", op: ">=", ...p });
  it.each([
    ["to between: two empty ends", node({ value: 3 }), "between", [null, null]],
    ["to in keeps text entries", node({ field: "industry", op: "==", value: "银行" }), "in", []],
    ["list to in keeps its texts", node({ field: "industry", op: "in", value: ["银行", 3] }), "not_in", ["银行"]],
    ["enum to == is empty text", node({ field: "industry", op: "in", value: ["银行"] }), "==", ""],
    ["number to == keeps the number", node({ value: 3 }), "==", 3],
    ["between to > drops the list", node({ op: "between", value: [1, 2] }), ">", undefined],
    ["no-value operators drop it", node({ value: 3 }), "is_null", undefined],
  ])("%s", (_, n, op, want) => {
    expect(changeOp(n, op, CAT.get(n.field)).value).toEqual(want);
  });

  it("changing the field keeps an allowed operator, resets the value and keeps a same-unit reference", () => {
    expect(changeField(node({ op: "<", value: 5 }), "change_pct", CAT)).toEqual(node({ field: "change_pct", op: "<" }));
    expect(changeField(node({ op: "<", value: 5 }), "is_limit_up", CAT).op).toBe("is_true");
    expect(changeField(node({ op: "in" }), "industry", CAT)).toMatchObject({ op: "in", value: [] });
    const ref = node({ field: "amount", op: ">", ref: "amount_ma20", mult: 2 });
    expect(changeField(ref, "amount_ma20", CAT)).toMatchObject({ ref: "amount_ma20", mult: 2 });
    expect(changeField(ref, "pe_ttm", CAT)).toMatchObject({ ref: "", mult: 1 });
    expect(changeField(ref, "industry", CAT)).not.toHaveProperty("ref");
  });

  it("field mode keeps a comparison operator, else takes >; leaving it drops reference and factor", () => {
    expect(setFieldMode(node({ op: "==", value: 1 }), true)).toEqual(node({ op: ">", ref: "", mult: 1 }));
    expect(setFieldMode(node({ op: "<=", value: 1 }), true).op).toBe("<=");
    expect(setFieldMode(node({ ref: "amount", mult: 2 }), false)).toEqual(node({}));
  });
});

describe("numbers and money scales", () => {
  it.each([
    [5e8, "cn", "亿"],
    [5e4, "cn", "万"],
    [500, "cn", "万"],
    [0, "cn", "亿"],
    [null, "cn", "亿"],
    [-3e8, "cn", "亿"],
    [2e9, "us", "十亿美元"],
    [3e6, "us", "百万美元"],
  ] as const)("%j in %s shows in %s", (v, market, want) => {
    expect(scaleFor(v, market).label).toBe(want);
  });
});

describe("local checks", () => {
  it.each([
    ["a filled tree", { all: [field("pe_ttm", "<", 20)] }, undefined, []],
    ["a value-taking operator without value", { all: [field("pe_ttm", "<")] }, undefined, ["有条件还没填值"]],
    ["between with both ends empty", { all: [field("pe_ttm", "between", [null, null])] }, undefined, ["有条件还没填值"]],
    ["an empty list", { all: [field("industry", "in", [])] }, undefined, ["有条件还没填值"]],
    ["an unchosen reference", { all: [{ field: "amount", op: ">", ref: "" }] }, undefined, ["有条件还没填值"]],
    ["a signal without id", { all: [{ signal: "", within_days: 5 }] }, undefined, ["有条件还没填值"]],
    ["an empty sub-group", { all: [{ any: [] }] }, undefined, ["分组里至少要有一个条件"]],
    ["six ranking rows", { all: [] }, Array(6).fill({ field: "pe_ttm", order: "desc", weight: 1 }), ["排序最多 5 项"]],
    ["31 conditions", { all: Array(31).fill(field("pe_ttm", "<", 1)) }, undefined, ["最多 30 个条件"]],
    ["depth 5 with an empty value", { all: [{ any: [{ any: [{ any: [field("pe_ttm", "<")] }] }] }] }, undefined, ["有条件还没填值", "最多嵌套 4 层"]],
  ])("%s", (_, where, rank, want) => {
    expect(validate(tree(where as Record<string, unknown>), rank)).toEqual(want);
  });
});

describe("server error paths", () => {
  const t = tree({ all: [field("pe_ttm", "<", 1), { any: [field("amount", ">", 1), { not: field("change_pct", ">", 1) }] }, { not: { all: [field("pe_ttm", ">", 2)] } }] });
  const g = t.children[1] as GroupNode;
  const neg = t.children[2] as GroupNode;
  it.each([
    ["where.all[1].any[0]", g.children[0].id],
    ["where.all[1].any[0].value", g.children[0].id],
    ["where.all[1].any[1].not.value", g.children[1].id],
    ["where.all[1]", g.id],
    ["where.all[2].not.all[0].op", neg.children[0].id],
    ["where.all[10]", t.id],
    ["where", t.id],
  ])("%s lands on its node", (path, id) => {
    expect([...placeErrors(t, [{ path, message: "x" }]).byNode.keys()]).toEqual([id]);
  });

  it("does not match a longer index as a prefix, and puts ranking and other paths apart", () => {
    const placed = placeErrors(t, [
      { path: "where.all[1]0", message: "a" },
      { path: "rank.by[2].field", message: "b" },
      { path: "limit", message: "c" },
      { path: "", message: "d" },
    ]);
    expect(placed.byNode.get(t.id)).toEqual(["a"]);
    expect(placed.byRank.get(2)).toEqual(["b"]);
    expect(placed.general).toEqual(["c", "d"]);
  });
});

describe("descriptions", () => {
  it.each([
    [field("amount", ">=", 5e8), "成交额 ≥ 5亿"],
    [field("amount", ">=", 2.5e9), "成交额 ≥ 25亿"],
    [field("change_pct", "between", [20, null]), "涨跌幅 ≥ 20%"],
    [field("change_pct", "between", [null, 5]), "涨跌幅 ≤ 5%"],
    [field("change_pct", "between", [null, null]), "涨跌幅 不限"],
    [field("change_pct", "between", [1, 5]), "涨跌幅 介于 1–5%"],
    [field("amount", "between", [1e8, 5e8]), "成交额 介于 1亿–5亿"],
    [field("pe_ttm", "<", 15), "市盈率 < 15 倍"],
    [field("pe_ttm", "top_pct", 10), "市盈率 排在前 10%"],
    [field("pe_ttm", "bottom_pct", 10), "市盈率 排在后 10%"],
    [field("pe_ttm", "is_null"), "市盈率 为空"],
    [field("is_limit_up", "is_true"), "涨停：是"],
    [field("industry", "in", ["银行", "白酒"]), "行业 属于 银行、白酒"],
    [field("industry", "==", "银行"), "行业 = 银行"],
    [field("unknown_key", ">", 0.1 + 0.2), "unknown_key > 0.3"],
    [{ field: "amount", op: ">", ref: "amount_ma20", mult: 2 }, "成交额 > 20日均成交额 × 2"],
    [{ field: "amount", op: ">", ref: "amount_ma20" }, "成交额 > 20日均成交额"],
    [{ signal: "S1", within_days: 5 }, '近 5 日触发"底部放量"'],
    [{ signal: "S1", within_days: 1 }, '当日触发"底部放量"'],
    [{ signal: "S9", within_days: 3 }, '近 3 日触发"S9"'],
    [{ not: field("pe_ttm", "<", 15) }, "非（市盈率 < 15 倍）"],
    [{ any: [field("pe_ttm", "<", 15), field("amount", ">", 1e4)] }, "（市盈率 < 15 倍 或 成交额 > 1万）"],
  ])("%j reads %s", (w, want) => {
    expect(describe1(w as Record<string, unknown>)).toBe(want);
  });

  it("money in us reads in dollar scales", () => {
    expect(describe1(field("amount", ">", 3e9), "us")).toBe("成交额 > 3十亿美元");
  });

  it("a document line shows three top-level conditions, then …", () => {
    const doc = (n: number): ScreenDoc => ({ ...newDoc("cn"), where: { all: Array.from({ length: n }, (_, i) => field("pe_ttm", "<", i + 1)) } });
    expect(describeScreen(newDoc("cn"), CAT, SIGNALS)).toBe("不筛选");
    expect(describeScreen(doc(3), CAT, SIGNALS)).toBe("市盈率 < 1 倍，市盈率 < 2 倍，市盈率 < 3 倍");
    expect(describeScreen(doc(4), CAT, SIGNALS)).toBe("市盈率 < 1 倍，市盈率 < 2 倍，市盈率 < 3 倍…");
    expect(describeScreen({ ...newDoc("cn"), where: field("amount", ">=", 5e8) }, CAT, SIGNALS)).toBe("成交额 ≥ 5亿");
  });
});

describe("signal statistics", () => {
  const stat = { universe: "all", horizon: 5, n: 12345, win_ratio: 0.553, mean_ret_pct: 1.26, mean_max_dd_pct: -3.04, base_win_ratio: 0.5, base_mean_ret_pct: -0.2, start_date: "2021-01-04", end_date: "2026-10-15" };
  it("reads a full line", () => {
    expect(statLine(stat)).toBe("触发后 5 日上涨的比例 55%（任意一天为 50%），平均涨跌 +1.3%（任意一天 -0.2%），持有期平均最大浮亏 -3.0%；样本 12,345 次，2021-01-04 至 2026-10-15");
  });
  it("leaves out unknown drawdown and dates, and dashes unknown ratios", () => {
    expect(statLine({ ...stat, n: 12, win_ratio: null, mean_max_dd_pct: null, start_date: null })).toBe(
      "触发后 5 日上涨的比例 —（任意一天为 50%），平均涨跌 +1.3%（任意一天 -0.2%）；样本 12 次",
    );
  });
  it("takes horizons 5 and 20 of the universe; the watchlist borrows all", () => {
    const rows = [{ ...stat, horizon: 20 }, stat, { ...stat, horizon: 10 }, { ...stat, universe: "hs300" }];
    expect(statsFor(rows, "all").rows.map((s) => s.horizon)).toEqual([5, 20]);
    expect(statsFor(rows, "watchlist")).toMatchObject({ borrowed: true, rows: [{ horizon: 5 }, { horizon: 20 }] });
    expect(statsFor(rows, "hs300").rows).toHaveLength(1);
  });
});

describe("recent runs, performance and popularity", () => {
  it("moves a repeated document to the head and keeps ten", () => {
    const run = (k: number, at = "t") => ({ dsl: { k }, ranAt: at, title: String(k) });
    let list = Array.from({ length: 10 }, (_, i) => run(i));
    list = pushRecent(list, run(3, "new"));
    expect(list.map((r) => r.title)).toEqual(["3", "0", "1", "2", "4", "5", "6", "7", "8", "9"]);
    expect(list[0].ranAt).toBe("new");
    expect(pushRecent(list, run(42))).toHaveLength(10);
  });

  it("orders presets first and strips the version's v", () => {
    expect(perfOrder([{ id: "v1", kind: "frozen_strategy" }, { id: "p1", kind: "preset" }, { id: "v2", kind: "frozen_strategy" }, { id: "p2", kind: "preset" }]).map((r) => r.id)).toEqual(["p1", "p2", "v1", "v2"]);
    expect(versionIdOf("v12")).toBe("12");
  });

  it.each([
    [[], "—"],
    [["A", "B"], "A、B"],
    [["A", "B", "C", "D", "E", "F", "G"], "A、B、C、D、E 等 7 只"],
  ])("rebalance %j reads %s", (s, want) => {
    expect(rebalanceText(s)).toBe(want);
  });

  it.each([
    [{ source: "xq", sort: "top" }, { source: "ths", sort: "top" }],
    [{ source: "em" }, { source: "em", sort: "rising" }],
    [null, { source: "ths", sort: "rising" }],
  ])("stored popularity %j reads %j", (stored, want) => {
    expect(readHotPref(stored)).toEqual(want);
  });

  it.each([
    [null, null, "新上榜"],
    [5, 3, "↑3"],
    [5, -2, "↓2"],
    [5, 0, "—"],
  ])("previous rank %j change %j reads %s", (prev, change, text) => {
    expect(rankChange(prev, change).text).toBe(text);
  });

  it("rotation axes: 1.1 × max(1, farthest distance) per axis", () => {
    const near = rrgHalfRanges([{ tail: [{ rs_ratio: 99.5, rs_momentum: 100.4 }] }]);
    expect(near.x).toBeCloseTo(1.1);
    expect(100 - near.x).toBeCloseTo(98.9);
    expect(100 + near.y).toBeCloseTo(101.1);
    const far = rrgHalfRanges([{ tail: [{ rs_ratio: 104, rs_momentum: 99 }] }, { tail: [{ rs_ratio: 97, rs_momentum: 102 }] }]);
    expect(far.x).toBeCloseTo(4.4);
    expect(far.y).toBeCloseTo(2.2);
  });
});

describe("calendar and report periods", () => {
  it("extends by 14 days five times from today + 14, then stops", () => {
    const today = "2026-10-16";
    let end = addDays(today, 14);
    for (let i = 0; i < 5; i++) end = extendEnd(end, today) as string;
    expect(end).toBe(addDays(today, 84));
    expect(extendEnd(end, today)).toBeNull();
  });

  it("lays a month from Monday with blanks", () => {
    const feb = monthGrid(2026, 2); // 2026-02-01 is a Sunday
    expect(feb[0].slice(0, 6)).toEqual([null, null, null, null, null, null]);
    expect(feb[0][6]).toBe("2026-02-01");
    expect(feb.flat().filter(Boolean)).toHaveLength(28);
    expect(feb.every((w) => w.length === 7)).toBe(true);
    expect(dayHeading("2026-10-16")).toBe("10月16日 周五");
  });

  it("sorts a day's timed events first and clamps stars", () => {
    const ev = [
      { id: "a", date: "2026-10-17", time: null },
      { id: "b", date: "2026-10-17", time: "09:30" },
      { id: "c", date: "2026-10-16", time: "15:00" },
    ];
    expect(groupEvents(ev).map(([d, l]) => [d, l.map((e) => e.id)])).toEqual([
      ["2026-10-16", ["c"]],
      ["2026-10-17", ["b", "a"]],
    ]);
    expect([starCount(5), starCount(null), starCount(2)]).toEqual([3, 0, 2]);
  });

  it.each([
    ["earnings", { report_period: "2026Q3", eps_avg: 1.234, revenue_avg: null }, ["报告期 2026Q3", "EPS 预期 1.23"]],
    ["unlock", { shares: 1.5e8, ratio_pct: 3.456, holder_type: "定增机构" }, ["1.50亿股", "占流通股 3.46%", "定增机构"]],
    ["dividend", { plan: "10派5元", cash_per_share: 0.5 }, ["10派5元", "每股 0.500"]],
    ["ipo", { code: "688999", issue_price: 12.3, board: "star" }, ["代码 688999", "发行价 12.30", "科创板"]],
    ["macro", { region: "美国", actual: 3.1 }, ["美国", "公布 3.1", "预期 —", "前值 —"]],
  ])("%s payload details", (type, payload, want) => {
    expect(payloadDetails(type, payload, (b) => ({ star: "科创板" })[b] ?? b)).toEqual(want);
  });

  it.each([
    ["2026-12-15", ["2026-09-30", "2026-06-30", "2026-03-31", "2025-12-31", "2025-09-30", "2025-06-30", "2025-03-31", "2024-12-31"]],
    ["2027-01-15", ["2026-12-31", "2026-09-30", "2026-06-30", "2026-03-31", "2025-12-31", "2025-09-30", "2025-06-30", "2025-03-31"]],
  ])("report periods on %s", (today, want) => {
    expect(quarterEnds(today)).toEqual(want);
  });
});

describe("AI screening", () => {
  it("offers the classic conditions per market and sends only the market's ticked ones", () => {
    const us = classicGroups("us").flatMap(([, l]) => l.map((c) => c.label));
    expect(us).not.toContain("主力净流入");
    expect(us).not.toContain("龙虎榜机构");
    expect(us).not.toContain("排除 ST");
    expect(classicGroups("cn").flatMap(([, l]) => l)).toHaveLength(24);
    expect(classicGroups("cn").map(([g]) => g)).toEqual(["估值", "成长", "质量", "动量与趋势", "资金与情绪", "规模与风险"]);
    expect(presetTexts(["inflow", "low_pe"], "us")).toEqual(["低市盈率：市盈率（TTM）在 0 到 20 倍之间"]);
    expect(presetTexts(["inflow", "low_pe"], "cn")).toEqual(["低市盈率：市盈率（TTM）在 0 到 20 倍之间", "主力净流入：近 5 日主力资金净流入为正"]);
  });

  it("keeps ten distinct queries, newest first", () => {
    const list = Array.from({ length: 10 }, (_, i) => `q${i}`);
    expect(pushHistory(list, "q5")).toEqual(["q5", "q0", "q1", "q2", "q3", "q4", "q6", "q7", "q8", "q9"]);
    expect(pushHistory(list, "new")).toHaveLength(10);
    expect(pushHistory(list, "new").at(-1)).toBe("q8");
  });

  it.each([
    [{ running: false, ready: true, text: "", mode: "describe", ticked: 0 }, false],
    [{ running: false, ready: true, text: "  ", mode: "describe", ticked: 1 }, true],
    [{ running: false, ready: true, text: "", mode: "auto", ticked: 0 }, true],
    [{ running: false, ready: true, text: "x".repeat(501), mode: "auto", ticked: 0 }, false],
    [{ running: false, ready: true, text: "x".repeat(500), mode: "describe", ticked: 0 }, true],
    [{ running: true, ready: true, text: "银行", mode: "describe", ticked: 0 }, false],
    [{ running: false, ready: false, text: "银行", mode: "describe", ticked: 0 }, false],
  ] as const)("start %j: %s", (o, want) => expect(canStart(o)).toBe(want));

  it("shows the top-level conditions as chips: an any root is one chip", () => {
    const names = new Map<string, string>();
    const anyRoot = { any: [field("pe_ttm", "<", 15), field("amount", ">=", 5e8)] };
    const chips = topConditions(anyRoot);
    expect(chips).toHaveLength(1);
    expect(chipText(chips[0], CAT, "cn", names)).toBe("任一：市盈率 < 15 倍 / 成交额 ≥ 5亿");
    expect(topConditions({ all: [field("pe_ttm", "<", 15), { all: [field("amount", ">=", 5e8)] }] }).map((n) => chipText(n, CAT, "cn", names))).toEqual([
      "市盈率 < 15 倍",
      "全部：成交额 ≥ 5亿",
    ]);
    expect(topConditions(undefined)).toEqual([]);
  });

  it("edits one chip through a fragment, appends from the add button, and drops where with the last chip", () => {
    const a = field("pe_ttm", "<", 15);
    const b = field("amount", ">=", 5e8);
    const c = field("pb", "<", 2);
    const doc: ScreenDoc = { ...newDoc("us"), where: { all: [a, b] }, limit: 30 };
    expect(fragmentDoc(doc, b)).toEqual({ version: 1, market: "us", where: { all: [b] } });
    expect(fragmentDoc(doc, null).where).toBeUndefined();
    const list = topConditions(doc.where);
    expect(applyFragment(list, 1, { version: 1, market: "us", where: { all: [c, a] } })).toEqual([a, c, a]);
    expect(applyFragment(list, 0, { version: 1, market: "us" })).toEqual([b]);
    expect(applyFragment(list, null, { version: 1, market: "us", where: c })).toEqual([a, b, c]);
    const emptied = withConditions(doc, []);
    expect("where" in emptied).toBe(false);
    expect(screenRunBody(emptied)).toEqual({ dsl: emptied, universe: "sp500", limit: 30, date: null });
    expect(screenRunBody({ version: 1, market: "cn" })).toMatchObject({ universe: "all", limit: 200 });
  });

  it("reads a screen answer and the newest one of a conversation", () => {
    const msgs = [
      { role: "assistant", result: { kind: "screen", data: { dsl: { version: 1, market: "us" }, explanation: ["a"] } } },
      { role: "user", result: null },
      { role: "assistant", result: { kind: "screen", data: { dsl: { version: 1, market: "cn", limit: 5 }, unsupported: ["x", 3] } } },
      { role: "assistant", result: { kind: "oneliner", data: {} } },
    ];
    const answer = readScreenAnswer(newestResult(msgs, "screen"));
    expect(answer).toEqual({ dsl: { version: 1, market: "cn", limit: 5 }, explanation: [], assumptions: [], unsupported: ["x"] });
    expect(newestResult(msgs.slice(3), "screen")).toBeNull();
    expect(readScreenAnswer({ explanation: [] })).toBeNull();
  });
});
