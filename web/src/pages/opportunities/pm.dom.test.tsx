import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { TooltipProvider } from "@/widgets/ui/popover";
import { PairDialog, RelationEditor } from "./Pm";
import { PmDetail } from "./PmDetail";

const BASE = "http://127.0.0.1:8765/api/v1";
const server = setupServer();

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
});

const rule = {
  id: 7,
  match_type: "keyword",
  pattern: "Fed",
  note: null,
  origin: "user",
  targets: [
    { symbol: "US:TLT", name: "TLT", relation: "利率敏感", note: null },
    { symbol: "US:GLD", name: "GLD", relation: "直接相关", note: null },
  ],
};

const mount = () =>
  render(
    <QueryClientProvider client={makeQueryClient()}>
      <TooltipProvider>
        <RelationEditor rule={rule} onClose={() => {}} />
      </TooltipProvider>
    </QueryClientProvider>,
  );

describe("relation rule editor", () => {
  it("refuses a row whose relation is blank or longer than 20 characters before sending, under that row", async () => {
    let sent = 0;
    server.use(
      http.get(`${BASE}/pm/tags`, () => HttpResponse.json({ data: [] })),
      http.patch(`${BASE}/pm/relations/7`, () => {
        sent += 1;
        return HttpResponse.json({ data: rule });
      }),
    );
    mount();
    const relations = screen.getAllByLabelText("关系");
    for (const text of ["  ", "长".repeat(21)]) {
      fireEvent.change(relations[1], { target: { value: text } });
      fireEvent.click(screen.getByRole("button", { name: "保存" }));
      const rows = screen.getAllByTestId("relation-target");
      expect(rows[1].textContent).toContain("关联说明应为 1–20 个字");
      expect(rows[0].textContent).not.toContain("关联说明");
      expect(relations[1].getAttribute("aria-invalid")).toBe("true");
    }
    await new Promise((r) => setTimeout(r, 50));
    expect(sent).toBe(0);
  });

  it("shows a refused save's field errors under their fields, counting only the rows that were sent", async () => {
    server.use(
      http.get(`${BASE}/pm/tags`, () => HttpResponse.json({ data: [] })),
      http.patch(`${BASE}/pm/relations/7`, () =>
        HttpResponse.json(
          {
            error: {
              code: "BAD_REQUEST",
              message: "关联规则不合法",
              detail: {
                errors: [
                  { path: "targets[1].note", message: "包含不允许使用的词语，请改成中性描述" },
                  { path: "pattern", message: "匹配内容应为 1–200 个字" },
                ],
              },
            },
          },
          { status: 400 },
        ),
      ),
    );
    mount();
    // A third, empty row is not sent, so the backend's targets[1] is the form's second row.
    fireEvent.click(screen.getByRole("button", { name: "加一行" }));
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.getAllByTestId("relation-target")[1].textContent).toContain("包含不允许使用的词语"));
    expect(screen.getAllByTestId("relation-target")[0].textContent).not.toContain("包含不允许使用的词语");
    expect(screen.getByText("匹配内容应为 1–200 个字")).toBeTruthy();
    expect(screen.queryByText("关联规则不合法")).toBeNull();
  });
});

describe("pair dialog", () => {
  it("names by its label a field the pair route refuses, not the path its answer gives", async () => {
    server.use(
      http.get(`${BASE}/pm/markets`, () => HttpResponse.json({ data: [{ id: "m1", question: "Fed 降息？" }] })),
      http.post(`${BASE}/pm/pairs`, () =>
        HttpResponse.json(
          { error: { code: "BAD_REQUEST", message: "Kalshi 代码不能为空", detail: { errors: [{ path: "kalshi_ticker", message: "请填写 Kalshi 市场代码" }] } } },
          { status: 400 },
        ),
      ),
    );
    render(
      <QueryClientProvider client={makeQueryClient()}>
        <TooltipProvider>
          <PairDialog open onOpenChange={() => {}} />
        </TooltipProvider>
      </QueryClientProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Fed 降息？" }));
    fireEvent.change(screen.getByLabelText("Kalshi 代码"), { target: { value: "K".repeat(101) } });
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    expect(await screen.findByText("Kalshi 代码不能为空：「Kalshi 代码」请填写 Kalshi 市场代码")).toBeTruthy();
  });
});

describe("market detail", () => {
  it("shows the freshness mark at the end of the muted line, apart from the link to the original page", async () => {
    const market = {
      id: "m1", question: "Fed 降息？", url: "https://polymarket.com/event/fed", outcomes: ["Yes", "No"], prices: [0.6, 0.4], yes_price: 0.6,
      end_date: "2026-12-31T00:00:00Z", volume: 1e6, volume_24h: 12000, liquidity: 5000, event_id: null, event_title: null, slug: null, tags: [],
      active: true, closed: false, watched: false, change_1h: null, change_1d: null, change_1w: null,
    };
    server.use(
      http.get(`${BASE}/pm/markets/m1`, () =>
        HttpResponse.json({
          data: { market, description: null, resolution_source: null, history: [], siblings: [], related: [] },
          meta: { source: "polymarket", delay: "realtime", stale: false },
        }),
      ),
    );
    render(
      <QueryClientProvider client={makeQueryClient()}>
        <TooltipProvider>
          <PmDetail id="m1" onSelect={() => {}} />
        </TooltipProvider>
      </QueryClientProvider>,
    );
    const fresh = await screen.findByText("实时");
    const line = screen.getByText(/^流动性/).parentElement!;
    expect(line.contains(fresh)).toBe(true);
    expect(screen.getByRole("button", { name: "打开原网页" }).parentElement!.contains(fresh)).toBe(false);
  });
});
