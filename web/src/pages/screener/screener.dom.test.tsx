import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { useNavStore } from "@/stores/nav";
import { readStored } from "@/stores/storage";
import { TooltipProvider } from "@/widgets/ui/popover";
import ScreenerPage from "./index";
import { marketToday } from "@/format";
import { CalendarPage } from "./Calendar";
import { FieldPicker } from "./editor/controls";
import { GurusPage } from "./Gurus";
import { addDays } from "./logic";

// The signal and performance views against answers shaped as their routes
// describe them (the browser program checks them against the backend once it
// serves them).

const ORIGIN = "http://127.0.0.1:8765";
const BASE = `${ORIGIN}/api/v1`;
const SLOW = { timeout: 60_000 };
const server = setupServer();
let asked: URL[] = [];

const stat = (universe: string, horizon: number, n: number) => ({
  universe, horizon, n, win_ratio: 0.6, mean_ret_pct: 1.25, median_ret_pct: 1, mean_max_dd_pct: -2.5, base_win_ratio: 0.5, base_mean_ret_pct: 0.1, start_date: "2022-01-04", end_date: "2026-10-15",
});
const DEFS = [
  { id: "S1", name: "底部放量", description: "低位放量", rules_text: ["近 60 日跌幅超过 20%"], params: {}, stats: [stat("all", 5, 12), stat("all", 20, 12345)] },
  { id: "S2", name: "筹码集中", description: "筹码变集中", rules_text: ["股东户数下降"], params: {}, stats: [] },
];
const HITS = {
  date: "2026-10-15",
  rows: [{ symbol: "SH:600519", name: "贵州茅台", close: 1800, change_pct: 1.2, total_mv: 2.2e12, industry: "食品饮料", hits: [{ signal_id: "S1", score: 0.8, reason: "放量 2.5 倍" }], score: 0.8 }],
  defs: DEFS,
};
const PERF = [
  { id: "v12", kind: "frozen_strategy", name: "我的策略 v12", ret_1m_pct: 1, ret_3m_pct: 2, ret_ytd_pct: 3, max_dd_pct: -4, sharpe: 1.2, picks_today: 3, updated_at: "2026-10-15T16:30:00Z" },
  { id: "breakout", kind: "preset", name: "平台突破", ret_1m_pct: -1, ret_3m_pct: 2.5, ret_ytd_pct: 8, max_dd_pct: -9.5, sharpe: 0.8, picks_today: null, updated_at: null },
];
const DETAIL = {
  id: "breakout", kind: "preset", name: "平台突破", method_note: "按收盘价模拟",
  equity: [{ date: "2026-10-15", value: 1.02 }], benchmark: [{ date: "2026-10-15", value: 1.01 }],
  metrics: { ann_ret_pct: 12.3, max_dd_pct: -9.5, sharpe: 0.8, win_days_ratio: 0.534, avg_turnover_ratio: 0.25, excess_ret_pct: 4.5 },
  recent: [{ date: "2026-10-15", symbols: ["A", "B", "C", "D", "E", "F", "G"], ret_5d_pct: 1.5, ret_20d_pct: null }],
};

function serve() {
  const paths = ["/screener/signals", "/screener/signals/defs", "/screener/performance", "/screener/performance/{perf_id}"].map((p) => `/api/v1${p}`);
  server.use(
    http.get(`${ORIGIN}/openapi.json`, () => HttpResponse.json({ paths: Object.fromEntries(paths.map((p) => [p, {}])) })),
    http.get(`${BASE}/screener/signals/defs`, () => HttpResponse.json({ data: DEFS })),
    http.get(`${BASE}/screener/signals`, ({ request }) => {
      asked.push(new URL(request.url));
      return HttpResponse.json({ data: HITS });
    }),
    http.get(`${BASE}/screener/performance`, () => HttpResponse.json({ data: PERF, meta: { stale: false, note: "净值每晚更新" } })),
    http.get(`${BASE}/screener/performance/:id`, ({ request, params }) => {
      asked.push(new URL(request.url));
      return HttpResponse.json({ data: { ...DETAIL, id: params.id } });
    }),
  );
}

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  localStorage.clear();
  asked = [];
  serve();
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
});

function open(sub: string, params: Record<string, string> | null = null) {
  useNavStore.setState({ route: { tab: "screener", sub, params }, symbol: "SH:000001", back: [], forward: [], lastSub: {} });
  return render(
    <QueryClientProvider client={makeQueryClient()}>
      <TooltipProvider>
        <ScreenerPage />
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

describe("money-flow signals", () => {
  it("asks the stored choice, shows cards with statistics lines, and asks nothing once both signals are unticked", SLOW, async () => {
    open("signals");
    await screen.findByTestId("signal-summary");
    expect(screen.getByTestId("signal-summary").textContent).toBe("共 1 只 · 数据日期 2026-10-15");
    const q = asked.at(-1)!.searchParams;
    expect([q.get("ids"), q.get("combine"), q.get("universe"), q.has("date")]).toEqual(["S1,S2", "any", "all", false]);
    expect(screen.getByText(/样本 12 次/).parentElement?.textContent).toContain("样本较少，仅供参考");
    expect(screen.getByText(/样本 12,345 次/).textContent).toBe(
      "触发后 20 日上涨的比例 60%（任意一天为 50%），平均涨跌 +1.3%（任意一天 +0.1%），持有期平均最大浮亏 -2.5%；样本 12,345 次，2022-01-04 至 2026-10-15",
    );
    expect(screen.getByText("还没有历史统计")).toBeTruthy();
    const n = asked.length;
    // Both boxes are unticked before the page redraws: neither change may be lost.
    const ticked = screen.getAllByRole("checkbox").filter((b) => b.getAttribute("aria-checked") === "true");
    act(() => ticked.forEach((box) => fireEvent.click(box)));
    await screen.findByText("请至少选择一个信号");
    expect(readStored<{ ids: string[] }>("screener.signals", 1, { ids: ["?"] }).ids).toEqual([]);
    await new Promise((r) => setTimeout(r, 100));
    expect(asked.length).toBe(n);
  });

  it("a route date replaces the stored one and is kept", SLOW, async () => {
    open("signals", { date: "2024-03-05" });
    await screen.findByTestId("signal-summary");
    expect(asked.at(-1)!.searchParams.get("date")).toBe("2024-03-05");
    expect(readStored<{ date: string | null }>("screener.signals", 1, { date: null }).date).toBe("2024-03-05");
  });
});

describe("strategy performance", () => {
  it("lists presets first, opens a frozen version on the strategy page without its v, and shows tiles and rebalances", SLOW, async () => {
    open("performance");
    await screen.findByTestId("perf-tiles");
    const rows = screen.getAllByRole("row").slice(1, 3).map((r) => r.textContent ?? "");
    expect(rows[0]).toContain("平台突破");
    expect(rows[1]).toContain("我的策略 v12");
    expect(screen.getByText("净值每晚更新")).toBeTruthy();
    expect(asked.at(-1)!.pathname).toBe("/api/v1/screener/performance/breakout");
    expect(asked.at(-1)!.searchParams.get("years")).toBe("3");
    // One equity point: not enough for a curve, the rest still shows.
    expect(screen.getByText("净值数据不足")).toBeTruthy();
    expect(screen.getByText("A、B、C、D、E 等 7 只")).toBeTruthy();
    expect(screen.getByText("53.4%")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "在策略页查看" }));
    expect(useNavStore.getState().route).toMatchObject({ tab: "strategy", sub: "versions", params: { versionId: "12" } });
  });
});

describe("AI screening", () => {
  const CONFIG = { background: {}, background_daily_usd: {}, budget_usd: 10, key_set: true, metered: false, models: [], month_cost_usd: 0, provider: "local", ready: true, tasks: [], tools_supported: false };
  const frame = (event: string, data: unknown) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
  const FIELD_DEFS = [
    { key: "pe_ttm", label: "市盈率", unit: "x", type: "number", category: "valuation", markets: ["cn", "us"] },
    { key: "amount", label: "成交额", unit: "money", type: "number", category: "volume", markets: ["cn", "us"] },
  ];
  const RESULT = { screen_id: null, date: "2026-10-15", universe: "all", total_universe: 10, rows: [], columns: [] };

  function serveAi(onTask: (body: unknown) => void, onRun: (body: unknown) => void) {
    const paths = ["/ai/tasks/{task}", "/screener/fields", "/screener/signals/defs"].map((p) => `/api/v1${p}`);
    server.use(
      http.get(`${ORIGIN}/openapi.json`, () => HttpResponse.json({ paths: Object.fromEntries(paths.map((p) => [p, {}])) })),
      http.get(`${BASE}/ai/config`, () => HttpResponse.json({ data: CONFIG })),
      http.get(`${BASE}/screener/fields`, () => HttpResponse.json({ data: FIELD_DEFS })),
      http.post(`${BASE}/ai/tasks/screener_nl`, async ({ request }) => {
        onTask(await request.json());
        const dsl = { version: 1, market: "cn", where: { any: [{ field: "pe_ttm", op: "<", value: 15 }, { field: "amount", op: ">=", value: 5e8 }] } };
        const body = frame("meta", { conversation_id: "c9" }) + frame("result", { kind: "screen", data: { dsl, explanation: [], assumptions: [], unsupported: [] } }) + frame("done", { conversation_id: "c9" });
        return new HttpResponse(body, { headers: { "Content-Type": "text/event-stream" } });
      }),
      http.post(`${BASE}/screener/run`, async ({ request }) => {
        onRun(await request.json());
        return HttpResponse.json({ data: RESULT });
      }),
    );
  }

  it("refuses a 501-character description, then screens an answer at once and shows an any root as one chip", SLOW, async () => {
    const tasks: unknown[] = [];
    const runs: Array<{ dsl: { where?: unknown }; universe: string; limit: number }> = [];
    serveAi(
      (b) => tasks.push(b),
      (b) => runs.push(b as (typeof runs)[number]),
    );
    open("ai");
    const box = await screen.findByLabelText("描述", {}, SLOW);
    fireEvent.change(box, { target: { value: "x".repeat(501) } });
    expect(screen.getByTestId("ai-query-count").className).toContain("text-danger");
    await waitFor(() => expect(screen.getByRole("button", { name: "AI 自主推荐" })).toHaveProperty("disabled", true));
    expect(screen.getByRole("button", { name: /^选股/ })).toHaveProperty("disabled", true);
    fireEvent.keyDown(box, { key: "Enter" });
    await new Promise((r) => setTimeout(r, 50));
    expect(tasks).toEqual([]);
    fireEvent.change(box, { target: { value: "低估值" } });
    fireEvent.keyDown(box, { key: "Enter" });
    const chip = await screen.findByTestId("ai-chip", {}, SLOW);
    expect(chip.textContent).toMatch(/^任一：/);
    expect(tasks).toEqual([{ params: { query: "低估值", market: "cn", mode: "describe", presets: [] } }]);
    await waitFor(() => expect(runs).toHaveLength(1));
    expect(runs[0]).toMatchObject({ universe: "all", limit: 200, date: null });
    expect(readStored<string[]>("screener.ai.history", 1, [])).toEqual(["低估值"]);
    fireEvent.click(screen.getByRole("button", { name: "删除条件" }));
    fireEvent.click(screen.getByRole("button", { name: "重新运行" }));
    await waitFor(() => expect(runs).toHaveLength(2));
    expect(runs[1].dsl.where).toBeUndefined();
  });

  it("a conversation link loads its newest screen in that market without saving it, screens it and leaves the route", SLOW, async () => {
    const runs: Array<{ universe: string; dsl: { market: string } }> = [];
    serveAi(
      () => {},
      (b) => runs.push(b as (typeof runs)[number]),
    );
    const dsl = { version: 1, market: "us", where: { all: [{ field: "pe_ttm", op: "<", value: 15 }] }, limit: 20 };
    server.use(
      http.get(`${BASE}/ai/conversations/c7`, () =>
        HttpResponse.json({
          data: {
            id: "c7",
            title: "t",
            messages: [{ role: "assistant", seq: 1, text: "", tools: null, created_at: "2026-10-15T08:00:00Z", result: { kind: "screen", data: { dsl, explanation: ["低估值"] } } }],
          },
        }),
      ),
    );
    open("ai", { conversationId: "c7" });
    expect((await screen.findByTestId("ai-chip", {}, SLOW)).querySelector("button")?.textContent).toBe("市盈率 < 15 倍");
    await waitFor(() => expect(runs).toHaveLength(1));
    expect(runs[0]).toMatchObject({ universe: "sp500", limit: 20 });
    expect(screen.getByText("理解：低估值")).toBeTruthy();
    expect(useNavStore.getState().route).toMatchObject({ tab: "screener", sub: "ai" });
    expect(useNavStore.getState().route.params ?? null).toBeNull();
    expect(readStored("screener.ai.market", 1, "cn")).toBe("cn");
  });

  it("a failed field table replaces a chip's condition tree", SLOW, async () => {
    serveAi(
      () => {},
      () => {},
    );
    server.use(http.get(`${BASE}/screener/fields`, () => HttpResponse.json({ error: { code: "INTERNAL", message: "坏了" } }, { status: 500 })));
    open("ai");
    fireEvent.change(await screen.findByLabelText("描述", {}, SLOW), { target: { value: "低估值" } });
    fireEvent.keyDown(screen.getByLabelText("描述"), { key: "Enter" });
    fireEvent.click(await screen.findByRole("button", { name: "添加条件" }, SLOW));
    expect(await screen.findByText("字段表加载失败", {}, SLOW)).toBeTruthy();
  });
});

describe("small screener pieces", () => {
  const mount = (node: React.ReactNode) =>
    render(
      <QueryClientProvider client={makeQueryClient()}>
        <TooltipProvider>{node}</TooltipProvider>
      </QueryClientProvider>,
    );

  it("a condition on a field this market lacks reads 不可用的字段, never its raw key", () => {
    mount(<FieldPicker value="turnover_pct" fields={[{ key: "pe_ttm", label: "市盈率", category: "valuation" } as never]} onChange={() => {}} />);
    const button = screen.getByRole("button", { name: "字段" });
    expect(button.textContent).toBe("不可用的字段");
    expect(button.getAttribute("title")).toContain("turnover_pct");
  });

  it("a newly tracked investor without holdings shows an empty state, not an error with 重试", SLOW, async () => {
    const guru = { id: 5, kind: "us13f", name: "新机构", key: "0000000001", enabled: true, latest_period: null, total_value: null, n_holdings: null };
    const paths = ["/gurus", "/gurus/{guru_id}/holdings", "/settings"].map((p) => `/api/v1${p}`);
    server.use(
      http.get(`${ORIGIN}/openapi.json`, () => HttpResponse.json({ paths: Object.fromEntries(paths.map((p) => [p, {}])) })),
      http.get(`${BASE}/settings`, () => HttpResponse.json({ data: { "data.sec_user_agent": "me@example.com" } })),
      http.get(`${BASE}/gurus`, () => HttpResponse.json({ data: [guru] })),
      http.get(`${BASE}/gurus/5/holdings`, () =>
        HttpResponse.json({
          data: { guru, period: null, filed_date: null, currency: "USD", total_value: null, holdings: [], periods: [], delay_note: "13F 为季度披露" },
          meta: { source: "SEC EDGAR 13F", as_of: null, delay: null, stale: false, note: "还没有这位大佬的持仓数据", parts: null },
        }),
      ),
    );
    mount(<GurusPage />);
    expect(await screen.findByText("还没有持仓数据", undefined, SLOW)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "重试" })).toBeNull();
  });

  it.each([
    ["A 股股东", "添加关键词", "股东名称关键词（匹配十大流通股东的名称）", "添加", "key", "参数校验失败：「股东名称关键词」文本不能含制表符以外的控制字符"],
    ["美股 13F", "添加机构", "如 ARK Investment、Bridgewater", "搜索", "q", "参数校验失败：「搜索机构」文本不能含制表符以外的控制字符"],
  ])("the %s dialog names by its label a field the route refuses", SLOW, async (view, open, field, add, path, said) => {
    const paths = ["/gurus", "/gurus/suggestions", "/gurus/search-us", "/settings"].map((p) => `/api/v1${p}`);
    const refused = () =>
      HttpResponse.json({ error: { code: "BAD_REQUEST", message: "参数校验失败", detail: { errors: [{ path, message: "文本不能含制表符以外的控制字符" }] } } }, { status: 400 });
    server.use(
      http.get(`${ORIGIN}/openapi.json`, () => HttpResponse.json({ paths: Object.fromEntries(paths.map((p) => [p, {}])) })),
      http.get(`${BASE}/settings`, () => HttpResponse.json({ data: { "data.sec_user_agent": "me@example.com" } })),
      http.get(`${BASE}/gurus`, () => HttpResponse.json({ data: [] })),
      http.get(`${BASE}/gurus/suggestions`, () => HttpResponse.json({ data: [] })),
      ...[http.post(`${BASE}/gurus`, refused), http.get(`${BASE}/gurus/search-us`, refused)],
    );
    mount(<GurusPage />);
    fireEvent.click(await screen.findByRole("radio", { name: view }, SLOW));
    fireEvent.click(await screen.findByRole("button", { name: open }, SLOW));
    const input = (await screen.findByRole("dialog", undefined, SLOW)).querySelector(`input[placeholder="${field}"]`) ?? screen.getByLabelText(field);
    fireEvent.change(input, { target: { value: "高毅\u0001" } });
    fireEvent.click(screen.getByRole("button", { name: add }));
    expect(await screen.findByText(said, undefined, SLOW)).toBeTruthy();
  });

  it("two clicks on 再往后 14 天 before the calendar redraws extend it by four weeks; two event types unticked so both stay off", SLOW, async () => {
    server.use(
      http.get(`${ORIGIN}/openapi.json`, () => HttpResponse.json({ paths: { "/api/v1/calendar": {} } })),
      http.get(`${BASE}/calendar`, ({ request }) => {
        asked.push(new URL(request.url));
        return HttpResponse.json({ data: [] });
      }),
    );
    mount(<CalendarPage />);
    const today = marketToday("cn");
    await screen.findByText(`${today} 至 ${addDays(today, 14)} 没有事件`);
    const more = screen.getByRole("button", { name: "再往后 14 天" });
    act(() => {
      more.click();
      more.click();
    });
    await waitFor(() => expect(asked.at(-1)?.searchParams.get("end")).toBe(addDays(today, 42)));
    expect(screen.getByText(`${today} 至 ${addDays(today, 42)} 没有事件`)).toBeTruthy();
    const [first, second] = screen.getAllByRole("checkbox");
    act(() => {
      fireEvent.click(first);
      fireEvent.click(second);
    });
    const left = ["dividend", "ipo", "macro"];
    expect(readStored<{ types: string[] }>("screener.calendar", 2, { types: ["?"] }).types).toEqual(left);
    await waitFor(() => expect(asked.at(-1)?.searchParams.get("types")).toBe(left.join(",")));
    expect(screen.getAllByRole("checkbox").map((b) => b.getAttribute("aria-checked"))).toEqual(["false", "false", "true", "true", "true"]);
  });
});
