import { afterEach, describe, expect, it } from "vitest";
import { ApiError } from "@/api/errors";
import { removeStored } from "@/stores/storage";
import { applyFrame, emptyTurn, type Turn } from "./sse";
import { abortRun, getThread, isRunning, startRun, useAiThreadStore } from "./threads";

afterEach(() => {
  useAiThreadStore.setState({ threads: {} });
  removeStored("ai.sidebarConversation");
});

// A stream that plays the given events, then (when `hang`) waits for the abort.
function fakeStream(events: [string, unknown][], opts: { hang?: boolean; fail?: unknown } = {}) {
  const calls: unknown[] = [];
  const fn = async (_path: string, body: unknown, onTurn: (t: Turn, event: string) => void, signal: AbortSignal): Promise<Turn> => {
    calls.push(body);
    let t = emptyTurn();
    for (const [event, d] of events) {
      t = applyFrame(t, { event, data: JSON.stringify(d) });
      onTurn(t, event);
    }
    if (opts.fail) throw opts.fail;
    if (opts.hang) {
      await new Promise<void>((_, reject) => signal.addEventListener("abort", () => reject(new DOMException("x", "AbortError"))));
    }
    return t;
  };
  return { fn, calls };
}

const frame = () => new Promise<void>((r) => setTimeout(r, 40));

const chat = (key: string, s: ReturnType<typeof fakeStream>) =>
  startRun(key, "chat", "chat", null, "你好", "/ai/chat", (conversation_id) => ({ conversation_id }), s.fn);

describe("thread runs", () => {
  it("a finished chat keeps its conversation and sends it with the next message", async () => {
    const s = fakeStream([
      ["meta", { conversation_id: "c1", model: "m" }],
      ["delta", { text: "答" }],
      ["result", { kind: "k", data: 1 }],
      ["done", { conversation_id: "c1" }],
    ]);
    await chat("sidebar", s);
    const th = getThread("sidebar");
    expect(th).toMatchObject({ conversationId: "c1", run: null, result: { kind: "k", data: 1 } });
    expect(th.last).toMatchObject({ runStatus: "done", text: "答" });
    await chat("sidebar", s);
    expect(s.calls).toEqual([{ conversation_id: null }, { conversation_id: "c1" }]);
  });

  it.each([
    { name: "error event", events: [["meta", { conversation_id: "new" }], ["error", { code: "AI_KEY", message: "m" }]], fail: undefined, code: "AI_KEY" },
    { name: "route error", events: [], fail: new ApiError("BUDGET", "m", 402), code: "BUDGET" },
    { name: "network failure", events: [], fail: new TypeError("fetch failed"), code: "NETWORK" },
  ] as { name: string; events: [string, unknown][]; fail: unknown; code: string }[])(
    "$name ends the run as an error and restores the previous conversation",
    async ({ events, fail, code }) => {
      useAiThreadStore.getState().patch("k", () => ({ conversationId: "old" }));
      await chat("k", fakeStream(events, { fail }));
      const th = getThread("k");
      expect(th.last?.runStatus).toBe("error");
      expect(th.last?.error?.code).toBe(code);
      expect(th.conversationId).toBe("old");
    },
  );

  it("runs one answer per key: a second start joins the first; abort ends it as aborted", async () => {
    const s = fakeStream([["delta", { text: "半" }]], { hang: true });
    const p1 = chat("k", s);
    const p2 = chat("k", s);
    expect(p2).toBe(p1);
    expect(isRunning("k")).toBe(true);
    // Text waits for the next frame.
    expect(getThread("k").run?.text).toBe("");
    await frame();
    expect(getThread("k").run?.text).toBe("半");
    await abortRun("k");
    expect(isRunning("k")).toBe(false);
    expect(s.calls).toHaveLength(1);
    expect(getThread("k").last).toMatchObject({ runStatus: "aborted", text: "半" });
  });

  it("a task starts a new conversation and the sidebar's conversation is remembered", async () => {
    useAiThreadStore.getState().patch("sidebar", () => ({ conversationId: "old" }));
    const s = fakeStream([["meta", { conversation_id: "t1" }], ["done", { conversation_id: "t1" }]]);
    await startRun("sidebar", "task", "stock_report", { symbol: "600519" }, "", "/ai/tasks/stock_report", () => ({}), s.fn);
    expect(getThread("sidebar").conversationId).toBe("t1");
    useAiThreadStore.setState({ threads: {} });
    expect(getThread("sidebar").conversationId).toBe("t1");
  });
});
