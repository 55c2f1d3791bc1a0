import { useEffect, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type UseQueryResult } from "@tanstack/react-query";
import { makeQueryClient } from "@/api/queryClient";
import { useWrite, useWriteMutation } from "@/lib/write";
import { ApiError } from "@/api/errors";
import { readStored } from "@/stores/storage";
import { unreadBadge } from "./alerts";
import { DataTable, sortRows, type Column } from "./DataTable";
import { BoundedNumberInput, readNumber, RefusedFieldsScope, refusedReason, useRefusedFields } from "./inputs";
import { copyText } from "@/lib/copyText";
import { describeError, sourceLabel } from "./describeError";
import { QueryView } from "./status";
import { TooltipProvider } from "./ui/popover";
import { act } from "@testing-library/react";
import { useQuoteStore } from "@/stores/live";
import { FlashPrice, Sparkline, sparklinePoints } from "./values";
import { SVGRenderer } from "echarts/renderers";
import { readTokens } from "@/format";
import { echarts, withBase, type OptionBuilder } from "./charts";
import { equityOption } from "@/pages/strategy/Results";
import { cotOption } from "@/pages/opportunities/Cot";
import { basisOption } from "@/pages/opportunities/Futures";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe("describeError", () => {
  it.each([
    [new Error("boom"), { kind: "error", title: "出错了", message: "boom" }],
    [new ApiError("NETWORK", "无法连接数据服务"), { kind: "error", title: "无法连接数据服务" }],
    [
      new ApiError("SOURCE_UNAVAILABLE", "东方财富暂不可用", 503, { attempts: [{ impl_id: "em.spot", error: "timeout" }] }),
      { kind: "error", title: "数据暂不可用", message: "东方财富暂不可用", attempts: [{ impl_id: "em.spot", error: "timeout" }] },
    ],
    [
      new ApiError("DATA_NOT_READY", "正在回填", 409, { job_id: "abc" }),
      { kind: "not_ready", title: "本地数据还在准备中", jobId: "abc" },
    ],
    [new ApiError("NOT_IMPLEMENTED", "x", 501, { phase: 3 }), { kind: "phase", phase: 3 }],
    [new ApiError("NOT_IMPLEMENTED", "x", 501, { phase: 0 }), { kind: "phase", phase: undefined }],
    [new ApiError("UNSUPPORTED_MARKET", "该市场暂不支持此项", 400), { kind: "empty", title: "该市场暂不支持此项" }],
    [new ApiError("SYMBOL_NOT_FOUND", "证券代码不存在：SH:1", 404, { symbol: "SH:1" }), { kind: "empty", title: "没有找到 SH:1" }],
    [new ApiError("SYMBOL_NOT_FOUND", "证券代码不存在", 404), { kind: "empty", title: "证券代码不存在" }],
    [new ApiError("AI_BUDGET_EXCEEDED", "超了", 402), { kind: "error", title: "本月 AI 预算已用完", message: "超了" }],
    [new ApiError("INTERNAL", "内部错误", 500), { kind: "error", title: "内部错误", message: "详见日志" }],
    [new ApiError("CONFLICT", "任务已经结束", 409), { kind: "error", title: "任务已经结束" }],
    [
      new ApiError("BAD_REQUEST", "参数校验失败", 400, {
        errors: [
          { loc: ["body", "price"], msg: "应大于或等于 0", type: "greater_than_equal", path: "price", message: "应大于或等于 0" },
          { loc: ["body", "legs", 0, "qty"], msg: "应为数字", type: "float_parsing" },
          { path: "params", message: "必须是对象" },
        ],
      }),
      { kind: "error", title: "参数校验失败：「price」应大于或等于 0；「legs.0.qty」应为数字；「params」必须是对象" },
    ],
  ])("%s", (err, want) => {
    expect(describeError(err)).toMatchObject(want);
  });

  // A form's names: a path into a list takes the list's name; a function names paths that carry a position.
  const refused = new ApiError("BAD_REQUEST", "不合法", 400, {
    errors: [
      { path: "tags.3", message: "太长" },
      { path: "rows.2", message: "超过持仓" },
      { path: "constructor", message: "x" },
    ],
  });
  it.each([
    [{ tags: "标签" }, "不合法：「标签」太长；「rows.2」超过持仓；「constructor」x"],
    [(p: string) => (p === "rows.2" ? "第 3 条" : undefined), "不合法：「tags.3」太长；「第 3 条」超过持仓；「constructor」x"],
  ] as const)("names the fields of a refusal by %s", (names, title) => {
    expect(describeError(refused, names).title).toBe(title);
  });

  it.each([
    ["crypto.okx_funding_rate", "OKX"],
    ["exchanges.margin_szse", "深交所"],
    ["exchanges.margin_sse", "上交所"],
    ["exchanges.calendar", "交易所"],
    ["em.spot_a", "东方财富"],
    ["nobody.knows", "nobody.knows"],
    [null, "—"],
  ])("sourceLabel(%s)", (id, want) => {
    expect(sourceLabel(id)).toBe(want);
  });
});

function fakeQuery<T>(over: Partial<UseQueryResult<T>>): UseQueryResult<T> {
  return { data: undefined, isError: false, error: null, refetch: async () => ({}), ...over } as unknown as UseQueryResult<T>;
}

describe("QueryView", () => {
  const wrap = (ui: React.ReactNode) => render(<TooltipProvider>{ui}</TooltipProvider>);

  it("keeps the data with a warning when a refetch fails", () => {
    wrap(<QueryView query={fakeQuery({ data: "旧数据", isError: true, error: new ApiError("NETWORK", "x") })} render={(d) => <p>{d}</p>} />);
    expect(screen.getByText("旧数据")).toBeTruthy();
    expect(screen.getByTestId("refresh-failed")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a missing symbol as an empty state, not an error", () => {
    const error = new ApiError("SYMBOL_NOT_FOUND", "x", 404, { symbol: "SH:999999" });
    wrap(<QueryView query={fakeQuery({ isError: true, error })} render={() => null} />);
    expect(screen.getByText("没有找到 SH:999999")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows other errors with a retry, and the empty state for empty data", () => {
    let retried = 0;
    const q = fakeQuery<number[]>({ isError: true, error: new ApiError("BAD_REQUEST", "参数校验失败", 400), refetch: (async () => void retried++) as never });
    wrap(<QueryView query={q} render={() => null} />);
    expect(screen.getByText("参数校验失败")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    expect(retried).toBe(1);
    cleanup();
    wrap(<QueryView query={fakeQuery<number[]>({ data: [] })} isEmpty={(d) => d.length === 0} render={() => <p>rows</p>} />);
    expect(screen.getByText("暂无数据")).toBeTruthy();
  });

  it("shows the phase notice for unimplemented features", () => {
    wrap(<QueryView query={fakeQuery({ isError: true, error: new ApiError("NOT_IMPLEMENTED", "x", 501, { phase: 4 }) })} render={() => null} />);
    expect(screen.getByText("该功能将在第 4 期实现")).toBeTruthy();
  });
});

describe("small widgets", () => {
  it("a sparkline needs two finite values", () => {
    render(<Sparkline values={[1]} />);
    expect(screen.getByText("—")).toBeTruthy();
    expect(sparklinePoints([1, null, 3], 80, 24)).toBe("0.0,23.0 80.0,1.0");
    expect(sparklinePoints([5, 5], 10, 10)).toBe("0.0,9.0 10.0,9.0");
  });

  it("the bell badge caps at 99+", () => {
    expect(unreadBadge(150)).toBe("99+");
    expect(unreadBadge(99)).toBe("99");
  });
});

describe("DataTable", () => {
  interface Row {
    id: string;
    pct: number | null;
  }
  const columns: Column<Row>[] = [
    { id: "id", header: "代码", value: (r) => r.id },
    { id: "pct", header: "涨跌幅", value: (r) => r.pct, align: "right", cell: (r) => String(r.pct ?? "—") },
  ];
  const rows: Row[] = [
    { id: "a", pct: 1 },
    { id: "b", pct: null },
    { id: "c", pct: 3 },
  ];
  const order = () => screen.getAllByRole("row").slice(1).map((r) => r.textContent);

  it("starts a column no narrower than its text header on one line, keeping wider given widths", () => {
    render(
      <DataTable
        columns={[
          { id: "cap", header: "每张占用资金（保证金估算）", value: (r: Row) => r.pct, width: 150 },
          { id: "id", header: "代码", value: (r: Row) => r.id, width: 200 },
        ]}
        rows={rows}
        rowKey={(r) => r.id}
      />,
    );
    const [cap, id] = screen.getAllByRole("columnheader").map((h) => parseFloat(h.style.width));
    expect(cap).toBeGreaterThanOrEqual(13 * 12 + 16 + 14);
    expect(id).toBe(200);
  });

  it("sorts numbers descending first, missing values last, and a third click unsorts", () => {
    render(<DataTable columns={columns} rows={rows} rowKey={(r) => r.id} />);
    const header = screen.getByText("涨跌幅");
    fireEvent.click(header);
    expect(order()).toEqual(["c3", "a1", "b—"]);
    fireEvent.click(header);
    expect(order()).toEqual(["a1", "c3", "b—"]);
    fireEvent.click(header);
    expect(order()).toEqual(["a1", "b—", "c3"]);
  });

  it.each([
    [[{ id: "v", desc: false }], ["c", "a", "e", "b", "d"]],
    [[{ id: "v", desc: true }], ["b", "d", "a", "e", "c"]],
    [[{ id: "v", desc: true }, { id: "s", desc: false }], ["b", "d", "e", "a", "c"]],
    [[{ id: "s", desc: false }], ["c", "b", "e", "a", "d"]],
    [[], ["a", "b", "c", "d", "e"]],
  ])("orders rows by %j: missing last either way, ties kept, strings alphanumeric", (sorting, want) => {
    const data: Record<string, { v?: number; s?: string }> = { a: { v: 2, s: "x10" }, b: { v: 5, s: "x2" }, c: { v: 1, s: "x1" }, d: { v: 5, s: "y" }, e: { v: 2, s: "x9" } };
    const fake = Object.keys(data).map((k) => ({ id: k, getValue: (c: string) => data[k][c as "v" | "s"] }));
    expect(sortRows(fake as never, sorting).map((r) => (r as { id: string }).id)).toEqual(want);
    expect(sortRows([{ id: "m", getValue: () => undefined }, ...fake] as never, [{ id: "v", desc: true }]).at(-1)).toMatchObject({ id: "m" });
  });

  it("redraws on a refresh only the cells whose shown values moved, and no row whose record is equal", () => {
    const drawn: string[] = [];
    const cols: Column<Row>[] = [
      { id: "id", header: "代码", value: (r) => r.id },
      { id: "pct", header: "涨跌幅", value: (r) => r.pct, cell: (r) => (drawn.push(r.id), String(r.pct ?? "—")), shows: (r) => [r.pct] },
      { id: "raw", header: "原样", cell: (r) => (drawn.push(`raw ${r.id}`), r.id) },
    ];
    const table = (data: Row[]) => <DataTable columns={cols} rows={data} rowKey={(r) => r.id} />;
    const { rerender } = render(table(rows));
    drawn.length = 0;
    rerender(table(rows.map((r) => ({ ...r }))));
    expect(drawn).toEqual([]);
    rerender(table([{ id: "a", pct: 1 }, { id: "b", pct: 2 }, { id: "c", pct: 3 }]));
    expect(drawn.sort()).toEqual(["b", "raw b"]);
    expect(order()).toEqual(["a1a", "b2b", "c3c"]);
  });

  it("stores the layout under its table id and restores it", () => {
    const { unmount } = render(<DataTable columns={columns} rows={rows} rowKey={(r) => r.id} tableId="t1" />);
    fireEvent.click(screen.getByText("涨跌幅"));
    expect(readStored("table.t1", 1, null)).toMatchObject({ sorting: [{ id: "pct", desc: true }] });
    unmount();
    render(<DataTable columns={columns} rows={rows} rowKey={(r) => r.id} tableId="t1" />);
    expect(order()).toEqual(["c3", "a1", "b—"]);
  });

  it("stores nothing without a table id, and moves the selection with the keyboard", () => {
    let opened = "";
    render(<DataTable columns={columns} rows={rows} rowKey={(r) => r.id} onRowDoubleClick={(r) => (opened = r.id)} />);
    expect(localStorage.length).toBe(0);
    const grid = screen.getByRole("grid");
    fireEvent.click(screen.getAllByRole("row")[1]);
    fireEvent.keyDown(grid, { key: "ArrowDown" });
    fireEvent.keyDown(grid, { key: "Enter" });
    expect(opened).toBe("b");
  });
});

describe("FlashPrice", () => {
  it("flashes only when a known price moves", () => {
    vi.useFakeTimers();
    try {
      const { container } = render(<FlashPrice symbol="SH:600519" fallback={10} />);
      const span = () => container.querySelector("span")!;
      expect(span().textContent).toBe("10.00");
      expect(span().style.backgroundColor).toBe("");
      act(() => useQuoteStore.getState().merge([{ symbol: "SH:600519", price: 10 }]));
      expect(span().style.backgroundColor).toBe("");
      act(() => useQuoteStore.getState().merge([{ symbol: "SH:600519", price: 10.5 }]));
      expect(span().textContent).toBe("10.50");
      expect(span().getAttribute("style")).toContain("var(--up)");
      act(() => void vi.advanceTimersByTime(600));
      expect(span().style.backgroundColor).toBe("");
      act(() => useQuoteStore.getState().merge([{ symbol: "SH:600519", price: 9 }]));
      expect(span().getAttribute("style")).toContain("var(--down)");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("BoundedNumberInput", () => {
  const odd = (v: number) => (v % 2 ? null : "要奇数");
  it.each([
    ["", {}, "请输入数字"],
    ["  ", { optional: true }, null],
    ["abc", {}, "请输入数字"],
    ["0x10", {}, "请输入数字"],
    ["Infinity", {}, "请输入数字"],
    ["1,2", {}, "请输入数字"],
    ["1e3", {}, 1000],
    ["12.5", {}, 12.5],
    ["−3", {}, -3],
    ["－3", { optional: true }, -3],
    ["1,234,567.5", {}, 1234567.5],
    ["１２", {}, 12],
    ["－１．５", {}, -1.5],
    ["＋３", {}, 3],
    ["１，２３４", {}, 1234],
    ["　１２　", { integer: true }, 12],
    ["１ｅ３", {}, 1000],
    ["１．５", { integer: true }, "请输入整数"],
    ["１２", { max: 10 }, "不能大于 10"],
    ["１２ａ", {}, "请输入数字"],
    ["１，２", {}, "请输入数字"],
    ["10²", {}, "请输入数字"],
    ["①", {}, "请输入数字"],
    ["１。５", {}, "请输入数字"],
    ["2.5", { integer: true }, "请输入整数"],
    ["1.5", { integer: true, min: 2, max: 10 }, "请输入整数"],
    ["11", { min: 2, max: 10 }, "范围 2–10"],
    ["1", { min: 2, max: 10, integer: true }, "范围 2–10"],
    ["0", { min: 1 }, "不能小于 1"],
    ["31", { max: 30 }, "不能大于 30"],
    ["4", { validate: odd }, "要奇数"],
    ["5", { validate: odd }, 5],
    [" 7 ", { min: 1, max: 10, integer: true }, 7],
    // Past what a double holds: a number all the same, beyond the bound it passes.
    ["1e309", { min: 2, max: 10 }, "范围 2–10"],
    ["１ｅ３０９", { max: 30, integer: true }, "不能大于 30"],
    ["-1e309", { min: 0 }, "不能小于 0"],
    ["1" + "0".repeat(400), { min: 1, integer: true }, "数字太大，超出可计算的范围"],
    ["-1e309", { max: 5 }, "数字太小，超出可计算的范围"],
  ] as const)("reads %j with %j as %j", (text, bounds, want) => {
    const r = readNumber(text, bounds);
    expect(typeof want === "string" ? r.error : r.value).toBe(want);
  });

  type Step = "focus" | "blur" | "Enter" | "Escape" | "Ctrl+S" | "Ctrl+C" | { type: string } | { value: number };
  // A field over its own state, as a form holds it: what it committed, the
  // last message it reported, and what it shows afterwards.
  function run(steps: Step[], opts: { optional?: boolean; min?: number; max?: number; integer?: boolean } = { min: 2, max: 10, integer: true }) {
    const committed: Array<number | null> = [];
    const errors: Array<string | null> = [];
    let setOutside: (v: number | null) => void = () => {};
    function Form() {
      const [v, setV] = useState<number | null>(3);
      setOutside = setV;
      return (
        <BoundedNumberInput
          ariaLabel="n"
          value={v}
          min={opts.min}
          max={opts.max}
          integer={opts.integer}
          optional={!!opts.optional}
          onError={(m) => errors.push(m)}
          onChange={(n) => {
            committed.push(n);
            setV(n);
          }}
        />
      );
    }
    render(<Form />);
    const input = screen.getByLabelText("n") as HTMLInputElement;
    const key = (init: KeyboardEventInit) => fireEvent.keyDown(input, init);
    for (const s of steps) {
      if (s === "focus") act(() => input.focus());
      else if (s === "blur") act(() => input.blur());
      else if (s === "Enter" || s === "Escape") key({ key: s });
      else if (s === "Ctrl+S") key({ key: "s", code: "KeyS", ctrlKey: true });
      else if (s === "Ctrl+C") key({ key: "c", code: "KeyC", ctrlKey: true });
      else if ("type" in s) fireEvent.change(input, { target: { value: s.type } });
      else act(() => setOutside(s.value));
    }
    return {
      committed,
      shown: input.value,
      invalid: input.getAttribute("aria-invalid") === "true",
      error: errors.length ? errors[errors.length - 1] : undefined,
      focused: document.activeElement === input,
    };
  }

  const t = (type: string): Step => ({ type });
  it.each([
    ["blur commits a changed number", ["focus", t("7"), "blur"], {}, { committed: [7], shown: "7", invalid: false, error: null }],
    ["Enter commits and leaves the field", ["focus", t("8"), "Enter"], {}, { committed: [8], shown: "8", focused: false }],
    ["full-width digits, as input methods type them, commit as the number", ["focus", t("７"), "blur"], {}, { committed: [7], shown: "7", invalid: false, error: null }],
    ["the same number, spaced, commits nothing", ["focus", t(" 3 "), "blur"], {}, { committed: [], shown: "3", invalid: false }],
    ["typing alone commits nothing", ["focus", t("9")], {}, { committed: [], shown: "9" }],
    ["Escape restores the value and nothing is committed after", ["focus", t("9"), "Escape", "blur"], {}, { committed: [], shown: "3", invalid: false }],
    ["out of bounds is refused and kept, marked", ["focus", t("12"), "blur"], {}, { committed: [], shown: "12", invalid: true, error: "范围 2–10" }],
    ["a fraction in a whole-number field is refused", ["focus", t("2.5"), "Enter"], {}, { committed: [], shown: "2.5", invalid: true, error: "请输入整数" }],
    ["bad text is refused and kept, marked", ["focus", t("abc"), "Enter"], {}, { committed: [], shown: "abc", invalid: true, error: "请输入数字" }],
    ["an emptied required field is refused", ["focus", t(""), "blur"], {}, { committed: [], shown: "", invalid: true, error: "请输入数字" }],
    ["an emptied optional field commits null", ["focus", t(""), "blur"], { optional: true }, { committed: [null], shown: "", invalid: false }],
    ["Escape after a refusal restores and clears the mark", ["focus", t("12"), "blur", "focus", "Escape"], {}, { committed: [], shown: "3", invalid: false, error: null }],
    ["a corrected text after a refusal commits", ["focus", t("12"), "blur", "focus", t("5"), "blur"], {}, { committed: [5], shown: "5", invalid: false, error: null }],
    ["a command shortcut (save) commits first and keeps the focus", ["focus", t("6"), "Ctrl+S"], {}, { committed: [6], shown: "6", focused: true }],
    ["an editing chord (copy) commits nothing", ["focus", t("6"), "Ctrl+C"], {}, { committed: [], shown: "6" }],
    ["a value set from outside leaves the typing alone while focused", ["focus", t("4"), { value: 8 }], {}, { committed: [], shown: "4" }],
    ["a value set from outside replaces a refused text once left", ["focus", t("12"), "blur", { value: 8 }], {}, { committed: [], shown: "8", invalid: false, error: null }],
    ["a value set from outside shows in a field not being edited", [{ value: 8 }], {}, { committed: [], shown: "8" }],
  ] as const)("%s", (_name, steps, opts, want) => {
    const got = run([...steps], { min: 2, max: 10, integer: true, ...opts });
    expect(got).toMatchObject(want);
  });

  it("Escape with typing to undo stays in the field, so a dialog around it stays open", () => {
    const outer = vi.fn();
    document.addEventListener("keydown", outer);
    try {
      render(<BoundedNumberInput ariaLabel="n" value={3} min={0} max={10} onChange={() => {}} />);
      const input = screen.getByLabelText("n") as HTMLInputElement;
      fireEvent.change(input, { target: { value: "4" } });
      fireEvent.keyDown(input, { key: "Escape" });
      expect(outer).not.toHaveBeenCalled();
      expect(input.value).toBe("3");
      fireEvent.keyDown(input, { key: "Escape" });
      expect(outer).toHaveBeenCalledTimes(1);
    } finally {
      document.removeEventListener("keydown", outer);
    }
  });

  it("tells the form around it which field holds refused text, within the event of a shortcut, until the field goes", () => {
    expect(refusedReason([])).toBeNull();
    expect(refusedReason([{ label: "最低佣金", message: "请输入数字" }, { label: "滑点", message: "范围 0–100" }])).toBe(
      "请先改正标红的「最低佣金」（请输入数字）、「滑点」（范围 0–100）",
    );
    const heard: Array<string | null> = [];
    function Form({ shown }: { shown: boolean }) {
      const numbers = useRefusedFields();
      // What a save shortcut sees: it runs in the keydown that commits the field.
      useEffect(() => {
        const onKey = () => heard.push(numbers.reasonNow());
        window.addEventListener("keydown", onKey);
        return () => window.removeEventListener("keydown", onKey);
      }, [numbers]);
      return (
        <RefusedFieldsScope fields={numbers}>
          <BoundedNumberInput ariaLabel="佣金" value={3} onChange={() => {}} />
          {shown && <BoundedNumberInput ariaLabel="费用" name="最低佣金" value={5} onChange={() => {}} />}
          <output>{numbers.reason ?? "ok"}</output>
        </RefusedFieldsScope>
      );
    }
    const { rerender } = render(<Form shown />);
    const field = screen.getByLabelText("费用");
    fireEvent.change(field, { target: { value: "12a" } });
    fireEvent.keyDown(field, { key: "s", code: "KeyS", ctrlKey: true });
    expect(heard).toEqual(["请先改正标红的「最低佣金」（请输入数字）"]);
    expect(screen.getByRole("status").textContent).toBe("请先改正标红的「最低佣金」（请输入数字）");
    rerender(<Form shown={false} />);
    expect(screen.getByRole("status").textContent).toBe("ok");
  });

  it("shows its suffix after the field", () => {
    render(<BoundedNumberInput ariaLabel="n" value={3} min={2} max={10} suffix="家" onChange={() => {}} />);
    expect(screen.getByText("家")).toBeTruthy();
  });
});

describe("one write per action", () => {
  // Every start the guarded action sees, each answered only when the row lets it go.
  function heldStarts() {
    const starts: { args: unknown[]; answer: () => void; fail: () => void }[] = [];
    const action = (...args: unknown[]) =>
      new Promise<void>((resolve, reject) => starts.push({ args, answer: resolve, fail: () => reject(new Error("refused")) }));
    return { starts, action };
  }
  function Saver({ action, keyOf }: { action: (name: string) => Promise<void>; keyOf?: (name: string) => string }) {
    const save = useWrite(action, keyOf);
    const start = (name: string) => void save(name).catch(() => {});
    return (
      <>
        <button type="button" onClick={() => start("甲")}>
          保存甲
        </button>
        <button type="button" onClick={() => start("乙")}>
          保存乙
        </button>
        <input aria-label="名称" onKeyDown={(e) => e.key === "Enter" && start("甲")} />
        <span role="status">{save.pending ? "保存中" : "空闲"}</span>
      </>
    );
  }
  function MutationSaver({ action }: { action: (name: string) => Promise<void> }) {
    const save = useWriteMutation({ mutationFn: action });
    return (
      <>
        <button type="button" disabled={save.isPending} onClick={() => save.mutate("甲")}>
          保存甲
        </button>
        <input aria-label="名称" onKeyDown={(e) => e.key === "Enter" && save.mutate("甲")} />
        <button type="button" onClick={() => save.mutate("乙")}>
          保存乙
        </button>
      </>
    );
  }
  const twice = (act: () => void) => {
    act();
    act();
  };
  const click = (name: string) => () => fireEvent.click(screen.getByRole("button", { name }));
  const enter = () => fireEvent.keyDown(screen.getByLabelText("名称"), { key: "Enter" });

  it.each<[string, (action: (name: string) => Promise<void>) => React.ReactNode, () => void]>([
    ["a double click", (action) => <Saver action={action} />, click("保存甲")],
    ["Enter pressed twice", (action) => <Saver action={action} />, enter],
    ["a double click on a mutation's button", (action) => <MutationSaver action={action} />, click("保存甲")],
    ["Enter pressed twice on a mutation", (action) => <MutationSaver action={action} />, enter],
  ])("%s before the first answer starts one write; the next start after it writes again", async (_how, mount, act) => {
    const { starts, action } = heldStarts();
    render(<QueryClientProvider client={makeQueryClient()}>{mount(action)}</QueryClientProvider>);
    twice(act);
    await waitFor(() => expect(starts).toHaveLength(1));
    act();
    expect(starts).toHaveLength(1);
    starts[0].answer();
    await waitFor(() => {
      act();
      expect(starts).toHaveLength(2);
    });
    expect(starts.map((s) => s.args[0])).toEqual(["甲", "甲"]);
  });

  it("shows the action pending from the click itself and lets a refused start be made again", async () => {
    const { starts, action } = heldStarts();
    render(<Saver action={action} />);
    fireEvent.click(screen.getByRole("button", { name: "保存甲" }));
    expect(screen.getByRole("status").textContent).toBe("保存中");
    starts[0].fail();
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("空闲"));
    fireEvent.click(screen.getByRole("button", { name: "保存甲" }));
    expect(starts).toHaveLength(2);
  });

  it.each<[string, (action: (name: string) => Promise<void>) => React.ReactNode]>([
    ["keyed starts", (action) => <Saver action={action} keyOf={(name) => name} />],
    ["a mutation's variables", (action) => <MutationSaver action={action} />],
  ])("%s: another row's write goes while one is unanswered, the same row's does not", async (_what, mount) => {
    const { starts, action } = heldStarts();
    render(<QueryClientProvider client={makeQueryClient()}>{mount(action)}</QueryClientProvider>);
    fireEvent.click(screen.getByRole("button", { name: "保存甲" }));
    await waitFor(() => expect(starts).toHaveLength(1));
    twice(click("保存乙"));
    await waitFor(() => expect(starts.map((s) => s.args[0])).toEqual(["甲", "乙"]));
    enter();
    expect(starts).toHaveLength(2);
  });
});

describe("copyText", () => {
  it("uses the clipboard, falls back to a text area, and answers false when both fail", async () => {
    const write = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText: write }, configurable: true });
    expect(await copyText("a\nb")).toBe(true);
    expect(write).toHaveBeenCalledWith("a\nb");
    write.mockRejectedValue(new Error("denied"));
    const exec = vi.fn().mockReturnValue(true);
    Object.defineProperty(document, "execCommand", { value: exec, configurable: true });
    expect(await copyText("x")).toBe(true);
    expect(exec).toHaveBeenCalledWith("copy");
    expect(document.querySelector("textarea")).toBeNull();
    exec.mockReturnValue(false);
    expect(await copyText("x")).toBe(false);
  });
});

describe("tooltips of charts in parts", () => {
  // jsdom has no canvas; the chart draws through its SVG renderer instead,
  // measuring text without one.
  echarts.use([SVGRenderer]);

  /** The lines of the axis tooltip the chart shows at a day, drawn as a chart frame draws it. */
  async function tipLines(option: OptionBuilder, dataIndex: number): Promise<string[]> {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const el = document.createElement("div");
    document.body.appendChild(el);
    const size = { width: 800, height: 300 };
    const chart = echarts.init(el, undefined, { renderer: "svg", ...size });
    try {
      const t = readTokens(0);
      chart.setOption(withBase(t, option(t, size)));
      chart.dispatchAction({ type: "showTip", seriesIndex: 0, dataIndex });
      const tip = () => [...el.children].find((c) => !c.querySelector("svg") && c.textContent?.trim());
      await vi.waitFor(() => expect(tip()).toBeTruthy());
      return tip()!.innerHTML.split(/<[^>]+>/).filter((x) => x.trim());
    } finally {
      chart.dispose();
      el.remove();
    }
  }

  const days = ["2026-01-05", "2026-01-06"];
  it.each([
    [
      "equity over drawdown",
      equityOption({ dates: days, equity: [1e6, 1.25e6], benchmark: [1e6, null], exposure_pct: [50, 80], drawdown_pct: [0, -3.456] }),
      ["2026-01-06", "策略", "125.00万", "基准", "—", "回撤", "-3.46%"],
    ],
    [
      "COT positions over open interest",
      cotOption({ name: "原油", market_code: "067651", dates: days, nc_net: [1000, 234567], comm_net: [-5, -12345], oi: [5, 1234567], nc_long: [], nc_short: [], nc_net_oi_pct: [], cot_index_pct: 50 }),
      ["2026-01-06", "非商业净多", "23.46万", "商业净多", "-12,345", "总持仓", "123.46万"],
    ],
    [
      "prices over the basis",
      basisOption(days.map((date, i) => ({ date, spot_price: 3000 + i, dom_price: 2990.5, dom_basis: -10, dom_basis_pct: i ? -0.346 : 0.1, dom_contract: "RB2605" }))),
      ["2026-01-06", "现货价", "3001.00", "主力合约价", "2990.50", "基差率", "-0.35%"],
    ],
  ] as const)("%s names the day once, then each series in its own unit", async (_name, option, want) => {
    expect(await tipLines(option, 1)).toEqual(want);
  });
});
