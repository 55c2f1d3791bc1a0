// Queries that many pages share: system status, market phase, search,
// security records, job progress, the composite rating and the international
// commodities.

import { keepPreviousData, queryOptions, useQuery } from "@tanstack/react-query";
import { useWriteMutation } from "@/lib/write";
import { useJobStore } from "@/stores/live";
import { apiGet, call } from "./client";
import { queryKeys } from "./keys";
import { realtime, useRealtimeConnected } from "./live";
import { invalidateKeys } from "./queryClient";
import { useRouteServed } from "./routes";
import type { GlobalCommodity, Job, SearchHit, Security, SystemStatus } from "./records";

export function useSystemStatus() {
  return useQuery({
    queryKey: queryKeys.system.status(),
    queryFn: async ({ signal }): Promise<SystemStatus> => (await call((api) => api.GET("/api/v1/system/status", { signal }))).data,
    staleTime: 10_000,
    refetchInterval: 30_000,
  });
}

export function useMarketPhase(market: "cn" | "hk" | "us" | "cf"): string | null {
  const { data } = useSystemStatus();
  const phase = data?.phases?.[market];
  return typeof phase === "string" ? phase : null;
}

export function useSearch(text: string, limit = 20) {
  const q = text.trim();
  return useQuery({
    queryKey: queryKeys.system.search(q, limit),
    queryFn: async ({ signal }) => (await apiGet<SearchHit[]>("/search", { q, limit }, signal)).data,
    enabled: q !== "",
    staleTime: 60_000,
    placeholderData: keepPreviousData,
  });
}

/** A security's record, also for fetching it ahead of the chart page's first open. */
export function securityQuery(symbol: string | null | undefined) {
  return queryOptions({
    queryKey: queryKeys.system.security(symbol ?? ""),
    queryFn: async ({ signal }) =>
      (await apiGet<Security>(`/securities/${encodeURIComponent(symbol ?? "")}`, undefined, signal)).data,
    enabled: !!symbol,
    staleTime: 600_000,
  });
}

export function useSecurity(symbol: string | null | undefined) {
  return useQuery(securityQuery(symbol));
}

/** One-off confirmation of a symbol that search marked unverified. */
export async function verifySecurity(symbol: string): Promise<Security> {
  return (await apiGet<Security>(`/securities/${encodeURIComponent(symbol)}`)).data;
}

const ACTIVE = new Set(["queued", "running"]);

export function useJob(id: string | null | undefined) {
  const connected = useRealtimeConnected();
  const pushed = useJobStore((s) => (id ? s.byId[id] : undefined));
  const query = useQuery({
    queryKey: queryKeys.system.job(id ?? ""),
    queryFn: async ({ signal }) => {
      const job: Job = (await call((api) => api.GET("/api/v1/jobs/{job_id}", { params: { path: { job_id: id ?? "" } }, signal })))
        .data;
      // While the socket is up, a pushed record may be newer than this answer;
      // while it is down, the answer is the newest there is.
      const cur = useJobStore.getState().byId[job.id];
      if (!cur || !realtime.getConnected()) useJobStore.getState().upsert(job);
      return job;
    },
    enabled: !!id,
    staleTime: 0,
    // Job messages keep the record current while the socket is up; without it
    // a job that may still move is polled.
    refetchInterval: (q) => {
      if (connected) return false;
      const status = (useJobStore.getState().byId[id ?? ""] ?? q.state.data)?.status;
      return !status || ACTIVE.has(status) ? 2000 : false;
    },
  });
  return { ...query, data: pushed ?? query.data };
}

export function useJobs(status = "", limit = 50) {
  return useQuery({
    queryKey: [...queryKeys.system.jobs(status), limit],
    queryFn: async ({ signal }): Promise<Job[]> =>
      (await call((api) => api.GET("/api/v1/jobs", { params: { query: { status: status || undefined, limit } }, signal }))).data,
    refetchInterval: (q) => (q.state.data?.some((j) => ACTIVE.has(j.status)) ? 3000 : 30_000),
  });
}

export function useCancelJob() {
  return useWriteMutation({
    mutationFn: (id: string) => call((api) => api.POST("/api/v1/jobs/{job_id}/cancel", { params: { path: { job_id: id } } })),
    onSettled: () => invalidateKeys([["system", "jobs"]]),
  });
}

/** A symbol's composite indicator rating for a period (the chart's rating chip), fresh for 5 min. */
export function useRating(symbol: string, period: string) {
  return useQuery({
    queryKey: queryKeys.chart.rating(symbol, period),
    queryFn: async ({ signal }) => call((api) => api.GET("/api/v1/analysis/rating", { params: { query: { symbol, period: period as "1d" } }, signal })),
    enabled: !!symbol,
    staleTime: 300_000,
  });
}

/** International commodities (GET /futures/global): fresh for 60 s and asked again every minute. */
export function useGlobalCommodities() {
  return useQuery({
    queryKey: queryKeys.futures.global(),
    queryFn: ({ signal }) => apiGet<GlobalCommodity[]>("/futures/global", undefined, signal),
    enabled: useRouteServed("/api/v1/futures/global") === true,
    staleTime: 60_000,
    refetchInterval: 60_000,
  });
}
