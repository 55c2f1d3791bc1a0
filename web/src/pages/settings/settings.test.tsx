import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { Toaster } from "sonner";
import { TooltipProvider } from "@/widgets/ui/popover";
import { forgetClient } from "@/api/client";
import { makeQueryClient, queryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { useNavStore } from "@/stores/nav";
import { useThemeStore } from "@/stores/theme";
import { fromPercent, stableJson, toPercent } from "./frame";
import { proxyUrlOk, secAgentOk } from "./Data";
import { quietReading, webhookError } from "./Alerts";
import SettingsPage, { useSectionAnchor } from "./index";
import { hasProblem, sortHealth, testHints, withRoute } from "./networkRules";
import { filterLog, groupLog, shortTime } from "./systemRules";

describe("settings rules", () => {
  it.each([
    [{ b: 1, a: [{ y: 2, x: 1 }] }, { a: [{ x: 1, y: 2 }], b: 1 }, true],
    [{ cn_post: [], us_post: [] }, { us_post: [], cn_post: ["x"] }, false],
  ])("stable JSON %#", (a, b, same) => expect(stableJson(a) === stableJson(b)).toBe(same));

  it.each([
    [0.045, 4.5],
    [0.015, 1.5],
    [0.123456, 12.35],
  ])("percent shown for %s is %s", (f, p) => expect(toPercent(f)).toBe(p));
  it.each([
    [4.5, 0.045],
    [12.3456789, 0.123457],
  ])("percent %s written as %s", (p, f) => expect(fromPercent(p)).toBe(f));

  it.each([
    ["http://127.0.0.1:7890", true],
    ["https://proxy.lan:8443", true],
    ["socks5://127.0.0.1:1080", false],
    ["127.0.0.1:7890", false],
    ["http://", false],
  ])("proxy %s ok=%s", (u, ok) => expect(proxyUrlOk(u)).toBe(ok));

  it.each([
    ["", true],
    ["quibex/0.1 me@example.com", true],
    ["quibex/0.1 me", false],
    ["a@b", false],
    ["quibex 你@example.com", false],
  ])("SEC agent %j ok=%s", (t, ok) => expect(secAgentOk(t)).toBe(ok));
});

describe("alert channel rules", () => {
  it.each([
    ["https://open.feishu.cn/open-apis/bot/v2/hook/abc", true],
    ["https://open.larksuite.com/open-apis/bot/v2/hook/abc", true],
    ["https://open.feishu.cn/open-apis/bot/v2/hook/", false],
    ["http://open.feishu.cn/open-apis/bot/v2/hook/abc", false],
    ["https://evil.example/open-apis/bot/v2/hook/abc", false],
  ])("webhook %s ok=%s", (u, ok) => expect(webhookError(u) === null).toBe(ok));
  it.each([
    ["22:00", "07:00", "每天 22:00 到次日 07:00（北京时间）"],
    ["12:00", "13:30", "每天 12:00 到 13:30（北京时间）"],
    ["00:00", "00:00", "不启用"],
  ])("quiet %s–%s", (a, b, want) => expect(quietReading(a, b)).toBe(want));
});

describe("system and network rules", () => {
  const LOG = [
    "Traceback before any dated line",
    "2026-12-15 09:00:00 INFO started",
    "2026-12-15 09:01:00 ERROR sync failed",
    "  File x.py, line 3",
    "ValueError: bad",
    "2026-12-15 09:02:00 WARNING slow source",
  ];
  it("groups continuation lines under the dated line and takes the third word as level", () => {
    expect(groupLog(LOG)).toEqual([
      { level: "any", text: "Traceback before any dated line" },
      { level: "INFO", text: "2026-12-15 09:00:00 INFO started" },
      { level: "ERROR", text: "2026-12-15 09:01:00 ERROR sync failed\n  File x.py, line 3\nValueError: bad" },
      { level: "WARNING", text: "2026-12-15 09:02:00 WARNING slow source" },
    ]);
  });
  it.each([
    ["warnings and above keep the whole stack trace", true, "", [2, 3]],
    ["search is case-insensitive and looks into continuation lines", false, "valueerror", [2]],
    ["nothing filtered keeps the undated first entry", false, "", [0, 1, 2, 3]],
  ] as const)("%s", (_, warn, search, kept) => {
    const all = groupLog(LOG);
    expect(filterLog(all, warn, search)).toEqual(kept.map((i) => all[i]));
  });
  it("shows job times short by age", () => {
    const now = new Date(2026, 11, 15, 12, 0);
    expect(shortTime(new Date(2026, 11, 15, 9, 5).toISOString(), now)).toBe("09:05");
    expect(shortTime(new Date(2026, 2, 1, 9, 5).toISOString(), now)).toBe("03-01 09:05");
    expect(shortTime(new Date(2025, 2, 1, 9, 5).toISOString(), now)).toBe("2025-03-01");
  });
  it("keeps routes, hints and health order to their rules", () => {
    expect(withRoute({ a: "proxy", b: "direct" }, "a", "auto")).toEqual({ b: "direct" });
    expect(withRoute(null, "sec", "proxy")).toEqual({ sec: "proxy" });
    const r = (source: string, route: string, status: string) => ({ source, route, status, http_status: null, ms: null, message: null });
    expect(testHints([r("sec", "direct", "timeout"), r("eastmoney", "direct", "dns_error")], new Set(["sec"]))).toEqual([
      "海外数据源直连失败：请开启代理。",
      "Anthropic 的测试请求不带 Key，返回 401 也算正常。",
    ]);
    expect(testHints([r("eastmoney", "direct", "timeout"), r("sec", "proxy", "proxy_error")], new Set(["sec"]))[0]).toBe("代理连接失败：请确认代理软件正在运行，地址和端口正确。");
    const h = (impl_id: string, state: string, consecutive_failures: number) => ({ impl_id, source: "x", state, consecutive_failures });
    const sorted = sortHealth([h("a", "closed", 0), h("b", "closed", 2), h("c", "weird", 5), h("d", "half_open", 1), h("e", "open", 3), h("f", "open", 9)]);
    expect(sorted.map((x) => x.impl_id)).toEqual(["f", "e", "d", "b", "a", "c"]);
    expect(sorted.filter(hasProblem).map((x) => x.impl_id)).toEqual(["f", "e", "d", "b", "c"]);
  });
});

const BASE = "http://127.0.0.1:8765/api/v1";
const SLOW = { timeout: 60_000 };
const server = setupServer();
let patches: Record<string, unknown>[] = [];
let stored: Record<string, unknown> = {};
let refuse = false;

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  patches = [];
  stored = {};
  refuse = false;
  server.use(
    http.get("http://127.0.0.1:8765/openapi.json", () =>
      HttpResponse.json({ paths: { "/api/v1/settings": {}, "/api/v1/secrets": {}, "/api/v1/system/network": {} } }),
    ),
    http.get(`${BASE}/settings`, () => HttpResponse.json({ data: stored })),
    http.patch(`${BASE}/settings`, async ({ request }) => {
      const p = (await request.json()) as Record<string, unknown>;
      patches.push(p);
      if (refuse) return HttpResponse.json({ error: { code: "BAD_REQUEST", message: "写入被拒绝" } }, { status: 400 });
      stored = { ...stored, ...p };
      return HttpResponse.json({ data: stored });
    }),
    http.get(`${BASE}/secrets`, () => HttpResponse.json({ data: [] })),
    http.get(`${BASE}/system/network`, () => HttpResponse.json({ data: { mode: "auto", proxy_source: "none", proxy: null, direct_domain_count: 12, sources: [] } })),
  );
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
  queryClient.clear();
  useThemeStore.getState().apply("dark", "red_up");
  useNavStore.setState({ route: { tab: "market", sub: null }, back: [], forward: [] });
});

function open(sub: string) {
  useNavStore.setState({ route: { tab: "settings", sub, params: null }, back: [], forward: [] });
  return render(
    <QueryClientProvider client={makeQueryClient()}>
      <TooltipProvider>
        <SettingsPage />
      </TooltipProvider>
      <Toaster />
    </QueryClientProvider>,
  );
}

describe("settings page", () => {
  it("refuses an out-of-range interval without writing, and writes a percent divided by 100 that reads back", async () => {
    const view = open("general");
    const poll = await screen.findByLabelText("A 股、期货报价", undefined, SLOW);
    fireEvent.change(poll, { target: { value: "2" } });
    fireEvent.blur(poll);
    expect(await screen.findByText("范围 3–60")).toBeTruthy();
    const rate = screen.getByLabelText("美股期权无风险利率");
    fireEvent.change(rate, { target: { value: "4.5" } });
    fireEvent.blur(rate);
    await waitFor(() => expect(patches).toEqual([{ "options.risk_free_us": 0.045 }]));
    view.unmount();
    queryClient.clear();
    open("general");
    await waitFor(() => expect((screen.getByLabelText("美股期权无风险利率") as HTMLInputElement).value).toBe("4.5"), SLOW);
  });

  it("a refused theme write toasts and puts the previous theme back", async () => {
    refuse = true;
    open("general");
    fireEvent.click(await screen.findByRole("radio", { name: "浅色" }, SLOW));
    expect(await screen.findByText("写入被拒绝", undefined, SLOW)).toBeTruthy();
    expect(useThemeStore.getState().theme).toBe("dark");
  });

  it("refuses a SOCKS proxy without a write, and choosing auto writes only the mode", async () => {
    stored = { "network.proxy_mode": "off" };
    open("data");
    fireEvent.click(await screen.findByRole("radio", { name: "手动" }, SLOW));
    fireEvent.change(screen.getByLabelText("代理地址"), { target: { value: "socks5://127.0.0.1:1080" } });
    fireEvent.click(screen.getByRole("button", { name: "应用" }));
    expect(await screen.findByText(/暂不支持 SOCKS/)).toBeTruthy();
    expect(patches).toEqual([]);
    fireEvent.click(screen.getByRole("radio", { name: "自动" }));
    await waitFor(() => expect(patches).toEqual([{ "network.proxy_mode": "auto" }]));
  });

  it("keeps the Feishu switch off until a webhook is stored and refuses a quiet hour of 24:00 without a write", async () => {
    open("alerts");
    const sw = await screen.findByRole("switch", { name: "启用飞书" }, SLOW);
    expect((sw as HTMLButtonElement).disabled).toBe(true);
    const start = screen.getByLabelText("开始");
    fireEvent.change(start, { target: { value: "24:00" } });
    fireEvent.blur(start);
    expect(await screen.findByText("请输入 HH:MM")).toBeTruthy();
    expect(patches).toEqual([]);
  });

  it("system: a task not enabled shows its phase without a run button, and cancelling a finished job says so and refetches", async () => {
    let jobReads = 0;
    server.use(
      http.get(`${BASE}/system/status`, () =>
        HttpResponse.json({ data: { version: "0.1.0", dev: true, started_at: "2026-12-15T01:00:00Z", data_dir: "/d", db_size_mb: { duckdb: 12.34, sqlite: 0.5 }, scheduler_running: false, backfill: [] } }),
      ),
      http.get(`${BASE}/sync/tasks`, () =>
        HttpResponse.json({
          data: [
            { id: "cn_daily", name: "A股日线", enabled: true, runnable: true, schedule_text: "交易日 15:30", phase_no: 1, next_run_at: null, last_success_at: null, last_error: null },
            { id: "us_flows", name: "美股资金", enabled: false, runnable: false, schedule_text: "x", phase_no: 7, next_run_at: null, last_success_at: null, last_error: null },
          ],
        }),
      ),
      http.get(`${BASE}/jobs`, () => {
        jobReads++;
        return HttpResponse.json({ data: [{ id: "j1", label: "回测", status: "running", progress: 0.4, message: "第 2 年", error: null, created_at: null, started_at: null, finished_at: null }] });
      }),
      http.post(`${BASE}/jobs/j1/cancel`, () => HttpResponse.json({ error: { code: "CONFLICT", message: "job finished" } }, { status: 409 })),
      http.get(`${BASE}/system/logs`, () => HttpResponse.json({ data: ["2026-12-15 09:01:00 ERROR <b>x</b>", "trace"] })),
    );
    open("system");
    expect(await screen.findByText("第 7 期", undefined, SLOW)).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "立即运行" })).toHaveLength(1);
    expect(screen.getByText("DuckDB 12.3 MB · SQLite 0.5 MB")).toBeTruthy();
    expect(screen.getByText("未运行").className).toContain("text-warn");
    fireEvent.click(await screen.findByRole("button", { name: "取消" }, SLOW));
    expect(await screen.findByText("任务已经结束", undefined, SLOW)).toBeTruthy();
    await waitFor(() => expect(jobReads).toBeGreaterThanOrEqual(2));
  });

  it("data: the health table puts open breakers first, filters to problems and resets one", async () => {
    const resets: string[] = [];
    const row = (impl_id: string, state: string, consecutive_failures: number) => ({ impl_id, source: "eastmoney", capabilities: ["quote"], verified: false, state, consecutive_failures, last_success_at: null, avg_ms: 1500, calls: 10, last_error: null, last_error_at: null });
    server.use(
      http.get(`${BASE}/system/sources`, () => HttpResponse.json({ data: [row("em.ok", "closed", 0), row("em.open", "open", 4)] })),
      http.post(`${BASE}/system/sources/:id/reset`, ({ params }) => {
        resets.push(String(params.id));
        return HttpResponse.json({ data: null });
      }),
    );
    open("data");
    expect(await screen.findByText("em.open", undefined, SLOW)).toBeTruthy();
    const cells = screen.getAllByText(/^em\./).map((e) => e.textContent);
    expect(cells).toEqual(["em.open", "em.ok"]);
    expect(screen.getAllByText("待验证")).toHaveLength(2);
    fireEvent.click(screen.getByRole("radio", { name: "有问题" }));
    await waitFor(() => expect(screen.queryByText("em.ok")).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "重置" }));
    await waitFor(() => expect(resets).toEqual(["em.open"]));
  });
});

describe("section anchor", () => {
  afterEach(cleanup);

  it("outlines a section that mounts late and only then drops the parameter", async () => {
    useNavStore.getState().navigate({ tab: "settings", sub: "ai", params: { section: "late" } }, { replace: true });
    function Probe() {
      useSectionAnchor();
      return null;
    }
    render(<Probe />);
    // The panel arrives after the first look, as a lazy section does under load.
    await new Promise((r) => setTimeout(r, 200));
    expect(useNavStore.getState().route.params?.section).toBe("late");
    const el = document.createElement("div");
    el.id = "settings-late";
    el.scrollIntoView = () => {};
    document.body.appendChild(el);
    await waitFor(() => expect(el.style.outline).toContain("solid"));
    await waitFor(() => expect(useNavStore.getState().route.params?.section).toBeUndefined());
    el.remove();
  });
});
