import { afterEach, describe, expect, it } from "vitest";
import { queryClient } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import { useNavStore } from "@/stores/nav";
import { listStored, removeStored, writeStored } from "@/stores/storage";
import { applyFrame, emptyTurn, type Turn } from "./sse";
import { abortRun, consumeResult, getThread, startRun, useAiThreadStore } from "./threads";
import { captureSelection, chatContext, useAiContextStore } from "./context";
import { conversationRetry, exportConversation } from "./conversations";
import { clampWidth, floats } from "./AiSidebar";
import { ApiError } from "@/api/errors";
import { readLastReport, saveLastReport, RECORD_LIMIT } from "@/pages/stock/AiReport";
import { usageMonths, withChannelField, budgetTone } from "@/pages/settings/Ai";

afterEach(() => {
  useAiThreadStore.setState({ threads: {} });
  useAiContextStore.setState({ pageContext: {}, pendingSelection: null });
  queryClient.clear();
  document.body.innerHTML = "";
});

const frame = () => new Promise<void>((r) => setTimeout(r, 40));

/** A stream that plays the events one by one on the caller's command. */
function controlled() {
  let emit: (event: string, d: unknown) => void = () => {};
  let finish: () => void = () => {};
  const fn = (_p: string, _b: unknown, onTurn: (t: Turn, e: string) => void, signal: AbortSignal) =>
    new Promise<Turn>((resolve, reject) => {
      let t = emptyTurn();
      emit = (event, d) => {
        t = applyFrame(t, { event, data: JSON.stringify(d) });
        onTurn(t, event);
      };
      finish = () => resolve(t);
      signal.addEventListener("abort", () => reject(new DOMException("x", "AbortError")));
    });
  return { fn, emit: (e: string, d: unknown) => emit(e, d), finish: () => finish() };
}

const chat = (key: string, fn: ReturnType<typeof controlled>["fn"]) =>
  startRun(key, "chat", "chat", null, "问", "/ai/chat", (conversation_id) => ({ conversation_id }), fn);

describe("run batching and endings", () => {
  it("writes many text pieces into the store once per frame; a section flushes the waiting text first", async () => {
    const s = controlled();
    const p = chat("k", s.fn);
    let writes = 0;
    const unsub = useAiThreadStore.subscribe(() => writes++);
    for (let i = 0; i < 50; i++) s.emit("delta", { text: "字" });
    expect(writes).toBe(0);
    await frame();
    expect(writes).toBe(1);
    expect(getThread("k").run?.text).toBe("字".repeat(50));
    s.emit("delta", { text: "尾" });
    s.emit("section", { index: 1, title: "风险" });
    expect(getThread("k").run).toMatchObject({ text: "字".repeat(50) + "尾", sections: [{ index: 1, title: "风险" }] });
    unsub();
    s.emit("done", {});
    s.finish();
    await p;
  });

  it("keeps the partial text of a dropped stream until the run ends, then asks for the stored conversation again", async () => {
    const s = controlled();
    queryClient.setQueryData(queryKeys.ai.conversation("c9"), { id: "c9", messages: [] });
    useAiThreadStore.getState().patch("k2", () => ({ conversationId: "c9" }));
    const p = chat("k2", s.fn);
    s.emit("meta", { conversation_id: "c9" });
    s.emit("delta", { text: "一半" });
    s.emit("error", { code: "STREAM_CLOSED", message: "连接中断，回答可能不完整" });
    expect(getThread("k2").run).toMatchObject({ text: "一半", runStatus: "running" });
    s.finish();
    await p;
    const th = getThread("k2");
    expect(th.run).toBeNull();
    expect(th.last).toMatchObject({ text: "一半", runStatus: "error", error: { code: "STREAM_CLOSED" } });
    expect(th.conversationId).toBe("c9");
    expect(queryClient.getQueryState(queryKeys.ai.conversation("c9"))?.isInvalidated).toBe(true);
  });

  it("an aborted run is no error and its conversation is refetched", async () => {
    const s = controlled();
    queryClient.setQueryData(queryKeys.ai.conversation("c1"), { id: "c1", messages: [] });
    queryClient.setQueryData(queryKeys.ai.conversations(), []);
    const p = chat("k3", s.fn);
    s.emit("meta", { conversation_id: "c1" });
    await abortRun("k3");
    await p;
    expect(getThread("k3")).toMatchObject({ conversationId: "c1", last: { runStatus: "aborted", error: null } });
    expect(queryClient.getQueryState(queryKeys.ai.conversation("c1"))?.isInvalidated).toBe(true);
    expect(queryClient.getQueryState(queryKeys.ai.conversations())?.isInvalidated).toBe(true);
  });

  it("hands a result out once", async () => {
    const s = controlled();
    const p = chat("k4", s.fn);
    s.emit("result", { kind: "screen", data: { a: 1 } });
    s.emit("done", {});
    s.finish();
    await p;
    expect(consumeResult("k4")).toEqual({ kind: "screen", data: { a: 1 } });
    expect(consumeResult("k4")).toBeNull();
  });
});

describe("selection and chat context", () => {
  function select(el: Element) {
    const r = document.createRange();
    r.selectNodeContents(el);
    const sel = window.getSelection()!;
    sel.removeAllRanges();
    sel.addRange(r);
  }

  it("takes a page selection cut to 4000 characters, but nothing selected inside the AI panel", () => {
    document.body.innerHTML = `<p id="page">${"字".repeat(5000)}</p><div data-ai-panel><p id="panel">回答</p></div>`;
    select(document.getElementById("panel")!);
    captureSelection();
    expect(useAiContextStore.getState().pendingSelection).toBeNull();
    select(document.getElementById("page")!);
    captureSelection();
    expect(useAiContextStore.getState().pendingSelection).toHaveLength(4000);
  });

  it("sends the tab, the page's fields only when attached, and the pending selection", () => {
    useNavStore.getState().navigate({ tab: "chart" });
    useAiContextStore.setState({ pageContext: { symbol: "SH:600519", name: "贵州茅台", period: "1d" }, pendingSelection: "选中" });
    expect(chatContext(true)).toEqual({ page: "chart", symbol: "SH:600519", period: "1d", selection: "选中" });
    expect(chatContext(false)).toEqual({ page: "chart", selection: "选中" });
  });
});

describe("stored conversations", () => {
  it("writes a conversation out as Markdown", () => {
    const text = exportConversation({
      title: null,
      messages: [
        { seq: 1, role: "user", text: "问一", tools: null, result: null, created_at: "" },
        { seq: 2, role: "assistant", text: "答一", tools: null, result: null, created_at: "" },
        { seq: 3, role: "user", text: "问二", tools: null, result: null, created_at: "" },
      ],
    });
    expect(text).toBe("# AI 对话\n\n（AI 生成，仅供参考，不构成投资建议）\n\n**问：** 问一\n\n答一\n\n---\n\n**问：** 问二\n");
  });

  it("does not retry a deleted conversation, and retries others at most twice", () => {
    expect(conversationRetry(0, new ApiError("NOT_FOUND", "x", 404))).toBe(false);
    expect(conversationRetry(0, new ApiError("NETWORK", "x"))).toBe(true);
    expect(conversationRetry(2, new ApiError("NETWORK", "x"))).toBe(false);
  });
});

describe("sidebar geometry", () => {
  it("keeps the width within 320–640 and floats when the page would get less than 540 px", () => {
    expect([clampWidth(100), clampWidth(480), clampWidth(900)]).toEqual([320, 480, 640]);
    expect(floats(1000, 260, 400)).toBe(true);
    expect(floats(1400, 260, 400)).toBe(false);
  });
});

describe("last stock report records", () => {
  afterEach(() => {
    for (const k of listStored("stock.ai.lastReport.")) removeStored(k);
  });

  it("keeps the 50 newest: the 51st record deletes the one generated first", () => {
    for (let i = 0; i < RECORD_LIMIT; i++) {
      writeStored(`stock.ai.lastReport.S${i}`, 1, { conversationId: `c${i}`, mode: "standard", generatedAt: `2026-01-01T00:00:${String(i + 10).padStart(2, "0")}Z` });
    }
    writeStored("stock.ai.lastReport.S3", 1, { conversationId: "c3", mode: "standard", generatedAt: "2025-12-31T00:00:00Z" });
    saveLastReport("NEW", { conversationId: "cn", mode: "debate", generatedAt: "2026-02-01T00:00:00Z" });
    expect(listStored("stock.ai.lastReport.")).toHaveLength(RECORD_LIMIT);
    expect(readLastReport("S3")).toBeNull();
    expect(readLastReport("NEW")).toMatchObject({ conversationId: "cn", mode: "debate" });
  });
});

describe("AI settings helpers", () => {
  it("writes one field of one channel and leaves the other entries as stored", () => {
    const stored = { local: { base_url: "http://127.0.0.1:11434/v1", model: "" }, deepseek: { model: "deepseek-chat" } };
    expect(withChannelField(stored, "local", "model", "qwen")).toEqual({
      local: { base_url: "http://127.0.0.1:11434/v1", model: "qwen" },
      deepseek: { model: "deepseek-chat" },
    });
  });

  it("counts months in China time: 16:30 UTC on the last day of a month is already the next month there", () => {
    const months = usageMonths(new Date("2026-01-31T16:30:00Z"));
    expect(months).toHaveLength(12);
    expect(months.slice(0, 3)).toEqual(["2026-02", "2026-01", "2025-12"]);
    expect(months[11]).toBe("2025-03");
  });

  it("colours the budget bar by the share used", () => {
    expect([budgetTone(0.5), budgetTone(0.9), budgetTone(1)]).toEqual(["bg-brand", "bg-warn", "bg-danger"]);
  });
});
