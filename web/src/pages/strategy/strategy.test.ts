import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useNavStore } from "@/stores/nav";
import {
  DRAFT_WRITE_MS,
  MAX_TABS,
  draftsEqual,
  isDirty,
  leastRecent,
  openStrategy,
  readStoredDraft,
  tabLabel,
  useStrategyDraftStore,
  useStrategyTabStore,
  type StrategyDraft,
} from "@/stores/strategy";
import { writeStored } from "@/stores/storage";
import {
  addBlockedReason,
  condText,
  countConditions,
  exprText,
  issueBelongs,
  paramNameError,
  paramRefs,
  pathDepth,
  renameParam,
  setAt,
  toUnit,
  totalMv,
  type Obj,
} from "./blocks";
import { jumpToPath } from "./Editor";
import {
  DEFAULT_CODE,
  changeMarket,
  codeSize,
  defaultsToStore,
  initialSettings,
  lastRunText,
  marketDefaults,
  nameError,
  normaliseDefinition,
  parseSymbolList,
  readCodeParams,
  startBlockReason,
  toEditorIssues,
  updatedText,
  type RunBrief,
} from "./logic";
import { canGenerate, genSettings, hintLines, readGenResult, saveName } from "./aiGen";
import { paramBounds } from "./paramBounds";
import { readNumber } from "@/widgets/inputs";
import { groupByCategory, indicatorDefaults, indicatorParamRows, outputChoices, recomputeOut, withIndicatorParam } from "./indicatorExpr";

const draft = (p: Partial<StrategyDraft> = {}): StrategyDraft => ({
  name: "a",
  mode: "blocks",
  definition: normaliseDefinition(null),
  code: null,
  baseUpdatedAt: "2026-01-01 00:00:00",
  ...p,
});

function resetStores() {
  for (const id of Object.keys(useStrategyDraftStore.getState().drafts)) useStrategyDraftStore.getState().clear(id);
  useStrategyTabStore.setState({ tabs: [] });
  localStorage.clear();
}

beforeEach(resetStores);
afterEach(() => {
  vi.useRealTimers();
  resetStores();
  useNavStore.getState().navigate({ tab: "market", sub: "cn" }, { replace: true });
});

describe("drafts", () => {
  it("compares block drafts by their JSON text and code drafts by their code", () => {
    expect(draftsEqual(draft(), draft())).toBe(true);
    expect(draftsEqual(draft(), draft({ name: "b" }))).toBe(false);
    expect(draftsEqual(draft({ mode: "code", code: "x" }), draft({ mode: "code", code: "x", definition: 1 }))).toBe(true);
    expect(draftsEqual(draft({ mode: "code", code: "x" }), draft({ mode: "code", code: "y" }))).toBe(false);
    const d = normaliseDefinition(null);
    expect(draftsEqual(draft(), draft({ definition: { ...d, rank: { expr: 1, order: "desc" } } }))).toBe(false);
  });

  it("writes a dirty draft 1 s after the last change, removes it when clean, and clear drops everything", () => {
    vi.useFakeTimers();
    const st = useStrategyDraftStore.getState();
    st.setDraft("7", draft({ name: "x" }), true);
    vi.advanceTimersByTime(900);
    st.setDraft("7", draft({ name: "y" }), true);
    vi.advanceTimersByTime(900);
    expect(localStorage.getItem("quibex.strategy.draft.7")).toBeNull();
    vi.advanceTimersByTime(100);
    expect(JSON.parse(localStorage.getItem("quibex.strategy.draft.7") ?? "{}").data.name).toBe("y");
    st.setDraft("7", draft(), false);
    vi.advanceTimersByTime(1000);
    expect(localStorage.getItem("quibex.strategy.draft.7")).toBeNull();
    st.setSettings("7", { market: "cn" });
    st.setDraft("7", draft({ name: "z" }), true);
    st.clear("7");
    vi.advanceTimersByTime(2000);
    expect(localStorage.getItem("quibex.strategy.draft.7")).toBeNull();
    expect(useStrategyDraftStore.getState().settings["7"]).toBeUndefined();
  });

  it("writes a draft still due at once when the page goes away, and leaves drafts with nothing due alone", () => {
    vi.useFakeTimers();
    const st = useStrategyDraftStore.getState();
    st.setDraft("7", draft({ name: "just typed" }), true);
    st.setDraft("8", draft({ name: "stored" }), true);
    vi.advanceTimersByTime(DRAFT_WRITE_MS);
    // Stored meanwhile by another window: with no write due for it, it stays.
    writeStored("strategy.draft.8", 1, draft({ name: "elsewhere" }));
    st.setDraft("7", draft({ name: "typed last" }), true);
    window.dispatchEvent(new Event("pagehide"));
    expect(readStoredDraft("7")?.name).toBe("typed last");
    expect(readStoredDraft("8")?.name).toBe("elsewhere");
    vi.advanceTimersByTime(2 * DRAFT_WRITE_MS);
    expect(readStoredDraft("7")?.name).toBe("typed last");
  });

  it("counts a tab as dirty when a stored draft waits for its editor", () => {
    writeStored("strategy.draft.9", 1, draft());
    expect(isDirty("9")).toBe(true);
    useStrategyDraftStore.getState().setDraft("9", draft(), false);
    expect(isDirty("9")).toBe(false);
    expect(isDirty("10")).toBe(false);
  });
});

describe("tabs", () => {
  it("cuts labels at 12 characters", () => {
    expect(tabLabel("一二三四五六七八九十一二")).toBe("一二三四五六七八九十一二");
    expect(tabLabel("一二三四五六七八九十一二三")).toBe("一二三四五六七八九十一二…");
  });

  it("closes the least recently used clean tab to open a ninth", async () => {
    const tabs = Array.from({ length: MAX_TABS }, (_, i) => ({ id: String(i + 1), name: `s${i + 1}`, used: 100 + i }));
    useStrategyTabStore.setState({ tabs });
    useStrategyDraftStore.getState().setDraft("1", draft(), true);
    expect(leastRecent(tabs, (t) => !isDirty(t.id))?.id).toBe("2");
    expect(await openStrategy("42", "新")).toBe(true);
    const ids = useStrategyTabStore.getState().tabs.map((t) => t.id);
    expect(ids).toContain("1");
    expect(ids).not.toContain("2");
    expect(ids).toContain("42");
    expect(useNavStore.getState().route).toMatchObject({ tab: "strategy", sub: "s:42", params: { view: "edit" } });
    expect(JSON.parse(localStorage.getItem("quibex.strategy.openTabs") ?? "{}").data).toHaveLength(MAX_TABS);
  });

  it("asks when all eight are dirty and leaves tabs and route alone when declined", async () => {
    const tabs = Array.from({ length: MAX_TABS }, (_, i) => ({ id: String(i + 1), name: `s${i + 1}`, used: 100 + i }));
    useStrategyTabStore.setState({ tabs });
    for (const t of tabs) useStrategyDraftStore.getState().setDraft(t.id, draft(), true);
    const ask = vi.spyOn(window, "confirm").mockReturnValue(false);
    const before = useNavStore.getState().route;
    expect(await openStrategy("42", "新")).toBe(false);
    expect(ask).toHaveBeenCalledWith("最多同时打开 8 个策略");
    expect(useStrategyTabStore.getState().tabs).toHaveLength(MAX_TABS);
    expect(useNavStore.getState().route).toBe(before);
  });

  it("closing the shown tab returns to the list", () => {
    useStrategyTabStore.getState().touch("5", "x");
    useNavStore.getState().navigate({ tab: "strategy", sub: "s:5" });
    useStrategyTabStore.getState().close("5");
    expect(useNavStore.getState().route.sub).toBe("home");
    expect(useStrategyTabStore.getState().tabs).toEqual([]);
  });
});

describe("editor rules", () => {
  it.each([
    ["", true],
    ["  ", true],
    ["a", false],
    ["x".repeat(50), false],
    ["x".repeat(51), true],
    [` ${"x".repeat(50)} `, false],
  ])("name %j invalid: %s", (name, bad) => expect(nameError(name)).toBe(bad));

  it("orders validation issues errors first", () => {
    expect(
      toEditorIssues({
        errors: [{ path: "rank", line: null, message: "e" }],
        warnings: [{ path: null, line: 3, message: "w" }],
      }),
    ).toEqual([
      { path: "rank", message: "e", level: "error", line: null },
      { path: "", message: "w", level: "warning", line: 3 },
    ]);
  });

  it("gives the first reason a backtest cannot start", () => {
    const s = marketDefaults("cn");
    const err = [{ path: "", message: "x", level: "error" as const, line: null }];
    const big = draft({ mode: "code", code: "x\n".repeat(500) });
    const list = { ...s, universe: { kind: "list" as const, symbols: [] } };
    expect(startBlockReason({ draft: null, issues: err, settings: s })).toBe("加载中");
    expect(startBlockReason({ draft: big, issues: err, settings: list })).toBe("有错误时不能回测");
    expect(startBlockReason({ draft: big, issues: [], settings: list })).toBe("代码超过 500 行或 20 KB");
    expect(startBlockReason({ draft: draft(), issues: [], settings: list })).toBe("代码列表是空的");
    expect(startBlockReason({ draft: draft(), issues: [], settings: s })).toBeNull();
  });

  it("jumps to the nearest element carrying the path", () => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div data-path="entry.all[0]"><span data-path="rank"></span></div>';
    const had = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = vi.fn();
    expect(jumpToPath("entry.all[0].left.args[1]")).toBe(true);
    const el = document.querySelector('[data-path="entry.all[0]"]') as HTMLElement;
    expect(el.classList.contains("outline-brand")).toBe(true);
    vi.advanceTimersByTime(1200);
    expect(el.classList.contains("outline-brand")).toBe(false);
    expect(jumpToPath("exit.any[0]")).toBe(false);
    document.body.innerHTML = "";
    Element.prototype.scrollIntoView = had;
  });
});

describe("code", () => {
  it.each([
    ["", 0, 0, false],
    ["a\nb", 2, 3, false],
    ["中", 1, 3, false],
    ["x\n".repeat(500), 501, 1000, true],
    ["x".repeat(20481), 1, 20481, true],
  ])("size of %#", (code, lines, bytes, over) => expect(codeSize(code)).toEqual({ lines, bytes, over }));

  it.each([
    [DEFAULT_CODE, { fast: 5, slow: 20 }],
    ["PARAMS = {'a': 1, 'b': 2.5,}\n", { a: 1, b: 2.5 }],
    ["PARAMS = {'a': 'x', 'b': 3}", { b: 3 }],
    ["PARAMS = dict(a=1)", {}],
    ["  PARAMS = {'a': 1}", {}],
    ["x = 1\nPARAMS={\n 'n': 4\n}", { n: 4 }],
    ["PARAMS = {a: 1}", {}],
  ])("PARAMS of %#", (code, params) => expect(readCodeParams(code)).toEqual(params));
});

describe("backtest settings", () => {
  it("parses symbol lists", () => {
    expect(parseSymbolList("sh:600519\n\n600000")).toEqual({ symbols: ["SH:600519"], badLines: [3], error: "第 3 行格式不对（例：SH:600519）" });
    expect(parseSymbolList(" SZ:000001 \nsz:000001\nXX:1\nSH:")).toMatchObject({ symbols: ["SZ:000001"], badLines: [3, 4] });
    const many = Array.from({ length: 501 }, (_, i) => `SH:${600000 + i}`).join("\n");
    expect(parseSymbolList(many).error).toBe("最多 500 只");
    expect(parseSymbolList("").error).toBeNull();
  });

  it("resets universe, benchmark, lot and minimum commission on a market change", () => {
    const s = { ...marketDefaults("cn"), universe: { kind: "all" as const }, benchmark: "SH:000905", lot_size: 200, max_positions: 3 };
    const us = changeMarket(s, "us");
    expect(us.universe).toEqual({ kind: "index", index: "USI:SPX", group_id: null, symbols: null });
    expect(us).toMatchObject({ market: "us", benchmark: null, lot_size: null, min_commission: 0, max_positions: 3 });
  });

  it("stores defaults without range, parameters or symbols", () => {
    const s = { ...marketDefaults("cn"), start: "2020-01-01", end: "2021-01-01", params: { a: 1 }, universe: { kind: "list" as const, symbols: ["SH:600519"] } };
    const d = defaultsToStore(s);
    expect(d).not.toHaveProperty("start");
    expect(d).not.toHaveProperty("end");
    expect(d).not.toHaveProperty("params");
    expect(d.universe).toEqual({ kind: "list", symbols: null });
  });

  it("starts from edited, else the strategy's, else the stored defaults over the market's", () => {
    const edited = { ...marketDefaults("us"), max_positions: 4 };
    expect(initialSettings(edited, null, null)).toBe(edited);
    expect(initialSettings(undefined, { market: "us", max_positions: 2 }, null)).toMatchObject({ market: "us", max_positions: 2, min_commission: 0 });
    expect(initialSettings(undefined, null, { max_positions: 7, params: { a: 1 } })).toMatchObject({ market: "cn", max_positions: 7, params: {} });
  });
});

describe("list texts", () => {
  const run = (p: Partial<RunBrief>): RunBrief => ({ id: "r", strategy_id: 1, kind: "single", status: "succeeded", ann_ret_pct: 12.34, max_dd_pct: -8.06, sharpe: 1234.5, ...p });
  it.each([
    [null, null, "—"],
    [run({ status: "running" }), 0.42, "运行中 42%"],
    [run({ status: "queued" }), null, "运行中"],
    [run({ status: "failed" }), null, "失败"],
    [run({ status: "cancelled" }), null, "已取消"],
    [run({}), null, "+12.3% / -8.1% / 1,234.50 · 已完成"],
  ])("last run %#", (r, progress, text) => expect(lastRunText(r, progress).text).toBe(text));

  it("drops the current year from update times", () => {
    const now = new Date("2026-05-01T00:00:00");
    // The stored UTC moment with its fractions reads in local time to the minute.
    expect(updatedText(new Date(now.getFullYear(), 2, 4, 10, 0, 59, 300).toISOString(), now)).toBe("03-04 10:00");
    expect(updatedText(new Date(now.getFullYear() - 1, 2, 4, 10, 0).toISOString(), now)).toBe(`${now.getFullYear() - 1}-03-04`);
  });
});

describe("block rules", () => {
  it("normalises stored definitions", () => {
    const d = normaliseDefinition({ entry: { left: 1, op: ">", right: 2 }, exit: { pattern: "doji" }, risk: { stop_loss_pct: 5 }, filters: { min_price: 2 } });
    expect(d.entry).toEqual({ all: [{ left: 1, op: ">", right: 2 }] });
    expect(d.exit).toEqual({ any: [{ pattern: "doji" }] });
    expect(d.risk).toEqual({ stop_loss_pct: 5, take_profit_pct: null, trailing_stop_pct: null, max_hold_days: null });
    expect(d.filters).toMatchObject({ exclude_st: true, min_list_days: 120, min_price: 2, total_mv: null });
    expect(normaliseDefinition("x")).toMatchObject({ version: 1, params: {}, exit: null, rank: null });
  });

  it.each([
    [12, "12"],
    [0.1 + 0.2, "0.3"],
    [{ param: "n" }, "n"],
    [{ field: "close" }, "收盘价"],
    [{ ind: "ma", params: [20], out: "MA20" }, "MA(20)"],
    [{ ind: "MACD", params: [12, 26, 9], out: "DEA" }, "MACD(12,26,9).DEA"],
    [{ ind: "RSI", params: [], out: "RSI" }, "RSI"],
    [{ fn: "MA", args: [{ field: "close" }, 5] }, "MA(收盘价, 5)"],
    [{ fn: "BARSLAST", args: [{ pattern: "doji" }] }, "BARSLAST(出现十字星)"],
    [{ op: "-", args: [{ op: "+", args: [1, 2] }, 3] }, "(1 + 2) − 3"],
    [{ zz: 1 }, "?"],
  ])("expression text %#", (e, text) => expect(exprText(e)).toBe(text));

  it("writes condition texts", () => {
    expect(condText({ all: [{ not: { left: 1, op: ">=", right: 2 } }, { within: 5, cond: { cross: "down", a: 1, b: 2 } }] })).toBe(
      "非（1 ≥ 2） 且 5 根内出现过（1 下穿 2）",
    );
    expect(condText({ divergence: "macd_top" })).toBe("1 根内确认MACD 顶背离");
  });

  it.each([
    ["entry", 1],
    ["entry.all[0]", 2],
    ["entry.all[0].cond.all[1]", 4],
    ["entry.all[0].left.params[0]", 3],
    ["rank.expr", 1],
    ["rank.expr.args[0]", 2],
  ])("depth of %s", (p, d) => expect(pathDepth(p)).toBe(d));

  it("counts conditions with nested ones inside expressions", () => {
    const c = { all: [{ left: { fn: "COUNT", args: [{ pattern: "doji" }, 5] }, op: ">", right: 1 }, { within: 3, cond: { not: { pattern: "doji" } } }] };
    expect(countConditions(c)).toBe(4);
  });

  it("blocks additions past depth 8 and 50 conditions", () => {
    const within = { weight: 2, size: 2 };
    const pattern = { weight: 0, size: 1 };
    expect(addBlockedReason(within, 7, 0)).toBe("嵌套不能超过 8 层");
    expect(addBlockedReason(pattern, 8, 0)).toBeNull();
    expect(addBlockedReason(pattern, 2, 50)).toBe("条件总数不能超过 50");
    expect(addBlockedReason(within, 2, 49)).toBe("条件总数不能超过 50");
    expect(addBlockedReason(pattern, 2, 49)).toBeNull();
  });

  it("renames a parameter everywhere keeping key order, and counts references", () => {
    const d: Obj = { version: 1, params: { a: 1, b: 2, c: 3 }, entry: { all: [{ left: { param: "b" }, op: ">", right: { fn: "MA", args: [{ field: "close" }, { param: "b" }] } }] } };
    expect(paramRefs(d, "b")).toBe(2);
    const r = renameParam(d, "b", "z");
    expect(Object.keys(r.params as Obj)).toEqual(["a", "z", "c"]);
    expect(paramRefs(r, "z")).toBe(2);
    expect(paramRefs(r, "b")).toBe(0);
    expect(paramNameError(d, "b", "b")).toBeNull();
    expect(paramNameError(d, "b", "a")).toBe("参数名重复");
    expect(paramNameError(d, "b", "1x")).toMatch(/^小写字母/);
    expect(paramNameError(d, "b", "x".repeat(21))).toMatch(/^小写字母/);
  });

  it.each([
    ["entry.all[0]", "entry.all[0]", true],
    ["entry.all[0]", "entry.all[0].left", true],
    ["entry.all[0]", "entry.all[0].left.args[1]", true],
    ["entry.all[0]", "entry.all[0].cond.left", false],
    ["entry.all[0]", "entry.all[0].not", false],
    ["entry", "entry.all[1]", false],
    ["entry.all[1]", "entry.all[10]", false],
  ])("issue of block %s at %s", (b, i, yes) => expect(issueBelongs(b, i)).toBe(yes));

  it("edits by path and converts filter units", () => {
    expect(setAt({ a: [1, 2, 3] }, "a[1]", undefined)).toEqual({ a: [1, 3] });
    expect(setAt({ a: { b: 1 } }, "a.c", 2)).toEqual({ a: { b: 1, c: 2 } });
    expect(toUnit(123456789, 1e8)).toBe(1.23456789);
    expect(toUnit(null, 1e4)).toBeNull();
    expect(totalMv(null, null)).toBeNull();
    expect(totalMv(null, 5e9)).toEqual([null, 5e9]);
  });
});

describe("indicator expressions", () => {
  const param = (key: string, label: string, d: number, min: number, max: number, step: number) => ({ key, label, default: d, min, max, step });
  const MA = { id: "ma", category: "trend", name: "均线", outputs: [{ key: "MA{n}", label: "MA{n}", kind: "line" }], params: [param("n", "周期", 5, 1, 500, 1)] };
  const MACD = {
    id: "MACD",
    category: "trend",
    name: "MACD",
    outputs: [
      { key: "DIF", label: "DIF", kind: "line" },
      { key: "DEA", label: "DEA", kind: "line" },
      { key: "MACD", label: "MACD 柱", kind: "bar" },
    ],
    params: [param("s", "快线", 12, 2, 100, 1), param("l", "慢线", 26, 2, 200, 1), param("m", "信号", 9, 1, 100, 1)],
  };
  const SAR = { id: "SAR", category: "trend", name: "SAR", outputs: [{ key: "SAR", label: "SAR", kind: "dot" }], params: [param("af", "步长", 0.02, 0.001, 0.2, 0.001)] };
  const KDJ = { ...MACD, id: "KDJ", category: "oscillator", outputs: [{ key: "KDJ.K", label: "K", kind: "line" }, { key: "KDJ.D", label: "D", kind: "line" }] };

  it("starts a picked indicator from its defaults", () => {
    expect(indicatorDefaults(MA)).toEqual({ ind: "MA", params: [5], out: "MA5" });
    expect(indicatorDefaults({ ...MA, params: [] })).toEqual({ ind: "MA", params: [20], out: "MA20" });
    expect(indicatorDefaults(MACD)).toEqual({ ind: "MACD", params: [12, 26, 9], out: "DIF" });
  });

  it("gives one period row to a period-based indicator and the catalogue's limits to each row", () => {
    expect(indicatorParamRows(MA, 3).map((r) => r.label)).toEqual(["周期"]);
    expect(indicatorParamRows(MACD, 3).map((r) => [r.label, r.rules, r.fallback])).toEqual([
      ["快线", { integer: true, min: 2, max: 100 }, 12],
      ["慢线", { integer: true, min: 2, max: 200 }, 26],
      ["信号", { integer: true, min: 1, max: 100 }, 9],
    ]);
    expect(indicatorParamRows(SAR, 1)[0].rules.integer).toBe(false);
    expect(indicatorParamRows(undefined, 1)).toEqual([{ label: "周期", rules: {}, fallback: 20 }]);
  });

  it.each([
    [MA, [30], "MA5", "MA30"],
    [MA, [{ param: "n" }], "MA5", "MA"],
    [MA, [5, 10], "MA5", "MA"],
    [MACD, [12, 30, 9], "DEA", "DEA"],
    [MACD, [12, 30, 9], "K", "DIF"],
    [SAR, [0.03], null, "SAR"],
  ])("recomputes the output %#", (entry, params, out, want) => expect(recomputeOut(entry, params, out)).toBe(want));

  it("sets a parameter and its output together", () => {
    expect(withIndicatorParam(MA, { ind: "MA", params: [5], out: "MA5" }, 0, 60)).toEqual({ ind: "MA", params: [60], out: "MA60" });
    expect(withIndicatorParam(undefined, { ind: "ZZ", params: [1], out: "ZZ" }, 0, 2)).toEqual({ ind: "ZZ", params: [2], out: "ZZ" });
  });

  it("offers the output select only for several outputs of an indicator that is not period-based", () => {
    expect(outputChoices(MA)).toEqual([]);
    expect(outputChoices(SAR)).toEqual([]);
    expect(outputChoices(MACD)).toEqual([
      ["DIF", "DIF"],
      ["DEA", "DEA"],
      ["MACD", "MACD"],
    ]);
    expect(outputChoices(KDJ)).toEqual([
      ["KDJ.K", "K"],
      ["KDJ.D", "D"],
    ]);
  });

  // The 默认值 field and the settings' 参数 field read "－１．５" as -1.5 and
  // hold it to the range of every place referencing the parameter.
  const byId = (id: string) => [MA, MACD].find((e) => e.id.toUpperCase() === id);
  const ref = { param: "n" };
  const cmp = (right: unknown) => ({ all: [{ left: { field: "close" }, op: ">", right }] });
  it.each([
    ["an average's period", { entry: cmp({ ind: "MA", params: [ref], out: "MA" }) }, { integer: true, min: 1, max: 500 }, "请输入整数", "范围 1–500"],
    ["MACD's slow line and a within", { entry: { within: ref, cond: cmp({ ind: "macd", params: [12, ref], out: "DEA" }) } }, { integer: true, min: 2, max: 200 }, "请输入整数", "范围 2–200"],
    ["a window and the stop loss", { entry: cmp({ fn: "MA", args: [{ field: "close" }, ref] }), risk: { stop_loss_pct: ref } }, { integer: true, min: 1, max: 99.99 }, "请输入整数", "范围 1–99.99"],
    ["a comparison's operand only", { entry: cmp(ref) }, {}, null, null],
    ["an indicator the catalogue lacks", { entry: cmp({ ind: "ZZ", params: [ref], out: "ZZ" }) }, {}, null, null],
  ] as const)("bounds a parameter referenced as %s", (_, def, bounds, halfPoint, negative) => {
    const b = paramBounds({ version: 1, params: { n: 5 }, ...def } as Obj, "n", byId);
    expect(b).toEqual(bounds);
    expect(readNumber("－１．５", b).error).toBe(halfPoint);
    expect(readNumber("－３", b).error).toBe(negative);
  });

  it("groups the catalogue by category in first-seen order", () => {
    expect(groupByCategory([MA, KDJ, MACD]).map(([c, l]) => [c, l.map((e) => e.id)])).toEqual([
      ["trend", ["ma", "MACD"]],
      ["oscillator", ["KDJ"]],
    ]);
  });
});

describe("AI generation", () => {
  const data = {
    name: "突破",
    mode: "blocks",
    definition: { version: 1 },
    code: null,
    explanation: ["20 日新高 → 入场"],
    assumptions: [],
    unsupported: ["盘中止损"],
    warnings: [{ path: "entry", line: null, message: "没有离场" }, { line: 3, message: "慢" }],
    settings_hint: { max_weight_pct: 19.6, commission_bps: 3, rebalance: "weekly", params: { n: 20, m: 5 }, market: "us", universe: { kind: "all" }, benchmark: null, weird: { a: 1 } },
  };

  it("reads a strategy result and refuses other shapes", () => {
    const r = readGenResult(data);
    expect(r).toMatchObject({ name: "突破", mode: "blocks", unsupported: ["盘中止损"], warnings: [{ line: null, message: "没有离场" }, { line: 3, message: "慢" }] });
    expect(readGenResult({ ...data, mode: "python" })).toBeNull();
    expect(readGenResult(null)).toBeNull();
  });

  it("writes the suggested settings with their labels and units", () => {
    expect(hintLines(data.settings_hint)).toEqual([
      "单只上限：20%",
      "佣金：万分之 3.00",
      "调仓方式：每周",
      "参数：n = 20，m = 5",
      "市场：us",
      '股票池：{"kind":"all"}',
      "基准：默认",
      'weird：{"a":1}',
    ]);
    expect(hintLines({ max_positions: 5, lot_size: 100, slippage_bps: 1.255, exec_price: "close" })).toEqual(["最多持仓：5 只", "每手股数：100 股", "滑点：万分之 1.25", "成交价：当日收盘"]);
  });

  it("saves a modified copy under the result's name with the suffix, 50 characters in all", () => {
    const n48 = "策".repeat(48);
    expect(saveName(n48, true)).toBe(n48 + "（A");
    expect(Array.from(saveName(n48, true))).toHaveLength(50);
    expect(saveName("双均线", true)).toBe("双均线（AI 修改）");
    expect(saveName("双均线", false)).toBe("双均线");
  });

  it("lays the hints except market and universe over the stored defaults, and sends none without hints or when not applied", () => {
    const s = genSettings(data.settings_hint, true, { market: "us", max_positions: 7 });
    expect(s).toMatchObject({ market: "us", max_positions: 7, max_weight_pct: 19.6, commission_bps: 3, rebalance: "weekly", params: { n: 20, m: 5 }, benchmark: null });
    expect(s?.universe).toEqual(marketDefaults("us").universe);
    expect(s).not.toHaveProperty("weird");
    expect(genSettings({}, true, null)).toBeNull();
    expect(genSettings(data.settings_hint, false, null)).toBeNull();
  });

  it.each([
    [true, "20 日新高入场", true],
    [true, "   ", false],
    [true, "x".repeat(2000), true],
    [true, "x".repeat(2001), false],
    [false, "20 日新高入场", false],
  ])("generate when ready %s with %#: %s", (ready, text, want) => expect(canGenerate(ready, text)).toBe(want));
});
