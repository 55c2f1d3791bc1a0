import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { PAGES } from "@/pages/registry";
import { useNavStore } from "@/stores/nav";
import { useUiStore } from "@/stores/ui";
import { forgetBackend } from "@/lib/backend";
import { ShellLayout } from "./ShellLayout";
import { aiText, phaseText } from "./StatusBar";

const BASE = "http://127.0.0.1:8765/api/v1";
const server = setupServer();
let settings: Record<string, unknown> = {};
const status = {
  version: "0.1.0",
  dev: true,
  phases: { cn: "open", hk: "lunch", us: "closed", cf: null },
  backfill: [{ market: "cn", done: 25, total: 100, job_id: "j1" }],
  network: { mode: "auto" },
  ai: { ready: true, provider: "api", month_cost_usd: 45, budget_usd: 50 },
  sources_down: 2,
};

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  settings = {};
  server.use(
    http.get(`${BASE}/settings`, () => HttpResponse.json({ data: settings })),
    http.get(`${BASE}/system/status`, () => HttpResponse.json({ data: status })),
    http.get(`${BASE}/alerts/events`, () => HttpResponse.json({ data: { items: [], next_cursor: null } })),
  );
  useNavStore.setState({ route: { tab: "market", sub: "cn" }, back: [], forward: [], lastSub: {} });
  useUiStore.setState({ aiSidebarOpen: false, paletteOpen: false, shortcutsOpen: false });
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
});

function renderLayout() {
  const client = makeQueryClient();
  return render(
    <QueryClientProvider client={client}>
      <ShellLayout pages={PAGES} />
    </QueryClientProvider>,
  );
}

describe("ShellLayout", () => {
  it("shows tabs, sub-tabs and the status bar from the system status", async () => {
    renderLayout();
    const bar = screen.getByTestId("status-bar");
    // The default page (the market overview) renders in full first.
    await within(bar).findByText("数据源 2");
    expect(within(bar).getByText("A股 交易中")).toBeTruthy();
    expect(within(bar).getByText("港股 午休")).toBeTruthy();
    expect(within(bar).getByText("期货 —")).toBeTruthy();
    expect(within(bar).getByText("回填 A股 25%")).toBeTruthy();
    expect(within(bar).getByText("代理 自动")).toBeTruthy();
    expect(within(bar).getByText("AI $45.00 / $50.00").className).toContain("text-warn");
    expect(within(bar).getByText("v0.1.0 开发模式")).toBeTruthy();
    expect(within(screen.getByTestId("sub-tab-bar")).getAllByRole("tab").map((t) => t.textContent)).toEqual([
      "A股",
      "港股",
      "美股",
      "日本",
      "韩国",
      "大宗商品",
      "ETF",
      "加密货币",
    ]);
  });

  it("navigates with the top bar and sub-tabs, and goes back", async () => {
    renderLayout();
    fireEvent.click(within(screen.getByRole("navigation", { name: "主导航" })).getByText("个股"));
    expect(useNavStore.getState().route).toMatchObject({ tab: "stock", sub: "overview" });
    fireEvent.click(screen.getByRole("tab", { name: "资金" }));
    expect(useNavStore.getState().route.sub).toBe("flows");
    fireEvent.click(screen.getByRole("button", { name: "后退" }));
    expect(useNavStore.getState().route.sub).toBe("overview");
    // The chart tab has no sub-tabs: its row is the page toolbar.
    fireEvent.click(within(screen.getByRole("navigation", { name: "主导航" })).getByText("图表"));
    expect(document.getElementById("page-toolbar")).toBeTruthy();
  });

  it("shows the watchlist panel on chart and stock pages only, unless turned off", async () => {
    useNavStore.setState({ route: { tab: "chart", sub: null } });
    const { unmount } = renderLayout();
    expect(await screen.findByLabelText("自选")).toBeTruthy();
    act(() => useNavStore.getState().navigate({ tab: "news" }));
    expect(screen.queryByLabelText("自选")).toBeNull();
    unmount();
    settings = { "ui.watchlist_panel": false };
    useNavStore.setState({ route: { tab: "stock", sub: "overview" } });
    renderLayout();
    await screen.findByText("数据源 2");
    expect(screen.queryByLabelText("自选")).toBeNull();
  });

  it("applies the theme and rise colours from the settings once loaded", async () => {
    settings = { "ui.theme": "light", "ui.updown": "green_up" };
    renderLayout();
    await vi.waitFor(() => expect(document.documentElement.dataset.updown).toBe("green_up"));
    expect(document.documentElement.dataset.theme).toBe("light");
  });

  it("opens the shortcut list with ⌘/ (Ctrl here) and switches tabs with digits", async () => {
    renderLayout();
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { code: "Slash", ctrlKey: true, metaKey: true }));
    });
    // Both modifiers held: not a shortcut on either system.
    expect(useUiStore.getState().shortcutsOpen).toBe(false);
    const mac = /Mac/.test(navigator.platform);
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { code: "Slash", ctrlKey: !mac, metaKey: mac }));
    });
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByRole("heading", { name: "快捷键" })).toBeTruthy();
    expect(within(dialog).getByText("打开 / 关闭命令面板")).toBeTruthy();
    act(() => useUiStore.getState().setShortcuts(false));
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { code: "Digit9", ctrlKey: !mac, metaKey: mac }));
    });
    expect(useNavStore.getState().route.tab).toBe("sources");
  });

  it("loads the pages that can be loaded ahead once it has painted and the browser is idle, once each", async () => {
    const preload = vi.fn(() => Promise.reject(new Error("offline")));
    const client = makeQueryClient();
    render(
      <QueryClientProvider client={client}>
        <ShellLayout pages={{ ...PAGES, chart: { ...PAGES.chart, preload } }} preload />
      </QueryClientProvider>,
    );
    expect(preload).not.toHaveBeenCalled();
    // A frame, a task and the idle fallback's 300 ms, which a busy machine stretches.
    await waitFor(() => expect(preload).toHaveBeenCalledWith(client));
    // A failed preload is left to the first open; nothing asks again meanwhile.
    await new Promise((r) => setTimeout(r, 400));
    expect(preload).toHaveBeenCalledTimes(1);
  });
});

describe("status bar texts", () => {
  it("reads domestic futures' night session", () => {
    // 22:30 and 10:00 China time.
    expect(phaseText("cf", "open", new Date(Date.UTC(2024, 0, 2, 14, 30)))).toBe("夜盘");
    expect(phaseText("cf", "open", new Date(Date.UTC(2024, 0, 2, 2, 0)))).toBe("交易中");
    expect(phaseText("cf", "open", new Date(Date.UTC(2024, 0, 2, 18, 30)))).toBe("夜盘");
    expect(phaseText("cn", "post")).toBe("盘后");
    expect(phaseText("cn", null)).toBe("—");
  });

  it("describes the AI channel", () => {
    expect(aiText({ ready: false })).toEqual({ text: "AI 未配置", warn: false });
    expect(aiText(null)).toEqual({ text: "AI 未配置", warn: false });
    expect(aiText({ ready: true, provider: "deepseek" })).toEqual({ text: "AI DeepSeek", warn: false });
    // A provider added on the backend later still reads as its id.
    expect(aiText({ ready: true, provider: "mystery" as never })).toEqual({ text: "AI mystery", warn: false });
    expect(aiText({ ready: true, provider: "api", month_cost_usd: 10, budget_usd: 50 })).toEqual({ text: "AI $10.00 / $50.00", warn: false });
  });
});
