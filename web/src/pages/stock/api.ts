// The stock page's queries. Each asks its route only once the backend's API
// description lists it; a route the backend does not serve shows the
// not-built notice (see Served) and is never requested.

import { keepPreviousData, useInfiniteQuery, useQuery, type QueryKey } from "@tanstack/react-query";
import { apiGet, type Unwrapped } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { useRouteServed } from "@/api/routes";
import type {
  ChipFrame,
  Chips,
  Flows,
  Fundamentals,
  Holders,
  LhbRecord,
  LhbSeat,
  MarginDay,
  UsOwnership,
  IndicatorStates,
  Peers,
  SouthboundRow,
  StockNewsPage,
  StockOverview,
  StockSummary,
  ValuationHistory,
  VolumeProfile,
} from "./records";
import type { HeatPoints } from "./logic";

type Query = Record<string, string | number | null | undefined>;

/** The route's path as the API description writes it. */
export const stockRoute = (rest: string) => `/api/v1/stock/{symbol}/${rest}`;

function stockGet<T>(symbol: string, rest: string, query?: Query, signal?: AbortSignal): Promise<Unwrapped<T>> {
  return apiGet<T>(`/stock/${encodeURIComponent(symbol)}/${rest}`, query, signal);
}

function useStock<T>(
  rest: string,
  key: QueryKey,
  symbol: string,
  query: Query | undefined,
  staleSec: number,
  opts: { enabled?: boolean; keepPrevious?: boolean } = {},
) {
  const served = useRouteServed(stockRoute(rest.replace(/^lhb\/[^/]+\/seats$/, "lhb/{day}/seats")));
  return useQuery({
    queryKey: key,
    queryFn: ({ signal }) => stockGet<T>(symbol, rest, query, signal),
    enabled: !!symbol && served === true && opts.enabled !== false,
    staleTime: staleSec * 1000,
    placeholderData: opts.keepPrevious ? keepPreviousData : undefined,
  });
}

export const useOverview = (symbol: string) =>
  useStock<StockOverview>("overview", queryKeys.stock.overview(symbol), symbol, undefined, 60);

export const useSummary = (symbol: string) => useStock<StockSummary>("summary", queryKeys.stock.summary(symbol), symbol, undefined, 300);

export const useValuationHistory = (symbol: string, metric: string, years: number, enabled: boolean) =>
  useStock<ValuationHistory>("valuation-history", queryKeys.stock.valuationHistory(symbol, { metric, years }), symbol, { metric, years }, 1800, {
    enabled,
    keepPrevious: true,
  });

export const useIndicatorStates = (symbol: string, period: string) =>
  useStock<IndicatorStates>("indicator-states", queryKeys.stock.indicatorStates(symbol, period), symbol, { period }, 300);

export const useChips = (symbol: string, lookback: number, enabled: boolean) =>
  useStock<Chips>("chips", queryKeys.stock.chips(symbol, { lookback }), symbol, { lookback }, 600, { enabled });

export const useChipFrames = (symbol: string, enabled: boolean) =>
  useStock<ChipFrame[]>("chips/frames", queryKeys.stock.chipFrames(symbol), symbol, { days: 60, step: 5 }, 600, { enabled });

export const useVolumeProfile = (symbol: string, days: number, anchor: string | null) =>
  useStock<VolumeProfile>("volume-profile", queryKeys.stock.volumeProfile(symbol, days, anchor), symbol, { days, anchor }, 600, {
    keepPrevious: true,
  });

export const useFlows = (symbol: string) => useStock<Flows>("flows", queryKeys.stock.flows(symbol, { days: 60 }), symbol, { days: 60 }, 300);

export const useLhb = (symbol: string) => useStock<LhbRecord[]>("lhb", queryKeys.stock.lhb(symbol, { days: 365 }), symbol, { days: 365 }, 1800);

export const useLhbSeats = (symbol: string, day: string | null) =>
  useStock<LhbSeat[]>(`lhb/${day ?? ""}/seats`, queryKeys.stock.lhbSeats(symbol, { day }), symbol, undefined, Infinity, { enabled: !!day });

export const useMargin = (symbol: string) => useStock<MarginDay[]>("margin", queryKeys.stock.margin(symbol, { days: 120 }), symbol, { days: 120 }, 1800);

export const useHolders = (symbol: string) => useStock<Holders>("holders", queryKeys.stock.holders(symbol), symbol, undefined, 3600);

export const useUsOwnership = (symbol: string) =>
  useStock<UsOwnership>("us-ownership", queryKeys.stock.usOwnership(symbol, {}), symbol, undefined, 3600);

export const useSouthbound = (symbol: string) =>
  useStock<SouthboundRow[]>("southbound", ["stock", symbol, "southbound", { days: 250 }], symbol, { days: 250 }, 1800);

export const useFundamentals = (symbol: string, mode: string) =>
  useStock<Fundamentals>("fundamentals", queryKeys.stock.fundamentals(symbol, { mode }), symbol, { mode }, 3600, { keepPrevious: true });

export const usePeers = (symbol: string, enabled: boolean) =>
  useStock<Peers>("peers", queryKeys.stock.peers(symbol), symbol, { limit: 20 }, 1800, { enabled });

export const useHeat = (symbol: string) =>
  useStock<HeatPoints>("heat", queryKeys.stock.heat(symbol, { days: 90 }), symbol, { days: 90 }, 1800);

/** The stock's news, paged by cursor: the next page asks with `before` = the last answer's `next_cursor`. */
export function useStockNews(symbol: string, kinds: string) {
  const served = useRouteServed(stockRoute("news"));
  return useInfiniteQuery({
    queryKey: queryKeys.stock.news(symbol, { kinds }),
    queryFn: ({ pageParam, signal }) =>
      stockGet<StockNewsPage>(symbol, "news", { kinds, limit: 30, before: pageParam ?? undefined }, signal),
    initialPageParam: null as string | number | null,
    getNextPageParam: (last) => last.data.next_cursor ?? undefined,
    enabled: !!symbol && served === true,
    staleTime: 120_000,
  });
}
