// The chart page's queries and mutations: layouts and one-click analyses.

import { useQuery } from "@tanstack/react-query";
import { useWriteMutation } from "@/lib/write";
import { toast } from "sonner";
import { call } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import type { components } from "@/lib/api-types";
import type { LayoutBody } from "@/stores/chart";

export type AnalysisResult = components["schemas"]["AnalysisResult"];
export type AnalysisType = components["schemas"]["AnalysisType"];

export type ChartLayout = components["schemas"]["ChartLayout"];

export function useLayouts() {
  return useQuery({
    queryKey: queryKeys.chart.layouts(),
    queryFn: async ({ signal }) => (await call((api) => api.GET("/api/v1/chart/layouts", { signal }))).data,
    staleTime: Infinity,
  });
}

type LayoutChange =
  | { op: "create"; name: string; layout: LayoutBody; is_default?: boolean }
  | { op: "update"; id: number; name?: string; layout?: LayoutBody; is_default?: boolean }
  | { op: "delete"; id: number };

export async function changeLayout(c: LayoutChange): Promise<ChartLayout | null> {
  if (c.op === "create") {
    const body = { name: c.name, layout: c.layout, is_default: c.is_default ?? false };
    return (await call((api) => api.POST("/api/v1/chart/layouts", { body }))).data;
  }
  if (c.op === "update") {
    const { id, op: _op, ...body } = c;
    void _op;
    return (await call((api) => api.PUT("/api/v1/chart/layouts/{layout_id}", { params: { path: { layout_id: id } }, body }))).data;
  }
  await call((api) => api.DELETE("/api/v1/chart/layouts/{layout_id}", { params: { path: { layout_id: c.id } } }));
  return null;
}

export function useLayoutMutation() {
  return useWriteMutation({
    mutationFn: changeLayout,
    onSuccess: () => invalidateKeys([queryKeys.chart.layouts()]),
    onError: (e) => toast.error(e instanceof Error ? e.message : String(e)),
  });
}

export const ANALYSIS_LEVELS: ReadonlyArray<[string, AnalysisType[]]> = [
  ["beginner", ["ma", "sr", "channel", "boll", "candle"]],
  ["intermediate", ["fib", "vpvr", "divergence", "seq13", "oversold"]],
  ["advanced", ["pattern", "chan"]],
];

export function useAnalysis(type: AnalysisType, symbol: string, period: string, adjust: string, enabled: boolean) {
  return useQuery({
    queryKey: queryKeys.chart.analysis({ type, symbol, period, adjust }),
    queryFn: async ({ signal }) =>
      (
        await call((api) =>
          api.GET("/api/v1/analysis/{type}", {
            params: { path: { type }, query: { symbol, period: period as "1d", adjust: adjust as "qfq" } },
            signal,
          }),
        )
      ).data,
    enabled,
    staleTime: 300_000,
    retry: false,
  });
}
