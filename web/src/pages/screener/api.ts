// The screener pages' queries and mutations. Each asks its route only once the
// backend's API description lists it; a view over a route the backend does not
// serve shows the not-built notice instead (see ServedView).

import { toast } from "sonner";
import { keepPreviousData, useQuery, type QueryKey } from "@tanstack/react-query";
import { useWriteMutation } from "@/lib/write";
import { apiGet, apiRequest, type Unwrapped } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { useRouteServed } from "@/api/routes";
import type { ScreenDoc } from "./editor/logic";
import type {
  CalendarEvent,
  CnHolderRow,
  CnHolderType,
  ConsensusRow,
  FieldDef,
  Guru,
  GuruHoldings,
  GuruSuggestion,
  HotList,
  PerfDetail,
  PerfRow,
  PresetDef,
  RrgData,
  ScreenResult,
  SectorFlowRow,
  SectorMember,
  SectorRow,
  SignalDef,
  SignalHits,
  StrategyBrief,
  StrategyHits,
} from "./records";

type Query = Record<string, string | number | null | undefined>;

/** The route as the API description writes it. */
export const route = (p: string) => `/api/v1${p}`;

interface Opts {
  enabled?: boolean;
  keepPrevious?: boolean;
  refetchMs?: number | false;
}

/** A GET of a screener route, asked only while the backend serves it (`template` names it as described). */
function useServedGet<T>(template: string, p: string, key: QueryKey, query: Query | undefined, staleSec: number, opts: Opts = {}) {
  const served = useRouteServed(route(template));
  return useQuery<Unwrapped<T>>({
    queryKey: key,
    queryFn: ({ signal }) => apiGet<T>(p, query, signal),
    enabled: served === true && opts.enabled !== false,
    staleTime: staleSec === Infinity ? Infinity : staleSec * 1000,
    placeholderData: opts.keepPrevious ? keepPreviousData : undefined,
    refetchInterval: opts.refetchMs ?? false,
  });
}

const enc = encodeURIComponent;

export const useFields = () => useServedGet<FieldDef[]>("/screener/fields", "/screener/fields", queryKeys.screener.fields(), undefined, Infinity);

export const useSignalDefs = () =>
  useServedGet<SignalDef[]>("/screener/signals/defs", "/screener/signals/defs", queryKeys.screener.signalDefs(), undefined, 3600);

export interface SignalQuery {
  date: string | null;
  ids: string;
  combine: string;
  universe: string;
}

export const useSignalHits = (q: SignalQuery) =>
  useServedGet<SignalHits>("/screener/signals", "/screener/signals", queryKeys.screener.signals(q), { ...q }, 300, {
    enabled: q.ids !== "",
    keepPrevious: true,
  });

export const usePresets = () => useServedGet<PresetDef[]>("/screener/presets", "/screener/presets", queryKeys.screener.presets(), undefined, Infinity);

export const usePresetResults = (id: string, date: string | null) =>
  useServedGet<ScreenResult>(
    "/screener/presets/{preset_id}/results",
    `/screener/presets/${enc(id)}/results`,
    queryKeys.screener.preset(id, { date }),
    { date },
    300,
    { keepPrevious: true },
  );

// Its own entry under the strategy list's key: the strategy page keeps the bare
// list of unarchived strategies there, this keeps the answer with its meta, and
// one read as the other broke the page. Changes to strategies refresh both.
export const useStrategies = () =>
  useServedGet<StrategyBrief[]>("/strategies", "/strategies", [...queryKeys.strategy.list(), "screener"], undefined, 30);

// Strategy hits follow the strategy workspace's freshness (ten minutes), so
// both pages share one cached answer.
export const useStrategyHits = (id: string) =>
  useServedGet<StrategyHits>(
    "/strategies/{strategy_id}/hits",
    `/strategies/${enc(id)}/hits`,
    [...queryKeys.strategy.detail(id), "hits"],
    undefined,
    600,
  );

export interface RunBody {
  dsl: ScreenDoc;
  universe: string;
  date: null;
  limit: number;
}

export const runScreen = (body: RunBody) => apiRequest<ScreenResult>("POST", "/screener/run", { body });

export const usePerformance = () =>
  useServedGet<PerfRow[]>("/screener/performance", "/screener/performance", queryKeys.screener.performance(), undefined, 600);

export const usePerformanceDetail = (id: string | null, years: number) =>
  useServedGet<PerfDetail>(
    "/screener/performance/{perf_id}",
    `/screener/performance/${enc(id ?? "")}`,
    queryKeys.screener.performanceOf(id, years),
    { years },
    600,
    { enabled: !!id, keepPrevious: true },
  );

export const useHot = (source: string, sort: string) =>
  useServedGet<HotList>("/screener/hot", "/screener/hot", queryKeys.screener.hot(source, sort), { source, sort, limit: 100 }, 300, {
    keepPrevious: true,
  });

export const useSectors = (taxonomy: string, period: string, open: boolean) =>
  useServedGet<SectorRow[]>("/screener/sectors", "/screener/sectors", queryKeys.screener.sectors(taxonomy, period), { taxonomy, period }, open ? 15 : 300, {
    keepPrevious: true,
    refetchMs: open ? 60_000 : false,
  });

export const useSectorMembers = (taxonomy: string, code: string | null) =>
  useServedGet<SectorMember[]>(
    "/screener/sectors/{taxonomy}/{code}/members",
    `/screener/sectors/${enc(taxonomy)}/${enc(code ?? "")}/members`,
    queryKeys.screener.sectorMembers(taxonomy, code),
    { sort: "change_pct" },
    60,
    { enabled: !!code },
  );

export const useSectorFlows = (taxonomy: string, period: string, open: boolean) =>
  useServedGet<SectorFlowRow[]>("/screener/sector-flows", "/screener/sector-flows", queryKeys.screener.sectorFlows(taxonomy, period), { taxonomy, period }, open ? 30 : 300, {
    keepPrevious: true,
    refetchMs: open ? 60_000 : false,
  });

export interface RrgQuery {
  taxonomy: string;
  benchmark: string;
  freq: string;
  tail: number;
}

export const useRrg = (q: RrgQuery) =>
  useServedGet<RrgData>("/screener/rrg", "/screener/rrg", queryKeys.screener.rrg(q), { ...q }, 1800, { keepPrevious: true });

export interface CalendarQuery {
  start: string;
  end: string;
  types: string;
  scope: string;
  market: string;
}

export const useCalendar = (q: CalendarQuery) =>
  useServedGet<CalendarEvent[]>("/calendar", "/calendar", queryKeys.screener.calendar(q), { ...q }, 600, {
    enabled: q.types !== "",
    keepPrevious: true,
  });

// ---- tracked investors ----

export const useGurus = (kind: string) => useServedGet<Guru[]>("/gurus", "/gurus", queryKeys.screener.gurusList({ kind }), { kind }, 300);

export const useGuruHoldings = (id: number | null, period: string | null) =>
  useServedGet<GuruHoldings>("/gurus/{guru_id}/holdings", `/gurus/${id ?? 0}/holdings`, queryKeys.screener.gurusHoldings(id, period), { period }, 600, {
    enabled: id !== null,
    keepPrevious: true,
  });

export const useGuruSuggestions = (enabled: boolean) =>
  useServedGet<GuruSuggestion[]>("/gurus/suggested", "/gurus/suggested", queryKeys.screener.gurusSuggested(), undefined, 300, { enabled });

export const useConsensus = (minGurus: number) =>
  useServedGet<ConsensusRow[]>("/gurus/consensus", "/gurus/consensus", queryKeys.screener.gurusConsensus(minGurus, null), { min_gurus: minGurus }, 600, {
    keepPrevious: true,
  });

export const useCnHolderTypes = (reportDate: string) =>
  useServedGet<CnHolderType[]>("/gurus/cn-holder-types", "/gurus/cn-holder-types", queryKeys.screener.gurusCnHolderTypes({ reportDate }), { report_date: reportDate }, 600);

export const useCnHolders = (q: { holder_type: string | null; q: string; report_date: string }) =>
  useServedGet<CnHolderRow[]>("/gurus/cn-holders", "/gurus/cn-holders", queryKeys.screener.gurusCnHolders(q), { ...q }, 600, { keepPrevious: true });

export const searchUs = async (q: string) => (await apiGet<Array<{ cik: string; name: string }>>("/gurus/search-us", { q })).data;
export const verifyCik = async (cik: string) => (await apiGet<{ cik: string; name: string }>("/gurus/verify-cik", { cik })).data;

const refreshGurus = () => invalidateKeys([["screener", "gurus"]]);

export const createGuru = async (body: { kind: string; name: string; key: string }) => {
  const g = (await apiRequest<Guru>("POST", "/gurus", { body })).data;
  await refreshGurus();
  return g;
};

export function useGuruMutation() {
  return useWriteMutation({
    mutationFn: (a: { kind: "patch"; id: number; enabled: boolean } | { kind: "delete"; id: number }) =>
      a.kind === "patch"
        ? apiRequest<Guru>("PATCH", `/gurus/${a.id}`, { body: { enabled: a.enabled, name: null } })
        : apiRequest<unknown>("DELETE", `/gurus/${a.id}`),
    onError: (e) => toast.error(e instanceof Error && e.message ? e.message : "操作失败"),
    onSettled: refreshGurus,
  });
}
