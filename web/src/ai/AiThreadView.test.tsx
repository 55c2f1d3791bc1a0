import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { makeQueryClient } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import { useNavStore } from "@/stores/nav";
import { emptyTurn, type RunError } from "./sse";
import { AiThreadView } from "./AiThreadView";
import { AiComposer } from "./AiComposer";
import { abortRun, getThread, useAiThreadStore, type Run } from "./threads";

afterEach(() => {
  cleanup();
  useAiThreadStore.setState({ threads: {} });
});

const base: Run = { ...emptyTurn(), kind: "chat", task: "chat", params: null, message: "", runStatus: "running", prevConversationId: null };

function show(config: unknown, run: Partial<Run> | null, last: Partial<Run> | null = null, conversation?: unknown, composer = false) {
  const qc = makeQueryClient();
  qc.setQueryData(queryKeys.ai.config(), config);
  const conversationId = conversation ? (conversation as { id: string }).id : null;
  if (conversation) qc.setQueryData(queryKeys.ai.conversation(conversationId!), conversation);
  useAiThreadStore.setState({
    threads: { v: { conversationId, run: run && { ...base, ...run }, last: last && { ...base, ...last }, result: null, resultConsumed: false } },
  });
  render(
    <QueryClientProvider client={qc}>
      <AiThreadView runKey="v" />
      {composer ? <AiComposer runKey="v" /> : null}
    </QueryClientProvider>,
  );
}

const ready = { ready: true, metered: true, provider: "api", budget_usd: 5, month_cost_usd: 0, tasks: [], models: [] };
const tool = (i: number, status = "finished") => ({ id: String(i), name: "quote", status, summary: `读取行情 ${i}` });

describe("AiThreadView", () => {
  it("shows the live answer with its status, tool chips and a stop button", () => {
    show(ready, { message: "问题", text: "**答案**", status: "正在准备数据", tools: [tool(1, "started")] }, null, undefined, true);
    expect(screen.getByText("问题")).toBeTruthy();
    expect(screen.getByText("答案").tagName).toBe("STRONG");
    expect(screen.getByText("读取行情 1")).toBeTruthy();
    expect(screen.getByRole("button", { name: "停止" })).toBeTruthy();
  });

  it("says it is thinking before the first text arrives", () => {
    show(ready, { status: null, text: "" });
    expect(screen.getByRole("status").textContent).toBe("正在思考…");
  });

  it("folds more than four tools into one button until unfolded", () => {
    show(ready, { runStatus: "running", text: "好", tools: [1, 2, 3, 4, 5, 6].map((i) => tool(i)) });
    const fold = screen.getByRole("button", { name: "调用了 6 个工具 ▸" });
    expect(screen.queryByText("读取行情 1")).toBeNull();
    fireEvent.click(fold);
    expect(screen.getByText("读取行情 6")).toBeTruthy();
  });

  it("shows the stored conversation with the usage line of the last run", () => {
    const conv = {
      id: "c1",
      title: "t",
      task: "chat",
      model: "m",
      messages: [
        { seq: 1, role: "user", text: "贵州茅台怎么样", tools: null, result: null, created_at: "2026-01-01T00:00:00Z" },
        { seq: 2, role: "assistant", text: "## 结论\n\n还行（已中止）", tools: [tool(1)], result: null, created_at: "2026-01-01T00:00:01Z" },
      ],
    };
    show(ready, null, { runStatus: "done", usage: { input_tokens: 1000, cache_read_tokens: 500, cache_write_tokens: 0, output_tokens: 200, cost_usd: 0 } }, conv);
    expect(screen.getByText("贵州茅台怎么样")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "结论" })).toBeTruthy();
    expect(screen.getByText("用量：输入 1.5k · 输出 200 · $0.00")).toBeTruthy();
  });

  it("keeps the drawn answer through the run's end until its stored copy takes its place", async () => {
    const answer = "## 结论\n\n估值合理\n\n| 指标 | 数值 |\n|---|---|\n| 市盈率 | 20 |\n";
    const ended: Run = { ...base, kind: "chat", message: "贵州茅台怎么样", text: answer, conversationId: "c9", runStatus: "done" };
    const qc = makeQueryClient();
    qc.setQueryData(queryKeys.ai.config(), ready);
    // A new conversation: its stored copy is not read while the run builds it.
    useAiThreadStore.setState({ threads: { v: { conversationId: "c9", run: ended, last: null, result: null, resultConsumed: false } } });
    const { container } = render(
      <QueryClientProvider client={qc}>
        <AiThreadView runKey="v" />
      </QueryClientProvider>,
    );
    const heading = screen.getByRole("heading", { name: "结论" });
    const table = container.querySelector("table");

    // The run hands over to the stored conversation, which is still loading: the answer stays, with no skeleton.
    act(() => useAiThreadStore.getState().patch("v", (th) => ({ run: null, last: th.run })));
    expect(screen.getByRole("heading", { name: "结论" })).toBe(heading);
    expect(container.querySelector(".animate-pulse")).toBeNull();

    // The stored copy arrives: the same elements stay on screen, once.
    act(() =>
      qc.setQueryData(queryKeys.ai.conversation("c9"), {
        id: "c9",
        title: "t",
        task: "chat",
        model: "m",
        messages: [
          { seq: 1, role: "user", text: "贵州茅台怎么样", tools: null, result: null, created_at: "2026-01-01T00:00:00Z" },
          { seq: 3, role: "assistant", text: answer, tools: null, result: null, created_at: "2026-01-01T00:00:01Z" },
        ],
      }),
    );
    await waitFor(() => expect(screen.getAllByText("贵州茅台怎么样")).toHaveLength(1));
    expect(screen.getAllByRole("heading", { name: "结论" })).toEqual([heading]);
    expect(container.querySelector("table")).toBe(table);
    await qc.cancelQueries();
  });

  it.each([
    { error: { code: "AI_KEY_MISSING", message: "没有密钥" }, text: "没有密钥", button: "去设置", route: { tab: "settings", sub: "ai", params: { section: "key" } } },
    { error: { code: "AI_BUDGET_EXCEEDED", message: "x", detail: { budget_usd: 5 } }, text: "本月 AI 费用已达到预算 $5.00", button: "调整预算", route: { tab: "settings", sub: "ai", params: { section: "budget" } } },
    { error: { code: "CONFLICT", message: "x", detail: { reason: "conversation_busy" } }, text: "这个对话正在生成中，请稍候再试", button: null, route: null },
    { error: { code: "NOT_FOUND", message: "x" }, text: "这个对话已被删除", button: null, route: null },
    { error: { code: "AI_UPSTREAM", message: "网络错误：连不上" }, text: "网络错误：连不上", button: "检查网络设置", route: { tab: "settings", sub: "data", params: { section: "network" } } },
    { error: { code: "STREAM_CLOSED", message: "x" }, text: "连接中断，回答可能不完整", button: null, route: null },
  ] as { error: RunError; text: string; button: string | null; route: unknown }[])("error $error.code shows its text and way out", ({ error, text, button, route }) => {
    show(ready, null, { runStatus: "error", error });
    expect(screen.getByRole("alert").textContent).toContain(text);
    if (button) {
      fireEvent.click(screen.getByRole("button", { name: button }));
      expect(useNavStore.getState().route).toMatchObject(route as object);
    } else {
      expect(screen.getByRole("alert").querySelector("button")).toBeNull();
    }
  });

  it("a cut-off answer offers 继续, which asks the model to finish it in the same thread", async () => {
    show(ready, null, { runStatus: "done", warnings: [{ code: "TRUNCATED", message: "回答太长被截断了" }] });
    fireEvent.click(screen.getByRole("button", { name: /继续/ }));
    expect(getThread("v").run).toMatchObject({ kind: "chat", message: "请接着上面的内容继续写完", runStatus: "running" });
    await abortRun("v");
  });

  it("disables sending and says why when the budget is used up", () => {
    show({ ...ready, month_cost_usd: 5 }, null, null, undefined, true);
    expect(screen.getByText("本月 AI 费用已达到预算")).toBeTruthy();
    expect((screen.getByRole("button", { name: "发送" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("Enter while an input method composes does not send; a plain Enter does", () => {
    show(ready, null, null, undefined, true);
    const box = screen.getByLabelText("输入问题") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "茅台" } });
    fireEvent.keyDown(box, { key: "Enter", isComposing: true });
    expect(box.value).toBe("茅台");
    fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    expect(box.value).toBe("茅台");
    fireEvent.change(box, { target: { value: "x".repeat(8001) } });
    expect(screen.getByText("8001 / 8000").className).toContain("text-danger");
    expect((screen.getByRole("button", { name: "发送" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.keyDown(box, { key: "Enter" });
    // Too long: nothing is sent and the text stays.
    expect(box.value).toHaveLength(8001);
  });

  it("gives a failed chat message back to the empty composer", async () => {
    show(ready, null, { runStatus: "error", kind: "chat", message: "没发出去的问题", error: { code: "NETWORK", message: "无法连接数据服务" } }, undefined, true);
    await waitFor(() => expect((screen.getByLabelText("输入问题") as HTMLTextAreaElement).value).toBe("没发出去的问题"));
  });
});
