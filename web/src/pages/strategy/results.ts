// Data of the backtest result views. Run files never change once a run has
// succeeded, so their entries are asked only for a succeeded run and kept for
// ever; a running run is polled until it turns into its result.

import { type InfiniteData, useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiRequest } from "@/api/client";
import { isApiError } from "@/api/errors";
import { queryKeys } from "@/api/keys";
import { invalidateKeys, queryClient } from "@/api/queryClient";

export interface Run {
  id: string;
  strategy_id: number | null;
  version_id: number | null;
  kind: string;
  status: string;
  settings: Record<string, unknown> | null;
  metrics: Record<string, unknown> | null;
  warnings: string[];
  job_id: string | null;
  created_at: string;
  finished_at: string | null;
}

export interface RunListItem {
  id: string;
  strategy_id: number | null;
  kind: string;
  status: string;
  created_at: string;
  ann_ret_pct: number | null;
}

export interface Series {
  dates: string[];
  equity: Array<number | null>;
  benchmark: Array<number | null>;
  drawdown_pct: Array<number | null>;
  exposure_pct: Array<number | null>;
}

export interface MonthRet {
  year: number;
  month: number;
  ret_pct: number | null;
}

export interface Trade {
  id: number | string;
  symbol: string;
  name: string | null;
  entry_date: string;
  entry_price: number | null;
  exit_date: string | null;
  exit_price: number | null;
  qty: number | null;
  pnl: number | null;
  ret_pct: number | null;
  holding_days: number | null;
  fees: number | null;
  entry_reason: string | null;
  exit_reason: string | null;
}

export interface TradeMark {
  timestamp: number;
  side: "entry" | "exit";
  price: number;
  qty: number | null;
  reason: string | null;
}

export interface HoldingRow {
  symbol: string;
  name: string | null;
  qty: number;
  price: number | null;
  value: number | null;
  weight_pct: number | null;
}

const ACTIVE = new Set(["queued", "running"]);
export const isActive = (status: string | undefined) => !!status && ACTIVE.has(status);
const enc = encodeURIComponent;

export function useRunList(strategyId: string | null, kind: string) {
  const params = { strategy_id: strategyId === null ? undefined : Number(strategyId), kind, limit: 50 };
  return useQuery({
    queryKey: queryKeys.strategy.backtestList(params),
    queryFn: async ({ signal }) => (await apiRequest<RunListItem[]>("GET", "/backtests", { query: params, signal })).data,
    staleTime: 10_000,
  });
}

/** The shown run, polled every 5 s while it may still move. */
export function useShownRun(runId: string | null) {
  return useQuery({
    queryKey: queryKeys.strategy.backtest(runId ?? ""),
    queryFn: async ({ signal }) => (await apiRequest<Run>("GET", `/backtests/${enc(runId ?? "")}`, { signal })).data,
    enabled: !!runId,
    refetchInterval: (q) => (!q.state.data || isActive(q.state.data.status) ? 5000 : false),
  });
}

function fileQuery<T>(key: readonly unknown[], path: string, ready: boolean, query?: Record<string, string | undefined>) {
  return {
    queryKey: key,
    // A finished job invalidates everything under the backtest keys; a file
    // already held is the answer for ever, so that invalidation asks nothing.
    queryFn: async ({ signal }: { signal: AbortSignal }) =>
      queryClient.getQueryData<T>(key) ?? (await apiRequest<T>("GET", path, { query, signal })).data,
    enabled: ready,
    staleTime: Infinity,
    gcTime: Infinity,
    // The job's invalidation of the backtest keys must not ask unchanging files again.
    refetchOnMount: false,
  };
}

export function useSeries(runId: string, ready: boolean) {
  return useQuery(fileQuery<Series>(queryKeys.strategy.backtestSeries(runId), `/backtests/${enc(runId)}/series`, ready));
}

export function useMonthly(runId: string, ready: boolean) {
  return useQuery(fileQuery<MonthRet[]>(queryKeys.strategy.backtestMonthly(runId), `/backtests/${enc(runId)}/monthly`, ready));
}

export function useHoldings(runId: string, date: string | null, ready: boolean) {
  const params = { date: date ?? undefined };
  return useQuery(
    fileQuery<HoldingRow[]>(queryKeys.strategy.backtestHoldings(runId, params), `/backtests/${enc(runId)}/holdings`, ready, params),
  );
}

export function useTrades(runId: string, symbol: string | null, ready: boolean) {
  type Page = { items: Trade[]; next_cursor: string | null };
  const key = [...queryKeys.strategy.backtestTrades(runId, 0), symbol ?? ""];
  return useInfiniteQuery({
    queryKey: key,
    queryFn: async ({ pageParam, signal }): Promise<Page> => {
      const held = queryClient.getQueryData<InfiniteData<Page, number | null>>(key);
      const at = held ? held.pageParams.indexOf(pageParam) : -1;
      if (held && at >= 0) return held.pages[at];
      return (
        await apiRequest<Page>("GET", `/backtests/${enc(runId)}/trades`, {
          query: { symbol: symbol ?? undefined, limit: 100, before: pageParam ?? undefined },
          signal,
        })
      ).data;
    },
    initialPageParam: null as number | null,
    getNextPageParam: (last) => (last.next_cursor ? Number(last.next_cursor) : undefined),
    enabled: ready,
    staleTime: Infinity,
    gcTime: Infinity,
    refetchOnMount: false,
  });
}

export async function fetchMarks(runId: string, symbol: string): Promise<TradeMark[]> {
  return (await apiRequest<TradeMark[]>("GET", `/backtests/${enc(runId)}/marks`, { query: { symbol } })).data;
}

export async function deleteRun(runId: string): Promise<boolean> {
  try {
    await apiRequest<unknown>("DELETE", `/backtests/${enc(runId)}`);
    invalidateKeys([["strategy", "backtests", "list"], queryKeys.strategy.list()]);
    return true;
  } catch (e) {
    if (isApiError(e) && e.code === "CONFLICT") toast.error("这次回测已经被定版引用，不能删除");
    else toast.error(e instanceof Error ? e.message : String(e));
    return false;
  }
}

export async function freezeRun(strategyId: number, runId: string, note: string | null): Promise<{ id: number; version: number }> {
  const v = (await apiRequest<{ id: number; version: number }>("POST", `/strategies/${strategyId}/freeze`, { body: { run_id: runId, note } }))
    .data;
  invalidateKeys([["strategy", "versions"], queryKeys.strategy.list()]);
  return v;
}
