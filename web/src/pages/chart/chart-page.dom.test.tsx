import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { useNavStore } from "@/stores/nav";
import { TooltipProvider } from "@/widgets/ui/popover";
import { useChartStore } from "@/stores/chart";
import ChartPage from "./index";
import { DRAWING_TOOLS, DrawingBar } from "./panels";

const ORIGIN = "http://127.0.0.1:8765";
const BASE = `${ORIGIN}/api/v1`;
const SLOW = { timeout: 60_000 };
const server = setupServer();
let bars: URLSearchParams[] = [];

// jsdom draws nothing: the chart gets a 2D context whose every method does
// nothing, which is all the chart needs to make its panes and ask for bars.
function stubContext(): CanvasRenderingContext2D {
  const fields: Record<string | symbol, unknown> = {
    measureText: (text: string) => ({ width: text.length * 6, actualBoundingBoxAscent: 8, actualBoundingBoxDescent: 2 }),
    createLinearGradient: () => ({ addColorStop() {} }),
    getLineDash: () => [],
  };
  return new Proxy(fields, {
    get: (t, k) => (k in t ? t[k] : () => undefined),
    set: (t, k, v) => {
      t[k] = v;
      return true;
    },
  }) as unknown as CanvasRenderingContext2D;
}

function barsAnswer(q: URLSearchParams) {
  const day = 86_400_000;
  const start = Date.UTC(2026, 5, 1);
  return {
    data: {
      symbol: q.get("symbol"), name: "贵州茅台", period: q.get("period"), adjust: q.get("adjust"), timezone: "Asia/Shanghai",
      price_precision: 2, volume_precision: 0, live: false, has_more: false, ind: {},
      bars: Array.from({ length: 5 }, (_, i) => ({ timestamp: start + i * day, open: 10, high: 11, low: 9, close: 10.5, volume: 1000, turnover: 1e4 })),
    },
  };
}

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  localStorage.clear();
  bars = [];
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(stubContext as never);
  server.use(
    http.get(`${BASE}/securities/:symbol`, ({ params }) =>
      HttpResponse.json({ data: { symbol: params.symbol, name: "贵州茅台", market: "cn", type: "stock", exchange: "SH", currency: "CNY", price_precision: 2 } }),
    ),
    http.get(`${BASE}/chart/indicators`, () => HttpResponse.json({ data: [] })),
    http.get(`${BASE}/chart/layouts`, () => HttpResponse.json({ data: [] })),
    http.get(`${BASE}/chart/bars`, ({ request }) => {
      const q = new URL(request.url).searchParams;
      bars.push(q);
      return HttpResponse.json(barsAnswer(q));
    }),
  );
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
});

describe("chart page bars requests", () => {
  const asked = () => bars.map((q) => `${q.get("period")}/${q.get("adjust")}`);

  it.each([
    ["a minute period from 前复权 asks once, unadjusted", "qfq", { period: "5m" }, ["1d/qfq", "5m/none"]],
    ["a minute period from 后复权 asks once, unadjusted", "hfq", { period: "15m" }, ["1d/hfq", "15m/none"]],
    ["a minute period from 不复权 asks once", "none", { period: "60m" }, ["1d/none", "60m/none"]],
    ["a weekly period keeps the chosen adjustment", "qfq", { period: "1w" }, ["1d/qfq", "1w/qfq"]],
    ["another adjustment on the same period asks once", "qfq", { adjust: "hfq" }, ["1d/qfq", "1d/hfq"]],
  ])("%s", async (_name, adjust, change, want) => {
    useNavStore.setState({ route: { tab: "chart", sub: null }, symbol: "SH:600519", back: [], forward: [], lastSub: {} } as never);
    useChartStore.setState({ period: "1d", adjust: adjust as never, compare: [], layoutId: null, layoutDirty: false });
    render(
      <QueryClientProvider client={makeQueryClient()}>
        <TooltipProvider>
          <ChartPage />
        </TooltipProvider>
      </QueryClientProvider>,
    );
    await waitFor(() => expect(bars.length).toBe(1), SLOW);
    act(() => useChartStore.getState().set(change as never));
    await waitFor(() => expect(bars.length).toBeGreaterThan(1), SLOW);
    // A second request, if any, would follow within the same turn of effects.
    await new Promise((r) => setTimeout(r, 300));
    expect(asked()).toEqual(want);
  });

});

describe("drawing toolbar", () => {
  it("gives every tool an icon of its own and its full name as the button's name", () => {
    const { getByTestId } = render(
      <TooltipProvider>
        <DrawingBar api={null} />
      </TooltipProvider>,
    );
    const buttons = [...getByTestId("drawing-bar").querySelectorAll("button")].slice(0, DRAWING_TOOLS.length);
    const icons = buttons.map((b) => b.querySelector("svg")?.getAttribute("class") ?? "");
    expect(icons.every((c) => c.includes("lucide-"))).toBe(true);
    expect(new Set(icons).size).toBe(DRAWING_TOOLS.length);
    expect(buttons.map((b) => b.getAttribute("aria-label"))).toEqual(DRAWING_TOOLS.map((t) => t[2]));
  });
});
