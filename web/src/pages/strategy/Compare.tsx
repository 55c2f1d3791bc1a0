// The comparison sub-tab (多策略对比): up to six succeeded single runs of any
// strategies, their normalised equity lines and core metrics side by side.

import { useQuery } from "@tanstack/react-query";
import { apiRequest } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { fmtPct, label } from "@/format";
import { usePersisted } from "@/stores/storage";
import { LineChart } from "@/widgets/charts";
import { type Column, DataTable } from "@/widgets/DataTable";
import { EmptyState, QueryView, SectionCard } from "@/widgets/status";
import { Checkbox } from "@/widgets/ui/checkbox";
import { useStrategyList } from "./api";
import { useRunList } from "./results";
import { CORE_METRICS, fmtStamp, formatMetric, liveSelection, normaliseSeries, runLabels, toggleSelection } from "./resultsLogic";

interface Comparison {
  dates: string[];
  series: Array<{ run_id: string; label: string; equity: Array<number | null> }>;
  metrics: Array<Record<string, unknown> & { run_id: string; label: string }>;
}

export function RunComparison() {
  const runs = useRunList(null, "single");
  const strategies = useStrategyList();
  const [stored, setStored] = usePersisted<string[]>("strategy.compare", []);
  const ok = (runs.data ?? []).filter((r) => r.status === "succeeded");
  const selected = liveSelection(stored, ok.map((r) => r.id));
  const groups = new Map<string, typeof ok>();
  for (const r of ok) {
    const k = r.strategy_id === null ? "" : String(r.strategy_id);
    groups.set(k, [...(groups.get(k) ?? []), r]);
  }
  const nameOf = (k: string) =>
    k === "" ? "临时策略" : (strategies.data?.find((s) => String(s.id) === k)?.name ?? `策略 ${k}`);
  const byId = new Map(ok.map((r) => [r.id, r]));
  // Labelled here, not by the answer's label (the strategy name and the minute,
  // in UTC), so that runs of one strategy started close together stay apart.
  const labels = runLabels(
    selected.map((id) => {
      const r = byId.get(id);
      return { id, name: nameOf(r?.strategy_id == null ? "" : String(r.strategy_id)), created_at: r?.created_at ?? null };
    }),
  );
  const labelOf = (id: string, fallback: string) => labels.get(id) ?? fallback;
  const ids = selected.join(",");
  const cmp = useQuery({
    queryKey: queryKeys.strategy.compare(ids),
    queryFn: async ({ signal }) => (await apiRequest<Comparison>("GET", "/backtests/compare", { query: { run_ids: ids }, signal })).data,
    enabled: selected.length >= 2,
    staleTime: Infinity,
  });
  const cols: Column<Comparison["metrics"][number]>[] = [
    {
      id: "label",
      header: "回测",
      value: (r) => labelOf(r.run_id, r.label),
      cell: (r) => <span title={labelOf(r.run_id, r.label)}>{labelOf(r.run_id, r.label)}</span>,
      width: 300,
    },
    ...CORE_METRICS.map((k) => ({ id: k, header: label("btMetric", k), align: "right" as const, value: (r: Record<string, unknown>) => r[k], cell: (r: Record<string, unknown>) => formatMetric(k, r[k]) })),
  ];
  return (
    <div className="flex gap-3 p-3" data-testid="run-comparison">
      <div className="w-[300px] shrink-0">
        <SectionCard title="选择回测（最多 6 个）">
          <QueryView
            query={runs}
            isEmpty={() => ok.length === 0}
            empty={<EmptyState title="还没有成功的回测" />}
            render={() => (
              <div className="space-y-2 text-xs">
                {[...groups].map(([k, list]) => (
                  <div key={k}>
                    <div className="font-semibold">{nameOf(k)}</div>
                    {list.map((r) => {
                      const on = selected.includes(r.id);
                      return (
                        <label key={r.id} className="flex items-center gap-2 py-0.5">
                          <Checkbox
                            checked={on}
                            disabled={!on && selected.length >= 6}
                            onCheckedChange={() => setStored(toggleSelection(selected, r.id))}
                            aria-label={`对比 ${fmtStamp(r.created_at)}`}
                          />
                          <span className="num">{fmtStamp(r.created_at)}</span>
                          <span className="text-fg-muted">年化 {fmtPct(r.ann_ret_pct, 1)}</span>
                        </label>
                      );
                    })}
                  </div>
                ))}
              </div>
            )}
          />
        </SectionCard>
      </div>
      <div className="min-w-0 flex-1 space-y-3">
        {selected.length < 2 ? (
          <EmptyState title="至少选择两次回测" />
        ) : (
          <QueryView
            query={cmp}
            render={(c) => (
              <>
                <SectionCard title="归一化净值（起点 1）">
                  <div data-testid="compare-chart" data-lines={c.series.length}>
                    <LineChart
                      height={300}
                      categories={c.dates}
                      unit="nav"
                      series={c.series.map((s) => ({ name: labelOf(s.run_id, s.label), values: normaliseSeries(s.equity) }))}
                    />
                  </div>
                </SectionCard>
                <SectionCard title="核心指标">
                  <DataTable tableId="bt-compare" columns={cols} rows={c.metrics} rowKey={(r) => r.run_id} />
                </SectionCard>
              </>
            )}
          />
        )}
        <div className="text-xs text-fg-muted">不同回测的区间、股票池可能不同，对比前请确认设置一致。</div>
      </div>
    </div>
  );
}
