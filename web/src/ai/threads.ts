// The AI threads, one per place an answer is shown (the sidebar, a stock's
// report panel, a card), keyed by a run key. Each key runs at most one answer
// at a time; a second start while one runs joins the running one.

import { create } from "zustand";
import { isAbortError, isApiError } from "@/api/errors";
import { readStored, writeStored } from "@/stores/storage";
import { emptyTurn, postEventStream, type Turn } from "./sse";

export type RunStatus = "running" | "done" | "error" | "aborted";

export interface Run extends Turn {
  kind: "chat" | "task";
  task: string;
  params: unknown;
  message: string;
  runStatus: RunStatus;
  prevConversationId: string | null;
}

export interface AiThread {
  conversationId: string | null;
  run: Run | null;
  last: Run | null;
  result: { kind: string; data: unknown } | null;
  resultConsumed: boolean;
}

interface ThreadState {
  threads: Record<string, AiThread>;
  patch: (key: string, f: (t: AiThread) => Partial<AiThread>) => void;
}

const SIDEBAR_KEY = "sidebar";

function blankThread(key: string): AiThread {
  const stored = key === SIDEBAR_KEY ? readStored<string | null>("ai.sidebarConversation", 1, null) : null;
  return { conversationId: stored, run: null, last: null, result: null, resultConsumed: false };
}

export const useAiThreadStore = create<ThreadState>()((set) => ({
  threads: {},
  patch: (key, f) =>
    set((s) => {
      const cur = s.threads[key] ?? blankThread(key);
      const next = { ...cur, ...f(cur) };
      if (key === SIDEBAR_KEY && next.conversationId !== cur.conversationId) {
        writeStored("ai.sidebarConversation", 1, next.conversationId);
      }
      return { threads: { ...s.threads, [key]: next } };
    }),
}));

export function getThread(key: string): AiThread {
  return useAiThreadStore.getState().threads[key] ?? blankThread(key);
}

type Streamer = (path: string, body: unknown, onTurn: (t: Turn) => void, signal: AbortSignal) => Promise<Turn>;

const active = new Map<string, { promise: Promise<void>; controller: AbortController }>();

export function isRunning(key: string): boolean {
  return active.has(key);
}

/** Cancels the key's run; resolves once the run has ended. */
export function abortRun(key: string): Promise<void> {
  const a = active.get(key);
  if (!a) return Promise.resolve();
  a.controller.abort();
  return a.promise;
}

function errorOf(e: unknown): { code: string; message: string } {
  if (isApiError(e)) return { code: e.code, message: e.message };
  return { code: "NETWORK", message: "无法连接数据服务" };
}

/** Starts a run on the key unless one is already running there. */
export function startRun(
  key: string,
  kind: "chat" | "task",
  task: string,
  params: unknown,
  message: string,
  path: string,
  body: (conversationId: string | null) => unknown,
  stream: Streamer = postEventStream,
): Promise<void> {
  const running = active.get(key);
  if (running) return running.promise;
  const store = useAiThreadStore.getState();
  const before = getThread(key);
  // A task always opens a new conversation; a chat continues the thread's.
  const conversationId = kind === "task" ? null : before.conversationId;
  const run: Run = { ...emptyTurn(), kind, task, params, message, runStatus: "running", prevConversationId: before.conversationId };
  store.patch(key, () => ({ conversationId, run, last: null, result: null, resultConsumed: false }));
  const controller = new AbortController();
  const onTurn = (t: Turn) =>
    store.patch(key, (th) => ({
      run: th.run ? { ...th.run, ...t, runStatus: th.run.runStatus } : th.run,
      conversationId: t.conversationId ?? th.conversationId,
      result: t.result ?? th.result,
    }));
  const end = (status: RunStatus, error: { code: string; message: string } | null) =>
    store.patch(key, (th) => {
      if (!th.run) return {};
      const finished: Run = { ...th.run, runStatus: status, error: error ?? th.run.error, status: null };
      // A failed run leaves the thread on the conversation it had before.
      return {
        run: null,
        last: finished,
        conversationId: status === "error" ? th.run.prevConversationId : th.conversationId,
      };
    });
  const promise = (async () => {
    try {
      const t = await stream(path, body(conversationId), onTurn, controller.signal);
      if (t.error) end("error", t.error);
      else end("done", null);
    } catch (e) {
      if (controller.signal.aborted || isAbortError(e)) end("aborted", null);
      else end("error", errorOf(e));
    } finally {
      active.delete(key);
    }
  })();
  active.set(key, { promise, controller });
  return promise;
}

export function startTask(key: string, task: string, params: unknown): Promise<void> {
  return startRun(key, "task", task, params, "", `/ai/tasks/${encodeURIComponent(task)}`, () => ({ params }));
}

export function sendChat(key: string, message: string, context: Record<string, unknown>): Promise<void> {
  return startRun(key, "chat", "chat", null, message, "/ai/chat", (conversation_id) => ({ conversation_id, message, context }));
}

/** Aborts the key's run, then empties its thread. */
export async function resetThread(key: string): Promise<void> {
  await abortRun(key);
  useAiThreadStore.getState().patch(key, () => ({ conversationId: null, run: null, last: null, result: null, resultConsumed: false }));
}
