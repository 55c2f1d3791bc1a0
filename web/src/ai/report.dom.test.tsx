import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { http, HttpResponse } from "msw";
import { setupServer } from "msw/node";
import { forgetClient } from "@/api/client";
import { makeQueryClient, queryClient } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import { forgetBackend } from "@/app/backend";
import { useNavStore } from "@/stores/nav";
import { readStored, writeStored } from "@/stores/storage";
import { useUiStore } from "@/stores/ui";
import { TooltipProvider } from "@/widgets/ui/popover";
import { AiReportView } from "@/pages/stock/AiReport";
import { AiTaskButton } from "./controls";
import type { Turn } from "./sse";
import { openConversation, newConversation } from "./sidebar";
import { getThread, isRunning, startRun, useAiThreadStore } from "./threads";

const BASE = "http://127.0.0.1:8765/api/v1";
const SLOW = { timeout: 15_000 };
const server = setupServer();
const ready = { ready: true, provider: "api", metered: true, key_set: true, month_cost_usd: 0, budget_usd: 50, tools_supported: true, background: {}, background_daily_usd: {}, models: [], tasks: [] };
const message = (seq: number, role: string, text: string) => ({ seq, role, text, tools: null, result: null, created_at: "2026-10-16T02:00:00Z" });

beforeAll(() => server.listen({ onUnhandledRequest: "bypass" }));
afterAll(() => server.close());
beforeEach(() => {
  localStorage.clear();
  server.use(
    http.get("http://127.0.0.1:8765/openapi.json", () => HttpResponse.json({ paths: {} })),
    http.get(`${BASE}/ai/config`, () => HttpResponse.json({ data: ready })),
    http.get(`${BASE}/ai/conversations`, () =>
      HttpResponse.json({ data: [{ id: "c-new", title: null, task: "stock_report", model: "m", mode: "debate", created_at: "2026-10-16T02:00:00Z", updated_at: "2026-10-16T02:00:00Z" }] }),
    ),
    http.get(`${BASE}/ai/conversations/:id`, ({ params }) =>
      params.id === "c-new"
        ? HttpResponse.json({ data: { id: "c-new", title: null, task: "stock_report", model: "m", messages: [message(1, "user", "写报告"), message(2, "assistant", "## 新的报告\n\n正文")] } })
        : HttpResponse.json({ error: { code: "NOT_FOUND", message: "对话不存在" } }, { status: 404 }),
    ),
  );
});
afterEach(() => {
  cleanup();
  server.resetHandlers();
  forgetBackend();
  forgetClient();
  queryClient.clear();
  useAiThreadStore.setState({ threads: {} });
});

function show(node: React.ReactNode, config: unknown = ready) {
  const qc = makeQueryClient();
  qc.setQueryData(queryKeys.ai.config(), config);
  return render(
    <QueryClientProvider client={qc}>
      <TooltipProvider>{node}</TooltipProvider>
    </QueryClientProvider>,
  );
}

describe("stock AI report", () => {
  it("forgets a remembered report deleted elsewhere and falls back to the newest listed one", async () => {
    writeStored("stock.ai.lastReport.SH:600519", 1, { conversationId: "c-gone", mode: "standard", generatedAt: "2026-10-15T00:00:00Z" });
    show(<AiReportView symbol="SH:600519" />);
    expect(await screen.findByRole("heading", { name: "新的报告" }, SLOW)).toBeTruthy();
    expect(readStored("stock.ai.lastReport.SH:600519", 1, null)).toBeNull();
    expect(screen.getByText("历史报告（1）")).toBeTruthy();
    // The listed report's mode, beside the mode choice's own label.
    expect(screen.getAllByText("多空辩论")).toHaveLength(2);
    expect(screen.getByRole("button", { name: "复制 Markdown" })).toBeTruthy();
  });
});

describe("AI task button", () => {
  it("without a channel is disabled, says why and leads to settings › AI at the key", () => {
    show(<AiTaskButton runKey="t" task="stock_report" params={{}} label="生成报告" />, { ...ready, ready: false });
    expect((screen.getByRole("button", { name: /生成报告/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("AI 通道未就绪（未设置 API Key 或找不到 Claude Code）")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "去设置" }));
    expect(useNavStore.getState().route).toMatchObject({ tab: "settings", sub: "ai", params: { section: "key" } });
  });
});

describe("sidebar actions", () => {
  const hang = (_p: string, _b: unknown, _on: (t: Turn, e: string) => void, signal: AbortSignal) =>
    new Promise<Turn>((_, reject) => signal.addEventListener("abort", () => reject(new DOMException("x", "AbortError"))));

  it("ask before stopping a running answer; declining keeps it, agreeing stops it and empties the thread", async () => {
    useAiThreadStore.getState().patch("sidebar", () => ({ conversationId: "c1" }));
    void startRun("sidebar", "chat", "chat", null, "问", "/ai/chat", () => ({}), hang);
    const ask = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    // The conversation already shown opens without a question.
    await openConversation("c1");
    expect(ask).not.toHaveBeenCalled();
    expect(useUiStore.getState().aiSidebarOpen).toBe(true);
    await newConversation();
    expect(isRunning("sidebar")).toBe(true);
    await openConversation("c2");
    expect(ask).toHaveBeenCalledTimes(2);
    await waitFor(() => expect(isRunning("sidebar")).toBe(false));
    expect(getThread("sidebar")).toMatchObject({ conversationId: "c2", run: null, last: null });
    ask.mockRestore();
  });
});
