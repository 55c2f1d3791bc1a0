// The strategy tab's calls and cache entries. Mutations whose answer is a
// strategy put it straight into its detail entry, so an editor never shows
// the state from before its own save.

import { useQuery } from "@tanstack/react-query";
import { useWriteMutation } from "@/lib/write";
import { toast } from "sonner";
import { apiRequest } from "@/api/client";
import { isApiError } from "@/api/errors";
import { queryKeys } from "@/api/keys";
import { invalidateKeys, queryClient } from "@/api/queryClient";
import type { BacktestSettings, RunBrief, Strategy, StrategySummary, ValidationResult } from "./logic";

export interface StrategyTemplate {
  id: string;
  name: string;
  mode: "blocks" | "code";
  description: string;
  definition: unknown;
  code: string | null;
}

export interface BacktestRun extends RunBrief {
  job_id: string | null;
}

const RUN_ACTIVE = new Set(["queued", "running"]);

export function useStrategyList() {
  return useQuery({
    queryKey: queryKeys.strategy.list(),
    queryFn: async ({ signal }) => (await apiRequest<StrategySummary[]>("GET", "/strategies", { query: { archived: false }, signal })).data,
    staleTime: 30_000,
  });
}

export function useTemplates(enabled: boolean) {
  return useQuery({
    queryKey: queryKeys.strategy.templates(),
    queryFn: async ({ signal }) => (await apiRequest<StrategyTemplate[]>("GET", "/strategies/templates", { signal })).data,
    staleTime: Infinity,
    enabled,
  });
}

export function useStrategy(id: string) {
  return useQuery({
    queryKey: queryKeys.strategy.detail(id),
    queryFn: async ({ signal }) => (await apiRequest<Strategy>("GET", `/strategies/${encodeURIComponent(id)}`, { signal })).data,
    staleTime: 60_000,
    retry: (n, e) => !(isApiError(e) && e.code === "NOT_FOUND") && n < 2,
  });
}

/** One run, polled every 5 s while it may still move. */
export function useRun(runId: string | null | undefined, poll = false) {
  return useQuery({
    queryKey: queryKeys.strategy.backtest(runId ?? ""),
    queryFn: async ({ signal }) => (await apiRequest<BacktestRun>("GET", `/backtests/${encodeURIComponent(runId ?? "")}`, { signal })).data,
    enabled: !!runId,
    staleTime: 10_000,
    refetchInterval: (q) => (poll && (!q.state.data || RUN_ACTIVE.has(q.state.data.status)) ? 5000 : false),
  });
}

function isStrategy(v: unknown): v is Strategy {
  return !!v && typeof v === "object" && "id" in v && "mode" in v;
}

function storeStrategy(v: unknown) {
  if (isStrategy(v)) queryClient.setQueryData(queryKeys.strategy.detail(String(v.id)), v);
  invalidateKeys([queryKeys.strategy.list()]);
}

const toastError = (e: unknown) => toast.error(e instanceof Error ? e.message : String(e));

export interface StrategyBody {
  name?: string;
  mode?: "blocks" | "code";
  definition?: unknown;
  code?: string | null;
  settings?: BacktestSettings | null;
}

export async function createStrategy(body: StrategyBody): Promise<Strategy> {
  try {
    const s = (await apiRequest<Strategy>("POST", "/strategies", { body })).data;
    storeStrategy(s);
    return s;
  } catch (e) {
    toastError(e);
    throw e;
  }
}

/** Failures go to the caller, which knows what to do with validation issues. */
export async function patchStrategy(id: string, body: StrategyBody): Promise<Strategy> {
  const s = (await apiRequest<Strategy>("PATCH", `/strategies/${encodeURIComponent(id)}`, { body })).data;
  storeStrategy(s);
  return s;
}

export async function duplicateStrategy(id: string): Promise<Strategy> {
  try {
    const s = (await apiRequest<Strategy>("POST", `/strategies/${encodeURIComponent(id)}/duplicate`)).data;
    storeStrategy(s);
    return s;
  } catch (e) {
    toastError(e);
    throw e;
  }
}

export function useArchiveStrategy() {
  return useWriteMutation({
    mutationFn: async (id: string) => (await apiRequest<unknown>("DELETE", `/strategies/${encodeURIComponent(id)}`)).data,
    onSuccess: storeStrategy,
    onError: toastError,
  });
}

export async function startBacktest(strategyId: string, settings: BacktestSettings): Promise<{ job_id: string; run_id: string }> {
  const r = (await apiRequest<{ job_id: string; run_id: string }>("POST", "/backtests", { body: { strategy_id: Number(strategyId), settings } })).data;
  invalidateKeys([["strategy", "backtests", "list"], queryKeys.strategy.list()]);
  return r;
}

export async function validateStrategy(
  body: { mode: "blocks" | "code"; definition?: unknown; code?: string; rebalance?: string; market?: string },
  signal?: AbortSignal,
): Promise<ValidationResult> {
  return (await apiRequest<ValidationResult>("POST", "/strategies/validate", { body, signal })).data;
}
