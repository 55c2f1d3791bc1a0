// Chart bars: the bars route's answer turned into the component's bars, the
// decision how a changed indicator list reaches the loaded bars, and the
// cached query for pages that only need the numbers.

import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { call, type Unwrapped } from "@/api/client";
import { queryKeys } from "@/api/keys";
import type { components } from "@/lib/api-types";
import { entriesOf } from "./spec";

export type BarsData = components["schemas"]["BarsData"];
export type Period = components["schemas"]["Period"];
export type Adjust = components["schemas"]["Adjust"];

export const INIT_LIMIT = 500;
export const PAGE_LIMIT = 1000;
/** Above this many loaded bars a new indicator reloads instead of fetching its values. */
export const INCREMENTAL_MAX = 2000;

/** One bar as the chart component holds it, with its indicator values by output key. */
export interface ChartBar {
  timestamp: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume?: number;
  turnover?: number;
  turnoverPct?: number | null;
  ind: Record<string, number | null>;
  [key: string]: unknown;
}

export interface BarsParams {
  symbol: string;
  period: string;
  adjust: string;
  ind?: string;
  limit?: number;
  end?: number;
}

/** The route's bars, each with its values from the aligned `ind` lists. */
export function toChartBars(data: Pick<BarsData, "bars" | "ind">): ChartBar[] {
  const keys = Object.keys(data.ind ?? {});
  const columns = keys.map((k) => data.ind[k] ?? []);
  // A first load makes thousands of these at once, in code not yet compiled:
  // plain indexed loops keep that short.
  return data.bars.map((b, i) => {
    const ind: Record<string, number | null> = {};
    for (let k = 0; k < keys.length; k++) ind[keys[k]] = columns[k][i] ?? null;
    const bar: ChartBar = {
      timestamp: b.timestamp,
      open: b.open,
      high: b.high,
      low: b.low,
      close: b.close,
      turnoverPct: b.turnover_pct ?? null,
      ind,
    };
    if (b.volume !== null && b.volume !== undefined) bar.volume = b.volume;
    if (b.turnover !== null && b.turnover !== undefined) bar.turnover = b.turnover;
    return bar;
  });
}

export async function fetchBars(p: BarsParams, signal?: AbortSignal): Promise<Unwrapped<BarsData>> {
  return call((api) =>
    api.GET("/api/v1/chart/bars", {
      params: {
        query: {
          symbol: p.symbol,
          period: p.period as Period,
          adjust: p.adjust as Adjust,
          ind: p.ind ? p.ind : undefined,
          limit: p.limit,
          end: p.end,
        },
      },
      signal,
    }),
  );
}

/** The same bars request as a cached query (the stock pages' small charts). */
export function useBars(params: BarsParams | null) {
  return useQuery({
    queryKey: queryKeys.chart.bars(params ?? {}),
    queryFn: ({ signal }) => fetchBars(params as BarsParams, signal),
    enabled: !!params?.symbol,
    staleTime: 300_000,
    placeholderData: keepPreviousData,
  });
}

export type SyncPlan =
  | { kind: "none" }
  | { kind: "drop" }
  | { kind: "reload" }
  | { kind: "fetch"; ind: string; limit: number; end: number };

/**
 * What a change of the wanted indicators needs: nothing, only forgetting the
 * removed ones, the new ones' values for the loaded bars (up to 2000 of them:
 * `limit` the loaded count, `end` one past the last, since `end` is
 * exclusive), or a reload from scratch.
 */
export function planSync(loadedSpec: string, spec: string, bars: ReadonlyArray<{ timestamp: number }>): SyncPlan {
  if (spec === loadedSpec) return { kind: "none" };
  const loaded = entriesOf(loadedSpec);
  const added = [...entriesOf(spec)].filter((e) => !loaded.has(e));
  if (added.length === 0) return { kind: "drop" };
  if (bars.length === 0 || bars.length > INCREMENTAL_MAX) return { kind: "reload" };
  added.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return { kind: "fetch", ind: added.join(";"), limit: bars.length, end: bars[bars.length - 1].timestamp + 1 };
}

/** Copies each returned output into the loaded bar of the same timestamp (null where the answer has none). */
export function mergeIndicatorValues(bars: ChartBar[], answer: Pick<BarsData, "bars" | "ind">): void {
  const index = new Map<number, number>();
  answer.bars.forEach((b, i) => index.set(b.timestamp, i));
  for (const [key, values] of Object.entries(answer.ind ?? {})) {
    for (const bar of bars) {
      const i = index.get(bar.timestamp);
      bar.ind[key] = i === undefined ? null : (values[i] ?? null);
    }
  }
}
