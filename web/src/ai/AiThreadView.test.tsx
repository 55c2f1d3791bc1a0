import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { makeQueryClient } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import { emptyTurn } from "./sse";
import { AiThreadView } from "./AiThreadView";
import { useAiThreadStore, type Run } from "./threads";

afterEach(() => {
  cleanup();
  useAiThreadStore.setState({ threads: {} });
});

function show(config: unknown, run: Partial<Run> | null, last: Partial<Run> | null = null) {
  const qc = makeQueryClient();
  qc.setQueryData(queryKeys.ai.config(), config);
  const base: Run = { ...emptyTurn(), kind: "chat", task: "chat", params: null, message: "", runStatus: "running", prevConversationId: null };
  useAiThreadStore.setState({
    threads: { v: { conversationId: null, run: run && { ...base, ...run }, last: last && { ...base, ...last }, result: null, resultConsumed: false } },
  });
  render(
    <QueryClientProvider client={qc}>
      <AiThreadView runKey="v" />
    </QueryClientProvider>,
  );
}

const ready = { ready: true, budget_usd: 5, month_cost_usd: 0, tasks: [] };

describe("AiThreadView", () => {
  it("shows the live answer with its status and tools and offers stop", () => {
    show(ready, { message: "问题", text: "**答案**", status: "正在准备数据", tools: [{ id: "1", name: "quote", status: "started", summary: "" }] });
    expect(screen.getByText("问题")).toBeTruthy();
    expect(screen.getByText("答案").tagName).toBe("STRONG");
    expect(screen.getByText("正在准备数据")).toBeTruthy();
    expect(screen.getByText(/quote · started/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "停止" })).toBeTruthy();
  });

  it("shows the last run's error", () => {
    show(ready, null, { runStatus: "error", error: { code: "STREAM_CLOSED", message: "连接中断，回答可能不完整" } });
    expect(screen.getByRole("alert").textContent).toBe("连接中断，回答可能不完整");
  });

  it("disables sending and says why when the budget is used up", () => {
    show({ ...ready, month_cost_usd: 5 }, null);
    expect(screen.getByText("本月 AI 费用已达到预算")).toBeTruthy();
    expect((screen.getByRole("button", { name: "发送" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
