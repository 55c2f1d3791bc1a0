import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { useNavStore } from "@/stores/nav";
import { TooltipProvider } from "@/widgets/ui/popover";
import { ResultsView } from "./Results";
import { formatMetric } from "./resultsLogic";
import { useStrategyTabStore } from "@/stores/strategy";
import StrategyPage from "./index";
import { StrategyGenDialog, useGenDialog } from "./StrategyGen";
import { VersionList } from "./Versions";
import { ValidationBar } from "./ValidationBar";
import { RobustnessView } from "./Robustness";
import { NameField, StrategyEditor } from "./Editor";
import { installShortcuts } from "@/app/shortcuts";
import { isMac } from "@/format/platform";

// The result and version views against answers shaped as their routes
// describe them; the browser program runs them against real backtests.

const ORIGIN = "http://127.0.0.1:8765";
const BASE = `${ORIGIN}/api/v1`;
const SLOW = { timeout: 60_000 };
const server = setupServer();
let asked: string[] = [];

const RUN = {
  id: "r1",
  strategy_id: 7,
  version_id: null,
  kind: "single",
  settings: null,
  metrics: null,
  warnings: [],
  job_id: "j1",
  created_at: "2026-10-15T08:00:00Z",
  finished_at: null,
};
const METRICS = { total_ret_pct: 12.345, ann_ret_pct: -0.04, excess_ann_ret_pct: 3, max_dd_pct: -8.5, sharpe: 1234.5, calmar: 0.5, win_ratio: 0.5562, trades: 12345, zz_new: 2 };

// `listed` is the status the run list still holds (it is polled less often than the run).
function serve(run: Record<string, unknown>, jobError: string | null = null, listed = run.status) {
  server.use(
    http.get(`${BASE}/backtests`, () => HttpResponse.json({ data: [{ id: "r1", strategy_id: 7, kind: "single", status: listed, created_at: RUN.created_at, ann_ret_pct: null }] })),
    http.get(`${BASE}/backtests/r1`, () => HttpResponse.json({ data: { ...RUN, ...run } })),
    http.get(`${BASE}/backtests/r1/:file`, ({ request, params }) => {
      asked.push(`${params.file}${new URL(request.url).search}`);
      const file = String(params.file);
      if (file === "series")
        return HttpResponse.json({ data: { dates: ["2026-10-14", "2026-10-15"], equity: [1, 1.01], benchmark: [1, null], drawdown_pct: [0, 0], exposure_pct: [0, 50] } });
      if (file === "monthly") return HttpResponse.json({ data: [{ year: 2026, month: 10, ret_pct: 1 }] });
      if (file === "trades") return HttpResponse.json({ data: { items: [], next_cursor: null } });
      return HttpResponse.json({ data: [] });
    }),
    http.get(`${BASE}/jobs/j1`, () =>
      HttpResponse.json({ data: { id: "j1", kind: "backtest", status: String(run.status), progress: 1, message: null, error: jobError, created_at: RUN.created_at, started_at: null, finished_at: null, result: null } }),
    ),
  );
}

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  localStorage.clear();
  asked = [];
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
});

function show(node: React.ReactNode, params: Record<string, string> = { view: "results", runId: "r1" }) {
  useNavStore.setState({ route: { tab: "strategy", sub: "s:7", params }, symbol: "SH:000001", back: [], forward: [], lastSub: {} });
  return render(
    <QueryClientProvider client={makeQueryClient()}>
      <TooltipProvider>{node}</TooltipProvider>
    </QueryClientProvider>,
  );
}

describe("result view", () => {
  it("offers the failing line of a failed run and asks no run file; the run select reads 失败 while the list still says running", SLOW, async () => {
    serve({ status: "failed" }, "策略代码第 5 行出错：ValueError", "running");
    const onLine = vi.fn();
    show(<ResultsView strategyId="7" onLine={onLine} />);
    fireEvent.click(await screen.findByRole("button", { name: "到第 5 行" }));
    expect(onLine).toHaveBeenCalledWith(5);
    expect(screen.getByTestId("run-failed").textContent).toContain("回测失败：策略代码第 5 行出错：ValueError");
    expect(screen.getByRole("button", { name: "定版…" })).toHaveProperty("disabled", true);
    const select = screen.getByRole("combobox", { name: "选择一次回测" }) as HTMLSelectElement;
    expect(select.selectedOptions[0].textContent).toMatch(/ · 失败$/);
    expect(asked).toEqual([]);
  });

  it("says a cancelled run was cancelled, without a line button", SLOW, async () => {
    serve({ status: "cancelled" });
    show(<ResultsView strategyId="7" onLine={() => {}} />);
    expect((await screen.findByTestId("run-failed")).textContent).toBe("回测已取消");
    expect(screen.queryByRole("button", { name: /^到第/ })).toBeNull();
  });

  it("draws a succeeded run's tiles by the metric formatting, the warnings and every metric, asking each file once", SLOW, async () => {
    serve({ status: "succeeded", metrics: METRICS, warnings: ["成交额占比偏大的交易 3 笔"] });
    show(<ResultsView strategyId="7" onLine={() => {}} />);
    const tiles = await screen.findByTestId("metric-tiles");
    for (const k of ["total_ret_pct", "ann_ret_pct", "sharpe", "win_ratio", "trades"] as const) {
      expect(tiles.querySelector(`[data-metric="${k}"] .num`)?.textContent).toBe(formatMetric(k, METRICS[k]));
    }
    expect(tiles.querySelector('[data-metric="ann_ret_pct"] .num')?.textContent).toBe("0.0%");
    expect(screen.getByTestId("run-warnings").textContent).toContain("成交额占比偏大的交易 3 笔");
    fireEvent.click(screen.getByRole("button", { name: "全部指标" }));
    const all = screen.getByTestId("all-metrics");
    expect(all.textContent).toContain("zz_new");
    expect(all.textContent).toContain("盈利交易占比55.6%");
    await waitFor(() => expect(asked.filter((a) => a.startsWith("series")).length).toBe(1));
    await waitFor(() => expect(asked.some((a) => a.startsWith("monthly"))).toBe(true));
    expect(asked.filter((a) => a.startsWith("series") || a.startsWith("monthly")).length).toBe(2);
    expect(screen.getByRole("button", { name: "定版…" })).toHaveProperty("disabled", false);
  });
});

describe("versions", () => {
  const VERSION = {
    id: 3,
    strategy_id: 7,
    strategy_name: "双均线",
    version: 1,
    frozen_at: "2026-10-15T08:00:00Z",
    note: null,
    backtest_run_id: "r1",
    code_hash: null,
    paper_enabled: false,
    push_enabled: false,
    paper: null,
  };

  it("preselects the deep-linked version, says when paper trading starts, and puts a refused switch back", SLOW, async () => {
    let patches = 0;
    server.use(
      http.get(`${BASE}/versions`, () => HttpResponse.json({ data: [VERSION] })),
      http.get(`${BASE}/versions/3/paper`, () => HttpResponse.json({ error: { code: "DATA_NOT_READY", message: "还没有模拟盘数据" } }, { status: 409 })),
      http.get(`${BASE}/versions/3/orders`, () => HttpResponse.json({ data: [] })),
      http.patch(`${BASE}/versions/3`, () => {
        patches += 1;
        return HttpResponse.json({ error: { code: "INTERNAL", message: "写入失败" } }, { status: 500 });
      }),
    );
    show(<VersionList strategyId={null} />, { versionId: "3" });
    await screen.findByText("选中：双均线 v1");
    expect((await screen.findByTestId("paper-not-ready")).textContent).toBe("模拟盘将在定版后的下一个交易日收盘后开始运行");
    const sw = screen.getByRole("switch", { name: "模拟盘 v1" });
    fireEvent.click(sw);
    await waitFor(() => expect(patches).toBe(1));
    await waitFor(() => expect(sw.getAttribute("aria-checked")).toBe("false"));
    expect(sw).toHaveProperty("disabled", false);
  });

  it("shows paper returns as coloured two-decimal percentages that add up to the difference, in the card and the list", SLOW, async () => {
    const paper = { start_date: "2026-10-01", equity: 1_047_000, ret_pct: 4.7, expected_ret_pct: 5.95, deviation_alert: false };
    server.use(
      http.get(`${BASE}/versions`, () => HttpResponse.json({ data: [{ ...VERSION, paper_enabled: true, paper }] })),
      http.get(`${BASE}/versions/3/paper`, () =>
        HttpResponse.json({
          data: {
            version_id: 3, start_date: "2026-10-01", cash: 1000, equity: 1_047_000, positions: [], dates: [], equity_series: [], expected_series: [], benchmark_series: [],
            deviation: { days: 11, paper_ret_pct: 4.7, expected_ret_pct: 5.95, diff_pct: -1.25, threshold_pct: 3, alert: false },
          },
        }),
      ),
      http.get(`${BASE}/versions/3/orders`, () => HttpResponse.json({ data: [] })),
    );
    show(<VersionList strategyId={null} />, { versionId: "3" });
    const card = await screen.findByTestId("deviation-card");
    expect(card.textContent).toContain("模拟收益 +4.70%");
    expect(card.textContent).toContain("预期收益 +5.95%");
    expect(card.textContent).toContain("相差 -1.25 个百分点");
    const list = screen.getByTestId("version-list");
    const shown = [...list.querySelectorAll('[role="gridcell"]')].map((c) => c.textContent);
    expect(shown).toEqual(expect.arrayContaining(["+4.70%", "+5.95%", "-1.25 个百分点"]));
    expect([...card.querySelectorAll(".text-up")].map((e) => e.textContent)).toEqual(["+4.70%", "+5.95%"]);
  });
});

describe("AI generation dialog", () => {
  const CONFIG = { background: {}, background_daily_usd: {}, budget_usd: 10, key_set: true, metered: false, models: [], month_cost_usd: 0, provider: "local", ready: true, tasks: [], tools_supported: false };

  it("reopened from an earlier conversation shows its last strategy without a run; 2001 characters keep 生成 off", SLOW, async () => {
    let tasks = 0;
    server.use(
      http.get(`${BASE}/ai/config`, () => HttpResponse.json({ data: CONFIG })),
      http.post(`${BASE}/ai/tasks/:task`, () => {
        tasks += 1;
        return HttpResponse.json({ error: { code: "INTERNAL", message: "x" } }, { status: 500 });
      }),
      http.get(`${BASE}/ai/conversations/c1`, () =>
        HttpResponse.json({
          data: {
            id: "c1",
            title: "t",
            messages: [
              { role: "assistant", seq: 1, text: "", tools: null, created_at: RUN.created_at, result: { kind: "strategy", data: { name: "旧的", mode: "code", code: "x = 1\n" } } },
              { role: "assistant", seq: 2, text: "", tools: null, created_at: RUN.created_at, result: { kind: "strategy", data: { name: "新的", mode: "code", code: "y = 2\n", settings_hint: {} } } },
            ],
          },
        }),
      ),
    );
    useGenDialog.getState().show({ conversationId: "c1" });
    show(<StrategyGenDialog />);
    const result = await screen.findByTestId("gen-result");
    expect(result.textContent).toContain("名称：新的");
    expect(result.textContent).not.toContain("建议的回测设置");
    expect(screen.queryByText("应用到回测设置")).toBeNull();
    const box = screen.getByLabelText("策略描述");
    fireEvent.change(box, { target: { value: "x".repeat(2001) } });
    expect(screen.getByTestId("gen-count").textContent).toBe("2001/2000");
    await waitFor(() => expect(screen.getByRole("button", { name: /^生成/ })).toHaveProperty("disabled", true));
    fireEvent.change(box, { target: { value: "20 日新高" } });
    await waitFor(() => expect(screen.getByRole("button", { name: /^生成/ })).toHaveProperty("disabled", false));
    expect(tasks).toBe(0);
    useGenDialog.getState().close();
  });
});

describe("strategy page", () => {
  it("a strategy deleted elsewhere closes its tab and returns to the list; a generation link opens the dialog and leaves the route", SLOW, async () => {
    server.use(
      http.get(`${ORIGIN}/openapi.json`, () => HttpResponse.json({ paths: { "/api/v1/strategies": {} } })),
      http.get(`${BASE}/strategies`, () => HttpResponse.json({ data: [] })),
      http.get(`${BASE}/strategies/9`, () => HttpResponse.json({ error: { code: "NOT_FOUND", message: "策略不存在" } }, { status: 404 })),
      http.get(`${BASE}/ai/conversations/c3`, () => HttpResponse.json({ data: { id: "c3", title: "t", messages: [] } })),
    );
    useStrategyTabStore.getState().touch("9", "已删除的");
    useNavStore.setState({ route: { tab: "strategy", sub: "s:9", params: null }, symbol: "SH:000001", back: [], forward: [], lastSub: {} });
    render(
      <QueryClientProvider client={makeQueryClient()}>
        <TooltipProvider>
          <StrategyPage />
        </TooltipProvider>
      </QueryClientProvider>,
    );
    await waitFor(() => expect(useNavStore.getState().route).toMatchObject({ tab: "strategy", sub: "home" }));
    expect(useStrategyTabStore.getState().tabs.some((t) => t.id === "9")).toBe(false);
    useNavStore.getState().navigate({ tab: "strategy", sub: "home", params: { genConversationId: "c3" } });
    expect(await screen.findByText("AI 生成策略")).toBeTruthy();
    expect(useGenDialog.getState().conversationId).toBe("c3");
    await waitFor(() => expect(useNavStore.getState().route.params?.genConversationId).toBeUndefined());
    useGenDialog.getState().close();
  });
});

describe("validation bar", () => {
  it("reads a clean strategy in the success colour, errors, warnings and refused fields in their own, never in rise or fall", () => {
    const result = { ok: true, errors: [], warnings: [], description: [], code_preview: null };
    const bar = (issues: Array<{ level: "error" | "warning" }>, refused: string | null = null) =>
      render(
        <ValidationBar
          validating={false}
          result={result}
          issues={issues.map((i) => ({ ...i, path: "", message: "x", line: null }))}
          mode="code"
          refused={refused}
          onJump={() => {}}
          onConvert={() => {}}
        />,
      );
    bar([]);
    expect(screen.getByText("✓ 没有错误").className).toBe("text-success");
    cleanup();
    bar([{ level: "error" }, { level: "warning" }]);
    expect(screen.getByText("✕ 1 个错误").className).toBe("text-danger");
    expect(screen.getByText("· 1 条提醒").className).toBe("text-warn");
    expect(screen.getByTestId("validation-bar").querySelector(".text-up, .text-down")).toBeNull();
    cleanup();
    // A field holding refused text is the bar's word, not "no errors".
    bar([], "请先改正标红的「最低佣金」（请输入数字）");
    expect(screen.getByTestId("refused-fields").textContent).toBe("✕ 请先改正标红的「最低佣金」（请输入数字）");
    expect(screen.queryByText("✓ 没有错误")).toBeNull();
  });
});

describe("robustness forms", () => {
  // Text a field refuses holds the start back, named with why beside it.
  it.each([
    ["训练窗口", "①", "请先改正标红的「训练窗口」（请输入数字）", "开始滚动样本外"],
    ["前移步长", "10²", "请先改正标红的「前移步长」（请输入数字）", "开始滚动样本外"],
    ["训练窗口", "1e309", "请先改正标红的「训练窗口」（范围 6–60）", "开始滚动样本外"],
    ["步长", "－１", "请先改正标红的「步长」（不能小于 0）", "生成"],
  ])("names the refused %s", async (field, typed, said, held) => {
    server.use(http.get(`${BASE}/backtests`, () => HttpResponse.json({ data: [] })));
    show(<RobustnessView strategyId="7" settings={{} as never} params={{ fast: 5 }} />, { view: "robustness" });
    if (field === "步长") {
      fireEvent.click(screen.getByRole("checkbox", { name: "fast" }));
      fireEvent.click(screen.getByRole("button", { name: "起 / 止 / 步长" }));
    }
    const input = screen.getByLabelText(field);
    fireEvent.change(input, { target: { value: typed } });
    fireEvent.blur(input);
    expect(screen.getByRole("button", { name: held })).toHaveProperty("disabled", true);
    expect(screen.getByTestId("refused-note").textContent).toBe(said);
  });
});

describe("strategy name in the header", () => {
  it("refuses a 51-character name on Enter with the reason, keeps the field, and puts the old name back on leaving", () => {
    const onName = vi.fn();
    render(<NameField name="双均线" onName={onName} />);
    fireEvent.click(screen.getByRole("button", { name: "改名" }));
    const field = screen.getByLabelText("策略名称");
    fireEvent.change(field, { target: { value: "长".repeat(51) } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(screen.getByRole("alert").textContent).toBe("名称应为 1–50 个字（现在 51 个）");
    expect(screen.getByLabelText("策略名称")).toBe(field);
    fireEvent.blur(field);
    expect(onName).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "改名" }).textContent).toBe("双均线");
    fireEvent.click(screen.getByRole("button", { name: "改名" }));
    fireEvent.change(screen.getByLabelText("策略名称"), { target: { value: " 长".repeat(25) } });
    fireEvent.keyDown(screen.getByLabelText("策略名称"), { key: "Enter" });
    expect(onName).toHaveBeenCalledWith("长".repeat(25).split("").join(" "));
  });
});

describe("editor", () => {
  it("saving with the shortcut while typing in a number field saves the typed number and keeps the field, and waits while the text is refused", SLOW, async () => {
    const STRATEGY = { id: 7, name: "双均线", mode: "blocks", definition: null, code: null, settings: null, created_at: RUN.created_at, updated_at: RUN.created_at };
    const patched: Array<Record<string, unknown>> = [];
    server.use(
      http.get(`${BASE}/strategies/7`, () => HttpResponse.json({ data: STRATEGY })),
      http.post(`${BASE}/strategies/validate`, () => HttpResponse.json({ data: { errors: [], warnings: [] } })),
      http.patch(`${BASE}/strategies/7`, async ({ request }) => {
        const body = (await request.json()) as Record<string, unknown>;
        patched.push(body);
        return HttpResponse.json({ data: { ...STRATEGY, ...body, updated_at: "2026-10-15T09:00:00Z" } });
      }),
    );
    const off = installShortcuts([]);
    try {
      show(<StrategyEditor id="7" />, { view: "edit" });
      const field = (await screen.findByLabelText("上市天数", undefined)) as HTMLInputElement;
      act(() => field.focus());
      fireEvent.change(field, { target: { value: "250" } });
      fireEvent.keyDown(field, { key: "s", code: "KeyS", ctrlKey: !isMac, metaKey: isMac });
      await waitFor(() => expect(patched).toHaveLength(1));
      expect(patched[0]).toMatchObject({ definition: { filters: { min_list_days: 250 } } });
      expect(document.activeElement).toBe(field);
      expect(field.value).toBe("250");
      // Text the field refuses holds the save and the start back and is named
      // in the bar; once corrected, the next save sends the corrected number
      // and no save went in between with the number it replaced.
      fireEvent.change(field, { target: { value: "12a" } });
      fireEvent.keyDown(field, { key: "s", code: "KeyS", ctrlKey: !isMac, metaKey: isMac });
      expect((await screen.findByTestId("refused-fields", undefined)).textContent).toBe("✕ 请先改正标红的「上市天数」（请输入数字）");
      expect(screen.getByTestId("start-backtest").hasAttribute("disabled")).toBe(true);
      fireEvent.change(field, { target: { value: "300" } });
      fireEvent.keyDown(field, { key: "s", code: "KeyS", ctrlKey: !isMac, metaKey: isMac });
      await waitFor(() => expect(patched).toHaveLength(2));
      expect(patched.map((p) => (p.definition as { filters: { min_list_days: number } }).filters.min_list_days)).toEqual([250, 300]);
    } finally {
      off();
    }
  });

  it("保存为默认 answers beside the buttons, not in a toast over them: a refusal in words brought into view, then 已保存为默认设置 until the form changes", SLOW, async () => {
    const STRATEGY = { id: 7, name: "双均线", mode: "blocks", definition: null, code: null, settings: null, created_at: RUN.created_at, updated_at: RUN.created_at };
    const stored: unknown[] = [];
    server.use(
      http.get(`${BASE}/strategies/7`, () => HttpResponse.json({ data: STRATEGY })),
      http.post(`${BASE}/strategies/validate`, () => HttpResponse.json({ data: { errors: [], warnings: [] } })),
      http.patch(`${BASE}/settings`, async ({ request }) => {
        const body = (await request.json()) as Record<string, unknown>;
        stored.push(body["backtest.defaults"]);
        if (stored.length === 1) return HttpResponse.json({ error: { code: "VALIDATION_ERROR", message: "设置没有保存" } }, { status: 400 });
        return HttpResponse.json({ data: body });
      }),
    );
    // The refusal is written at the foot of the scrolled column, which on a small screen is out of view.
    const scrolled: Element[] = [];
    const had = Object.getOwnPropertyDescriptor(Element.prototype, "scrollIntoView");
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    try {
      show(<StrategyEditor id="7" />, { view: "edit" });
      const first = await screen.findByRole("button", { name: "保存为默认" });
      fireEvent.click(first);
      const refusal = await screen.findByText("设置没有保存", undefined);
      expect(scrolled).toContain(refusal);
    } finally {
      if (had) Object.defineProperty(Element.prototype, "scrollIntoView", had);
      else delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
    }
    const save = screen.getByRole("button", { name: "保存为默认" });
    fireEvent.click(save);
    const said = await screen.findByText("已保存为默认设置", undefined);
    expect(said.parentElement!.contains(screen.getByRole("button", { name: "开始回测" }))).toBe(true);
    expect(screen.queryByText("设置没有保存")).toBeNull();
    expect(stored[1]).toMatchObject({ universe: { symbols: null } });
    const field = screen.getByLabelText("最多持仓") as HTMLInputElement;
    act(() => field.focus());
    fireEvent.change(field, { target: { value: String(Number(field.value) + 1) } });
    act(() => field.blur());
    expect(screen.queryByText("已保存为默认设置")).toBeNull();
  });
});
