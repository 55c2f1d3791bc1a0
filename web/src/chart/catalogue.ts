// The indicator catalogue, asked once and kept. In a module of its own so the
// pages that only need the list (the strategy editor) do not load the chart.

import { useQuery } from "@tanstack/react-query";
import { call } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { toCatalogue, type Catalogue } from "./spec";

export function useIndicatorCatalogue() {
  return useQuery({
    queryKey: queryKeys.chart.indicators(),
    queryFn: async ({ signal }): Promise<Catalogue> =>
      toCatalogue((await call((api) => api.GET("/api/v1/chart/indicators", { signal }))).data),
    staleTime: Infinity,
  });
}
