import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { delay, http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { useNavStore } from "@/stores/nav";
import { TooltipProvider } from "@/widgets/ui/popover";
import { Toaster } from "sonner";
import { useChartStore } from "@/stores/chart";
import StockPage from "./index";

const ORIGIN = "http://127.0.0.1:8765";
const BASE = `${ORIGIN}/api/v1`;
const SLOW = { timeout: 60_000 };
const server = setupServer();
let requests: string[] = [];

const security = (symbol: string, name: string, market: string, type: string, exchange: string) => ({
  symbol, name, market, type, exchange, currency: "CNY", is_st: false, total_shares: 1e9, float_shares: 5e8, price_precision: 2,
});
const overview = (sec: ReturnType<typeof security>) => ({
  security: sec,
  quote: { symbol: sec.symbol, price: 10.5, change: 0.5, change_pct: 5, open: 10, high: 10.8, low: 9.9, prev_close: 10, volume: 12345600, amount: 1.2e8, turnover_pct: 1.2, total_mv: 1e10, suspended: false },
  valuation: { pe_ttm: -12.3, pe_static: 20, pe_dynamic: 18, pb: 1.5, ps_ttm: 2, pe_ttm_rank_pct: null, pb_rank_pct: 85, ps_ttm_rank_pct: 10, rank_years: 5 },
  range_52w: { high: 12, low: 8, high_date: "2026-03-01", low_date: null, position_pct: 62.4 },
  industry: "白酒",
  concepts: ["消费"],
  ai_oneliner: null,
  tags: ["limit_up"],
});

const SECS: Record<string, ReturnType<typeof security>> = {
  "SH:600519": security("SH:600519", "贵州茅台", "cn", "stock", "SH"),
  "SH:000001": security("SH:000001", "上证指数", "cn", "index", "SH"),
  "HK:00700": { ...security("HK:00700", "腾讯控股", "hk", "stock", "HK"), currency: "HKD" },
};

function serve(paths: string[]) {
  server.use(
    http.get(`${ORIGIN}/openapi.json`, () => HttpResponse.json({ paths: Object.fromEntries(paths.map((p) => [p, {}])) })),
    http.get(`${BASE}/securities/:symbol`, ({ params }) => HttpResponse.json({ data: SECS[String(params.symbol)] })),
    http.get(`${BASE}/stock/:symbol/*`, ({ request }) => {
      requests.push(request.url.replace(BASE, ""));
      return undefined;
    }),
  );
}

const ALL = ["overview", "summary", "news"].map((r) => `/api/v1/stock/{symbol}/${r}`);

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  localStorage.clear();
  requests = [];
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
});

function open(symbol: string, sub: string) {
  useNavStore.setState({ route: { tab: "stock", sub }, symbol, back: [], forward: [], lastSub: {} });
  return render(
    <QueryClientProvider client={makeQueryClient()}>
      <TooltipProvider>
        <StockPage />
        <Toaster />
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

describe("stock page frame", () => {
  it("an index opened on a remembered 资金 explains and leads back to the overview", async () => {
    serve(ALL);
    server.use(http.get(`${BASE}/stock/:symbol/overview`, () => HttpResponse.json({ data: overview(SECS["SH:000001"]) })));
    open("SH:000001", "flows");
    expect(await screen.findByText("上证指数没有这项数据", undefined, SLOW)).toBeTruthy();
    expect(screen.getByText("只有股票有资金数据")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "回到概览" }));
    expect(useNavStore.getState().route.sub).toBe("overview");
  });

  it("a sub-tab waits for the security record before it asks for anything, even when the overview answers first", async () => {
    serve([...ALL, ...["flows", "lhb", "margin", "holders"].map((r) => `/api/v1/stock/{symbol}/${r}`)]);
    server.use(
      http.get(`${BASE}/securities/:symbol`, async ({ params }) => {
        await delay(400);
        return HttpResponse.json({ data: SECS[String(params.symbol)] });
      }),
      http.get(`${BASE}/stock/:symbol/overview`, () => HttpResponse.json({ data: overview(SECS["SH:000001"]) })),
    );
    open("SH:000001", "flows");
    expect(await screen.findByText("上证指数没有这项数据", undefined, SLOW)).toBeTruthy();
    expect(requests.filter((r) => r.includes("/flows"))).toEqual([]);
  });

  it("header and side card read the overview: live-quote-ready figures, 亏损, rank colour", async () => {
    serve(ALL);
    server.use(
      http.get(`${BASE}/stock/:symbol/overview`, () => HttpResponse.json({ data: overview(SECS["SH:600519"]) })),
      http.get(`${BASE}/stock/:symbol/summary`, () =>
        HttpResponse.json({ data: { symbol: "SH:600519", blocks: [{ key: "k", title: "主营", items: [{ label: "毛利率变化", value: 1.5, fmt: "pp_signed" }] }] } }),
      ),
    );
    open("SH:600519", "overview");
    const header = await screen.findByTestId("stock-header", undefined, SLOW);
    expect(within(header).getByText("贵州茅台")).toBeTruthy();
    expect(within(header).getByText("12.35万手")).toBeTruthy();
    expect(within(header).getByText("涨停")).toBeTruthy();
    expect(screen.getByText("亏损")).toBeTruthy();
    expect(screen.getByText("近 5 年分位 85%").className).toContain("text-warn");
    const pp = await screen.findByText("+1.50 个百分点", undefined, SLOW);
    expect(pp.className).toContain("text-up");
    expect(screen.getByText("生成 AI 一句话").closest("button")?.disabled).toBe(true);
  });

  it("a backend without the stock routes shows the not-built notice and is never asked", async () => {
    serve([]);
    open("SH:600519", "overview");
    expect(await screen.findByText("该功能尚未实现", undefined, SLOW)).toBeTruthy();
    expect(requests).toEqual([]);
  });

  it("an overview failure shows the error with retry and no header", async () => {
    serve(ALL);
    server.use(
      http.get(`${BASE}/stock/:symbol/overview`, () =>
        HttpResponse.json({ error: { code: "INTERNAL", message: "坏了" } }, { status: 500 }),
      ),
    );
    open("SH:600519", "overview");
    expect(await screen.findByRole("button", { name: "重试" }, SLOW)).toBeTruthy();
    expect(screen.queryByTestId("stock-header")).toBeNull();
  });

  it("an unknown sub-tab shows the not-built notice", async () => {
    serve(ALL);
    server.use(http.get(`${BASE}/stock/:symbol/overview`, () => HttpResponse.json({ data: overview(SECS["SH:600519"]) })));
    open("SH:600519", "heat");
    expect(await screen.findByText("该功能尚未实现", undefined, SLOW)).toBeTruthy();
  });
});

describe("stock news", () => {
  it("pages by cursor and drops 加载更多 on the last page; a javascript: address stays text", async () => {
    serve(ALL);
    const asked: URLSearchParams[] = [];
    server.use(
      http.get(`${BASE}/stock/:symbol/overview`, () => HttpResponse.json({ data: overview(SECS["SH:600519"]) })),
      http.get(`${BASE}/stock/:symbol/news`, ({ request }) => {
        const q = new URL(request.url).searchParams;
        asked.push(q);
        const first = !q.get("before");
        const item = first
          ? { id: 1, kind: "news", title: "<b>第一条</b>", published_at: "2026-12-14T10:00:00+08:00", source: "x", summary: "摘要", url: "javascript:alert(1)" }
          : { id: 2, kind: "report", title: "第二条", published_at: "2026-12-13T10:00:00+08:00", source: "x", org: "某券商", summary: null, url: null };
        return HttpResponse.json({ data: { items: [item], next_cursor: first ? "c1" : null } });
      }),
    );
    open("SH:600519", "news");
    const title = await screen.findByText("<b>第一条</b>", undefined, SLOW);
    expect(asked[0].get("kinds")).toBe("news,notice,report");
    expect(asked[0].get("limit")).toBe("30");
    expect(asked[0].has("before")).toBe(false);
    fireEvent.click(title);
    expect(screen.getByText("打开原文").tagName).toBe("SPAN");
    fireEvent.click(screen.getByRole("button", { name: "加载更多" }));
    expect(await screen.findByText("第二条", undefined, SLOW)).toBeTruthy();
    expect(asked[1].get("before")).toBe("c1");
    expect(screen.queryByRole("button", { name: "加载更多" })).toBeNull();
  });
});

describe("stock sub-tabs", () => {
  it("the table reads volumes in the header's unit; 在图表中查看 with the sub panes full toasts and opens the chart unchanged", async () => {
    serve([...ALL, "/api/v1/stock/{symbol}/indicator-states"]);
    const states = {
      symbol: "SH:600519", period: "1d", date: "2026-12-11", summary: { bull: 1, bear: 0 },
      categories: [
        { category: "oscillator", name: "震荡", items: [{ id: "rsi", name: "RSI", values: { RSI: 55.123 }, state: "mid", state_label: "中性区", bias: "neutral", text: "不强不弱" }] },
        { category: "volume", name: "量能类", items: [{ id: "VOL", name: "VOL 成交量", values: { VOL: 299907846, MAVOL1: 12345600 }, state: "high", state_label: "放量", bias: "bull", text: "放量" }] },
      ],
    };
    server.use(
      http.get(`${BASE}/stock/:symbol/overview`, () => HttpResponse.json({ data: overview(SECS["SH:600519"]) })),
      http.get(`${BASE}/stock/:symbol/indicator-states`, () => HttpResponse.json({ data: states })),
      http.get(`${BASE}/chart/indicators`, () =>
        HttpResponse.json({ data: [{ id: "rsi", name: "RSI", pane: "sub", precision: 1, category: "oscillator", outputs: ["RSI"], params: [{ key: "n", default: 14 }], teaching: { what: "相对强弱", formula: "", how_to_read: "", limits: "" } }] }),
      ),
    );
    const sub = ["VOL(5,10)", "MACD(12,26,9)", "KDJ(9,3,3)", "BOLL(20,2)"];
    useChartStore.setState({ sub });
    open("SH:600519", "indicators");
    expect(await screen.findByText("截至 2026-12-11", undefined, SLOW)).toBeTruthy();
    expect(screen.getByText("偏多 1")).toBeTruthy();
    // The volume reads in the header's unit (its 成交量 is "12.35万手").
    expect(screen.getByText("VOL 299.91万手 · MAVOL1 12.35万手")).toBeTruthy();
    expect(within(screen.getByTestId("stock-header")).getByText("12.35万手")).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "在图表中查看" }, SLOW));
    expect(await screen.findByText("图表上的指标已到上限，没有添加", undefined, SLOW)).toBeTruthy();
    expect(useChartStore.getState().sub).toEqual(sub);
    expect(useNavStore.getState().route.tab).toBe("chart");
  });

  it("a Hong Kong stock shows only the volume profile and never asks for chips", async () => {
    serve([...ALL, "/api/v1/stock/{symbol}/chips", "/api/v1/stock/{symbol}/chips/frames", "/api/v1/stock/{symbol}/volume-profile"]);
    server.use(
      http.get(`${BASE}/stock/:symbol/overview`, () => HttpResponse.json({ data: overview(SECS["HK:00700"]) })),
      http.get(`${BASE}/stock/:symbol/volume-profile`, () =>
        HttpResponse.json({ data: { symbol: "HK:00700", bins: [], poc: 300, value_area_low: 290, value_area_high: 310, vwap: [], anchored_vwap: null } }),
      ),
    );
    open("HK:00700", "chips");
    expect(await screen.findByText("POC 300.00", undefined, SLOW)).toBeTruthy();
    expect(screen.queryByText("筹码分布")).toBeNull();
    expect(requests.some((r) => r.includes("/chips"))).toBe(false);
  });
});
