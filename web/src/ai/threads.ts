// The AI threads, one per place an answer is shown (the sidebar, a stock's
// report panel, a card), keyed by a run key. Each key runs at most one answer
// at a time; a second start while one runs joins the running one.
//
// Text pieces arrive far faster than the screen redraws, so they are written
// into the store at most once per animation frame per key; every other event
// is written at once (after the waiting text). When a run ends, the stored
// conversation is fetched again and takes the place of the live answer.

import { useCallback } from "react";
import { create } from "zustand";
import { isAbortError, isApiError } from "@/api/errors";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { installTestHook } from "@/lib/testHooks";
import { readStored, writeStored } from "@/stores/storage";
import { emptyTurn, postEventStream, type RunError, type Turn, type TurnListener } from "./sse";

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

export const SIDEBAR_KEY = "sidebar";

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

// The browser benchmark counts the store's writes per frame through this handle.
if (__QX_TEST_HOOKS__) installTestHook("aiThreads", useAiThreadStore);

export function getThread(key: string): AiThread {
  return useAiThreadStore.getState().threads[key] ?? blankThread(key);
}

type Streamer = (path: string, body: unknown, onTurn: TurnListener, signal: AbortSignal) => Promise<Turn>;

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

function errorOf(e: unknown): RunError {
  if (isApiError(e)) return { code: e.code, message: e.message, detail: e.detail };
  return { code: "NETWORK", message: "无法连接数据服务" };
}

/** Runs `f` at the next animation frame (16 ms where there are no frames); answers a cancel. */
function nextFrame(f: () => void): () => void {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(f);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(f, 16);
  return () => clearTimeout(id);
}

/** After a run: the stored conversation is fetched again, and every view of AI cost and history refreshed. */
async function refreshAfterRun(conversationId: string | null): Promise<void> {
  if (conversationId) await invalidateKeys([queryKeys.ai.conversation(conversationId)]).catch(() => undefined);
  void invalidateKeys([queryKeys.ai.conversations(), queryKeys.ai.config(), ["ai", "usage"], queryKeys.system.status()]);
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

  let waiting: Turn | null = null;
  let cancelFrame: (() => void) | null = null;
  const write = (t: Turn) =>
    store.patch(key, (th) => ({
      run: th.run ? { ...th.run, ...t, runStatus: th.run.runStatus } : th.run,
      conversationId: t.conversationId ?? th.conversationId,
      result: t.result ?? th.result,
    }));
  const flush = () => {
    cancelFrame?.();
    cancelFrame = null;
    if (waiting) write(waiting);
    waiting = null;
  };
  const onTurn: TurnListener = (t, event) => {
    waiting = t;
    if (event !== "delta") flush();
    else if (!cancelFrame) cancelFrame = nextFrame(flush);
  };

  const end = (status: RunStatus, error: RunError | null) => {
    flush();
    store.patch(key, (th) => {
      if (!th.run) return {};
      const finished: Run = { ...th.run, runStatus: status, error: error ?? th.run.error, status: null };
      // A failed run leaves the thread on the conversation it had before.
      return { run: finished, conversationId: status === "error" ? th.run.prevConversationId : th.conversationId };
    });
  };
  const promise = (async () => {
    try {
      const t = await stream(path, body(conversationId), onTurn, controller.signal);
      if (t.error) end("error", t.error);
      else end("done", null);
    } catch (e) {
      if (controller.signal.aborted || isAbortError(e)) end("aborted", null);
      else end("error", errorOf(e));
    }
    try {
      await refreshAfterRun(getThread(key).conversationId);
    } finally {
      // The run becomes `last` only now, so the live text stays until the stored answer has been asked for.
      store.patch(key, (th) => ({ run: null, last: th.run ?? th.last }));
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

/** Points the thread at a stored conversation (its run, if any, is left alone). */
export function setConversation(key: string, id: string | null): void {
  useAiThreadStore.getState().patch(key, () => ({ conversationId: id }));
}

/** Hands out the thread's result once; later calls answer null until a new result arrives. */
export function consumeResult(key: string): { kind: string; data: unknown } | null {
  const th = getThread(key);
  if (!th.result || th.resultConsumed) return null;
  useAiThreadStore.getState().patch(key, () => ({ resultConsumed: true }));
  return th.result;
}

export interface ThreadHandle extends AiThread {
  running: boolean;
  start: (task: string, params: unknown) => Promise<void>;
  send: (message: string, context: Record<string, unknown>) => Promise<void>;
  abort: () => Promise<void>;
  reset: () => Promise<void>;
  setConversation: (id: string | null) => void;
  consumeResult: () => { kind: string; data: unknown } | null;
}

/** One thread and its actions, for the component that shows it. */
export function useThread(key: string): ThreadHandle {
  const thread = useAiThreadStore((s) => s.threads[key]) ?? getThread(key);
  const start = useCallback((task: string, params: unknown) => startTask(key, task, params), [key]);
  const send = useCallback((message: string, context: Record<string, unknown>) => sendChat(key, message, context), [key]);
  const abort = useCallback(() => abortRun(key), [key]);
  const reset = useCallback(() => resetThread(key), [key]);
  const setConv = useCallback((id: string | null) => setConversation(key, id), [key]);
  const consume = useCallback(() => consumeResult(key), [key]);
  return {
    ...thread,
    running: thread.run?.runStatus === "running",
    start,
    send,
    abort,
    reset,
    setConversation: setConv,
    consumeResult: consume,
  };
}
