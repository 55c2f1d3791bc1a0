// 策略表现: the simulated performance of every preset screen and frozen
// strategy version as a comparison table, and for the chosen row its equity
// curve against the benchmark, six metrics and its recent rebalances.

import { useState } from "react";
import { DASH, fmtNumber, label } from "@/format";
import { cn } from "@/lib/utils";
import { useNavStore } from "@/stores/nav";
import { usePersisted } from "@/stores/storage";
import { LineChart } from "@/widgets/charts";
import { DataTable, type Column } from "@/widgets/DataTable";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, QueryView, SectionCard } from "@/widgets/status";
import { ChangeText } from "@/widgets/values";
import { Button } from "@/widgets/ui/button";
import { Tip } from "@/widgets/ui/popover";
import { useTokens } from "@/stores/theme";
import { usePerformance, usePerformanceDetail } from "./api";
import { perfOrder, rebalanceText, updatedText, versionIdOf } from "./logic";
import type { PerfDetail, PerfRow } from "./records";

const pctCol = (id: keyof PerfRow & string, header: string): Column<PerfRow> => ({
  id,
  header,
  width: 80,
  align: "right",
  value: (r) => r[id],
  cell: (r) => <ChangeText value={r[id] as number | null} />,
});

const muted2 = (v: number | null | undefined) => (v === null || v === undefined ? DASH : `${fmtNumber(v, 2)}%`);

function Tiles({ metrics }: { metrics: Record<string, number | null> }) {
  const tile = (key: string, body: React.ReactNode) => (
    <div key={key} className="rounded-md border px-3 py-2">
      <div className="text-xs text-fg-muted">{label("perfMetric", key)}</div>
      <div className="num text-base">{body}</div>
    </div>
  );
  const frac = (v: number | null | undefined) => (v === null || v === undefined ? DASH : `${(v * 100).toFixed(1)}%`);
  return (
    <div className="grid grid-cols-6 gap-2" data-testid="perf-tiles">
      {tile("ann_ret_pct", <ChangeText value={metrics.ann_ret_pct} />)}
      {tile("max_dd_pct", <span className="text-fg-muted">{muted2(metrics.max_dd_pct)}</span>)}
      {tile("sharpe", fmtNumber(metrics.sharpe, 2))}
      {tile("win_days_ratio", frac(metrics.win_days_ratio))}
      {tile("avg_turnover_ratio", frac(metrics.avg_turnover_ratio))}
      {tile("excess_ret_pct", <ChangeText value={metrics.excess_ret_pct} />)}
    </div>
  );
}

function Detail({ d, name }: { d: PerfDetail; name: string }) {
  const t = useTokens();
  const bench = new Map(d.benchmark.map((p) => [p.date, p.value]));
  type Recent = PerfDetail["recent"][number];
  const recentCols: Column<Recent>[] = [
    { id: "date", header: "调仓日", width: 100, value: (r) => r.date },
    {
      id: "symbols",
      header: "股票",
      width: 320,
      sortable: false,
      cell: (r) => (
        <Tip text={r.symbols.length ? r.symbols.join("、") : undefined}>
          <span className="truncate">{rebalanceText(r.symbols)}</span>
        </Tip>
      ),
    },
    { id: "r5", header: "5日收益", width: 90, align: "right", value: (r) => r.ret_5d_pct, cell: (r) => <ChangeText value={r.ret_5d_pct} /> },
    { id: "r20", header: "20日收益", width: 90, align: "right", value: (r) => r.ret_20d_pct, cell: (r) => <ChangeText value={r.ret_20d_pct} /> },
  ];
  return (
    <div className="space-y-3">
      {d.equity.length > 1 ? (
        <div data-testid="perf-curve">
          <LineChart
            height={240}
            categories={d.equity.map((p) => p.date)}
            unit="nav"
            series={[
              { name, values: d.equity.map((p) => p.value), colour: t.brand },
              { name: "基准", values: d.equity.map((p) => bench.get(p.date) ?? null), colour: t.fgMuted, dashed: true },
            ]}
          />
        </div>
      ) : (
        <EmptyState title="净值数据不足" />
      )}
      <Tiles metrics={d.metrics} />
      <div>
        <div className="mb-1 text-xs font-medium">近期调仓</div>
        <DataTable columns={recentCols} rows={d.recent.slice(0, 10)} rowKey={(r) => r.date} />
      </div>
      <p className="text-xs text-fg-subtle">{d.method_note}</p>
    </div>
  );
}

export function PerformancePage() {
  const list = usePerformance();
  const [chosen, setChosen] = useState<string | null>(null);
  const [years, setYears] = usePersisted<number>("screener.perf.years", 3);
  const rows = perfOrder(list.data?.data ?? []);
  const row = rows.find((r) => r.id === chosen) ?? rows[0] ?? null;
  const detail = usePerformanceDetail(row?.id ?? null, years);

  const columns: Column<PerfRow>[] = [
    { id: "name", header: "名称", width: 140, value: (r) => r.name },
    { id: "kind", header: "类型", width: 80, value: (r) => r.kind, cell: (r) => label("perfKind", r.kind) },
    pctCol("ret_1m_pct", "近1月"),
    pctCol("ret_3m_pct", "近3月"),
    pctCol("ret_ytd_pct", "今年以来"),
    { id: "max_dd_pct", header: "最大回撤", width: 80, align: "right", value: (r) => r.max_dd_pct, cell: (r) => <span className="text-fg-muted">{muted2(r.max_dd_pct)}</span> },
    { id: "sharpe", header: "夏普比率", width: 80, align: "right", value: (r) => r.sharpe, cell: (r) => fmtNumber(r.sharpe, 2) },
    { id: "picks_today", header: "今日选股", width: 80, align: "right", value: (r) => r.picks_today, cell: (r) => (r.picks_today ?? DASH).toString() },
    { id: "updated_at", header: "更新时间", width: 130, value: (r) => r.updated_at, cell: (r) => updatedText(r.updated_at) },
    {
      id: "open",
      header: "",
      width: 110,
      sortable: false,
      cell: (r) =>
        r.kind === "frozen_strategy" ? (
          <Button
            variant="link"
            size="sm"
            className="h-6 px-0 text-xs"
            onClick={(e) => {
              e.stopPropagation();
              useNavStore.getState().navigate({ tab: "strategy", sub: "versions", params: { versionId: versionIdOf(r.id) } });
            }}
          >
            在策略页查看
          </Button>
        ) : null,
    },
  ];

  return (
    <div className="space-y-3">
      <SectionCard title="策略表现" meta={list.data?.meta}>
        {list.data?.meta.note && <p className="mb-2 text-xs text-fg-muted">{list.data.meta.note}</p>}
        <QueryView
          query={list}
          isEmpty={(a) => a.data.length === 0}
          empty={<EmptyState title="暂无数据" />}
          render={() => (
            <DataTable
              columns={columns}
              rows={rows}
              rowKey={(r) => r.id}
              onRowClick={(r) => setChosen(r.id)}
              rowClassName={(r) => cn("cursor-pointer", r.id === row?.id && "bg-brand/10")}
            />
          )}
        />
      </SectionCard>
      {row && (
        <SectionCard
          title={`选中：${row.name}`}
          meta={detail.data?.meta}
          actions={
            <Segmented
              size="xs"
              ariaLabel="年数"
              value={String(years)}
              options={[
                { value: "1", label: "1年" },
                { value: "3", label: "3年" },
                { value: "5", label: "5年" },
              ]}
              onChange={(y) => setYears(Number(y))}
            />
          }
        >
          <QueryView query={detail} render={(a) => <Detail d={a.data} name={row.name} />} />
        </SectionCard>
      )}
    </div>
  );
}
