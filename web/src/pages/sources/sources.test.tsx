import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { makeQueryClient, queryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { useNavStore } from "@/stores/nav";
import { TooltipProvider } from "@/widgets/ui/popover";
import { catalogSummary, checkSummary, retryMinutes, sourceCheckCount, type SourceEntry, type SymbolCheck } from "./logic";
import SourcesPage from "./index";

const src = (source: string, status: string, caps: Array<[string, string]>): SourceEntry => ({
  source, name: source, url: null, free: true, status,
  items: caps.map(([capability, impl_id]) => ({ capability, label: capability, impl_id, status: "ok" })),
});
const CHECK: SymbolCheck = {
  symbol: "SH:600519", name: "贵州茅台", checked_at: "2026-12-15T08:00:00Z", ok_count: 1, empty_count: 1, total: 3,
  items: [
    { capability: "quote", label: "报价", ok: true, status: "ok", impl_id: "em.quote", rows: 1, ms: 40 },
    { capability: "news", label: "新闻", ok: false, status: "empty", impl_id: null },
    { capability: "flow", label: "资金", ok: false, status: "fail", impl_id: null, error: "timeout" },
  ],
};

describe("source page rules", () => {
  it("summarises the catalogue, unknown states counted as unused", () => {
    expect(catalogSummary([src("a", "ok", []), src("b", "down", []), src("c", "error", []), src("d", "weird", [])])).toBe("共 4 个 · 正常 1 · 部分异常 0 · 失败 2 · 未使用 1");
  });
  it("reads a check's counts and whether every capability answered", () => {
    expect(checkSummary(CHECK)).toEqual({ text: "1 / 3 项成功，1 项无数据", complete: false });
    expect(checkSummary({ ...CHECK, ok_count: 2 })).toEqual({ text: "2 / 3 项成功，1 项无数据", complete: true });
  });
  it.each([
    [20, 1],
    [90, 2],
    [600, 10],
  ])("cooling %s s reads %s minutes", (s, m) => expect(retryMinutes(s)).toBe(m));
  it("counts a source's own answers and the failures of what it offers; none is no count", () => {
    expect(sourceCheckCount(src("em", "ok", [["quote", "em.quote"], ["flow", "em.flow"]]), CHECK)).toEqual({ ok: 1, total: 2 });
    expect(sourceCheckCount(src("sec", "ok", [["filings", "sec.f"]]), CHECK)).toBeNull();
    // Another source's successful answer for a shared capability is not this source's.
    expect(sourceCheckCount(src("sina", "ok", [["quote", "sina.quote"]]), CHECK)).toBeNull();
    // A US check: a mainland-only source has no count, a failure of what a source offers counts against it.
    const us: SymbolCheck = { ...CHECK, items: [{ capability: "us.quote", label: "美股报价", ok: false, status: "fail", impl_id: "yahoo.quote", error: "x" }] };
    expect(sourceCheckCount(src("em", "ok", [["quote", "em.quote"]]), us)).toBeNull();
    expect(sourceCheckCount(src("nasdaq", "ok", [["us.quote", "nasdaq.quote"]]), us)).toEqual({ ok: 0, total: 1 });
  });
});

const BASE = "http://127.0.0.1:8765/api/v1";
const server = setupServer();
let checked: string[] = [];
beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  checked = [];
  server.use(
    http.get("http://127.0.0.1:8765/openapi.json", () => HttpResponse.json({ paths: {} })),
    http.get(`${BASE}/system/sources/catalog`, () => {
      const em = src("em", "ok", [["quote", "em.quote"], ["flow", "em.flow"]]);
      em.items![0] = { ...em.items![0], fallback_of: "sina.quote", priority: 2, cooldown_sec: 20 };
      return HttpResponse.json({ data: [em] });
    }),
    http.post(`${BASE}/system/sources/check/:symbol`, ({ params }) => {
      checked.push(String(params.symbol));
      return HttpResponse.json({ data: CHECK });
    }),
  );
  useNavStore.setState({ route: { tab: "sources", sub: null, params: null }, symbol: "SH:600519", back: [], forward: [] });
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
  queryClient.clear();
});

it("checks the current stock and shows the summary and the per-source count", async () => {
  render(
    <QueryClientProvider client={makeQueryClient()}>
      <TooltipProvider>
        <SourcesPage />
      </TooltipProvider>
    </QueryClientProvider>,
  );
  fireEvent.click(await screen.findByRole("button", { name: "检查 600519" }));
  await waitFor(() => expect(screen.getByTestId("check-summary").textContent).toContain("1 / 3 项成功，1 项无数据"));
  expect(checked).toEqual(["SH:600519"]);
  expect(await screen.findByText("1 / 2 项可用")).toBeTruthy();
  // The detail row: each interface with its place among fallbacks, cooling down and how the check fared.
  fireEvent.click(screen.getByText("em", { selector: "td" }));
  expect(await screen.findByText("约 1 分钟后再试")).toBeTruthy();
  expect(screen.getByText("quote · 第 2 顺位")).toBeTruthy();
  expect(screen.getByText("flow · 没有其他来源")).toBeTruthy();
  expect(screen.getByText("✓ 1 条")).toBeTruthy();
  expect(screen.getByText("✗ timeout")).toBeTruthy();
});
