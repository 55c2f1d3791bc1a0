import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { Toaster } from "sonner";
import { forgetClient } from "@/api/client";
import { makeQueryClient } from "@/api/queryClient";
import { forgetBackend } from "@/lib/backend";
import { useNavStore } from "@/stores/nav";
import { ConfirmHost } from "@/widgets/confirm";
import { TooltipProvider } from "@/widgets/ui/popover";
import NewsPage from "./index";
import { copiedText, shownTitle } from "./reportRules";

const BASE = "http://127.0.0.1:8765/api/v1";
const SLOW = { timeout: 60_000 };
const server = setupServer();
const today = (() => {
  const d = new Date();
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
})();
const LIST = [
  { id: 9, market: "cn", type: "pre", date: today, title: `${today} A股盘前`, has_ai: false },
  { id: 3, market: "us", type: "post", date: "2026-12-01", title: "2026-12-01 美股收盘", has_ai: true },
];
let generated: unknown[] = [];
let settings: Record<string, unknown> = {};
let copied: string[] = [];

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  generated = [];
  copied = [];
  settings = { "alerts.channel_mac": false, "alerts.channel_feishu": false };
  Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void copied.push(t) }, configurable: true });
  server.use(
    http.get("http://127.0.0.1:8765/openapi.json", () => HttpResponse.json({ paths: {} })),
    http.get(`${BASE}/settings`, () => HttpResponse.json({ data: settings })),
    http.get(`${BASE}/reports`, () => HttpResponse.json({ data: LIST })),
    http.get(`${BASE}/reports/:id`, ({ params }) =>
      HttpResponse.json({
        data: { id: Number(params.id), market: "us", type: "post", date: "2026-12-01", content_md: `# 报告 ${params.id}\n\n<script>alert(1)</script>\n\n| a | b |\n|---|---|\n| 1 | 2 |`, ai_summary: params.id === "3" ? "偏强" : null, created_at: "2026-12-01T22:00:00Z" },
      }),
    ),
    http.post(`${BASE}/reports/generate`, async ({ request }) => {
      generated.push(await request.json());
      return HttpResponse.json({ data: { job_id: "j1" } });
    }),
    http.get(`${BASE}/jobs/j1`, () => HttpResponse.json({ data: { id: "j1", label: "日报", status: "running", progress: 0.5, message: null, error: null } })),
  );
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
  useNavStore.setState({ route: { tab: "market", sub: null }, back: [], forward: [] });
});

function open(params: Record<string, string> | null = null) {
  useNavStore.setState({ route: { tab: "news", sub: "reports", params }, back: [], forward: [] });
  render(
    <QueryClientProvider client={makeQueryClient()}>
      <TooltipProvider>
        <NewsPage />
        <ConfirmHost />
      </TooltipProvider>
      <Toaster />
    </QueryClientProvider>,
  );
}

describe("daily reports", () => {
  it("strips the date from titles and puts the summary before the copied Markdown", () => {
    expect(shownTitle("2026-12-01  美股收盘")).toBe("美股收盘");
    expect(shownTitle("周报 2026-12-01")).toBe("周报 2026-12-01");
    expect(copiedText("# x", "偏强")).toBe("AI 摘要：偏强\n\n# x");
    expect(copiedText("# x", null)).toBe("# x");
  });

  it("opens the report named by the route over the newest, copies it with its summary and keeps raw HTML as text", async () => {
    open({ reportId: "3" });
    expect(await screen.findByText("2026-12-01 美股收盘", { selector: "h2" }, SLOW)).toBeTruthy();
    expect(await screen.findByText("<script>alert(1)</script>", undefined, SLOW)).toBeTruthy();
    expect(screen.getByRole("table")).toBeTruthy();
    expect(screen.getByText("偏强")).toBeTruthy();
    expect((screen.getByRole("button", { name: "重新总结" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "复制 Markdown" }));
    await waitFor(() => expect(copied[0]).toMatch(/^AI 摘要：偏强\n\n# 报告 3/));
    expect(await screen.findByText("已复制 Markdown", undefined, SLOW)).toBeTruthy();
  });

  it("asks before overwriting a listed report and sends nothing when declined, then generates after 覆盖", async () => {
    open();
    expect(await screen.findByText(`${today} A股盘前`, { selector: "h2" }, SLOW)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "生成日报" }));
    expect((await screen.findByLabelText("日报日期", undefined, SLOW) as HTMLInputElement).value).toBe(today);
    fireEvent.click(screen.getByRole("button", { name: "A 股盘前" }));
    let ask = await screen.findByRole("alertdialog", undefined, SLOW);
    expect(within(ask).getByText(`${today} A 股盘前已经存在，重新生成会覆盖它。`)).toBeTruthy();
    fireEvent.click(within(ask).getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(generated).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "生成日报" }));
    fireEvent.click(await screen.findByRole("button", { name: "A 股盘前" }, SLOW));
    ask = await screen.findByRole("alertdialog", undefined, SLOW);
    fireEvent.click(within(ask).getByRole("button", { name: "覆盖" }));
    await waitFor(() => expect(generated).toEqual([{ market: "cn", type: "pre", date: today }]));
    expect(await screen.findByText("生成A 股盘前", undefined, SLOW)).toBeTruthy();
  });

  it("streams an asked-for summary in the box, then shows the summary the task stored", async () => {
    let summarised = false;
    const tasks: unknown[] = [];
    const stream = 'event: delta\r\ndata: {"text":"盘前要点：偏强"}\r\n\r\nevent: done\r\ndata: {"conversation_id":"c9"}\r\n\r\n';
    server.use(
      http.get(`${BASE}/ai/config`, () =>
        HttpResponse.json({ data: { background: {}, background_daily_usd: {}, budget_usd: 10, key_set: true, metered: false, models: [], month_cost_usd: 0, provider: "local", ready: true, tasks: [], tools_supported: false } }),
      ),
      http.post(`${BASE}/ai/tasks/:task`, async ({ params, request }) => {
        tasks.push({ task: params.task, body: await request.json() });
        summarised = true;
        return new HttpResponse(stream, { headers: { "Content-Type": "text/event-stream" } });
      }),
      http.get(`${BASE}/ai/conversations/c9`, () =>
        HttpResponse.json({ data: { id: "c9", title: "日报总结", messages: [{ role: "assistant", seq: 1, text: "盘前要点：偏强", tools: null, created_at: "2026-12-01T22:00:00Z", result: null }] } }),
      ),
      http.get(`${BASE}/reports/:id`, ({ params }) =>
        HttpResponse.json({
          data: { id: Number(params.id), market: "cn", type: "pre", date: today, content_md: "# 盘前", ai_summary: summarised ? "已存的摘要" : null, created_at: "2026-12-01T22:00:00Z" },
        }),
      ),
    );
    open({ reportId: "9" });
    const box = await screen.findByTestId("report-summary", undefined, SLOW);
    expect(within(box).getByText("还没有 AI 摘要。点击“AI 总结”生成，AI 不会自动运行。")).toBeTruthy();
    const ask = within(box).getByRole("button", { name: /AI 总结/ }) as HTMLButtonElement;
    await waitFor(() => expect(ask.disabled).toBe(false), SLOW);
    fireEvent.click(ask);
    await waitFor(() => expect(tasks).toEqual([{ task: "report_summary", body: expect.objectContaining({ params: { report_id: 9 } }) }]), SLOW);
    expect(await within(box).findByText("已存的摘要", undefined, SLOW)).toBeTruthy();
    expect(within(box).getByRole("button", { name: /重新总结/ })).toBeTruthy();
  });

  it("with both channels off keeps 发送 disabled and offers the channel settings", async () => {
    open();
    fireEvent.click(await screen.findByRole("button", { name: "推送" }, SLOW));
    const send = await screen.findByRole("button", { name: "发送" }, SLOW);
    await waitFor(() => expect(screen.getByRole("button", { name: "去设置提醒渠道" })).toBeTruthy(), SLOW);
    expect((send as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "去设置提醒渠道" }));
    expect(useNavStore.getState().route).toMatchObject({ tab: "settings", sub: "alerts" });
  });
});
