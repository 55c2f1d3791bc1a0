// Frozen versions (定版) with their paper-trading and push switches, and the
// selected version's paper account against the backtest's expectation.

import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiRequest } from "@/api/client";
import { isApiError } from "@/api/errors";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { changeClass, fmtCompact, fmtNumber, fmtPct, fmtPrice, fmtSigned, label } from "@/format";
import { cn } from "@/lib/utils";
import { useWrite } from "@/lib/write";
import { SymbolLink } from "@/widgets/symbol";
import { useNavStore } from "@/stores/nav";
import { openStrategy } from "@/stores/strategy";
import { LineChart } from "@/widgets/charts";
import { type Column, DataTable } from "@/widgets/DataTable";
import { EmptyState, QueryView, RiskNotice, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Switch } from "@/widgets/ui/checkbox";
import { fmtStamp, normaliseOrNull } from "./resultsLogic";

export interface Version {
  id: number;
  strategy_id: number;
  strategy_name: string;
  version: number;
  frozen_at: string;
  note: string | null;
  backtest_run_id: string | null;
  code_hash: string | null;
  paper_enabled: boolean;
  push_enabled: boolean;
  paper: { start_date: string; equity: number; ret_pct: number | null; expected_ret_pct: number | null; deviation_alert: boolean } | null;
}

interface Paper {
  start_date: string;
  cash: number;
  equity: number;
  positions: Array<{ symbol: string; name: string | null; qty: number; avg_cost: number | null; price: number | null; value: number | null; pnl_pct: number | null; entry_date: string | null }>;
  dates: string[];
  equity_series: Array<number | null>;
  expected_series: Array<number | null>;
  benchmark_series: Array<number | null>;
  deviation: { days: number; paper_ret_pct: number | null; expected_ret_pct: number | null; diff_pct: number | null; threshold_pct: number; alert: boolean };
}

interface PaperOrder {
  id: number;
  signal_date: string;
  exec_date: string | null;
  symbol: string;
  name: string | null;
  side: string;
  qty: number | null;
  price: number | null;
  status: string;
  reason: string | null;
}

function useVersions(strategyId: string | null) {
  return useQuery({
    queryKey: queryKeys.strategy.versions(strategyId ?? "all"),
    queryFn: async ({ signal }) =>
      (await apiRequest<Version[]>("GET", "/versions", { query: { strategy_id: strategyId ?? undefined }, signal })).data,
  });
}

/** A return: signed, two decimals, in the rise or fall colour, so that the card's lines add up to its difference. */
function Pct({ v }: { v: number | null | undefined }) {
  return <span className={cn("num", changeClass(v))}>{fmtPct(v)}</span>;
}

/** A difference of two returns in percentage points, two decimals like the returns it joins. */
function ppText(v: number | null | undefined): string {
  return typeof v === "number" && Number.isFinite(v) ? `${fmtSigned(v, 2)} 个百分点` : "—";
}

function VersionSwitch({ v, field }: { v: Version; field: "paper_enabled" | "push_enabled" }) {
  const [sending, setSending] = useState<boolean | null>(null);
  const name = field === "paper_enabled" ? "模拟盘" : "信号推送";
  const change = useWrite(async (on: boolean) => {
    setSending(on);
    try {
      await apiRequest<unknown>("PATCH", `/versions/${v.id}`, { body: { [field]: on } });
      if (field === "push_enabled" && on) toast.info("每天收盘后通过提醒渠道推送入场 / 离场信号（设置 → 提醒渠道）");
      invalidateKeys([["strategy", "versions"], queryKeys.alerts.all()]);
    } catch (e) {
      toast.error(e instanceof Error ? e.message : String(e));
    } finally {
      setSending(null);
    }
  });
  return (
    // A click on a switch never selects its row.
    <span onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
      <Switch size="sm" aria-label={`${name} v${v.version}`} checked={sending ?? v[field]} disabled={sending !== null} onCheckedChange={(on) => void change(on)} />
    </span>
  );
}

function PaperPanel({ versionId }: { versionId: number }) {
  const paper = useQuery({
    queryKey: queryKeys.strategy.paper(versionId),
    queryFn: async ({ signal }) => (await apiRequest<Paper>("GET", `/versions/${versionId}/paper`, { signal })).data,
    staleTime: 300_000,
    retry: false,
  });
  const orders = useQuery({
    queryKey: queryKeys.strategy.orders(versionId, 30),
    queryFn: async ({ signal }) => (await apiRequest<PaperOrder[]>("GET", `/versions/${versionId}/orders`, { query: { days: 30 }, signal })).data,
    staleTime: 300_000,
  });
  if (isApiError(paper.error) && paper.error.code === "DATA_NOT_READY")
    return <div className="py-6 text-center text-[13px] text-fg-muted" data-testid="paper-not-ready">模拟盘将在定版后的下一个交易日收盘后开始运行</div>;
  const posCols: Column<Paper["positions"][number]>[] = [
    { id: "s", header: "股票", value: (r) => r.symbol, cell: (r) => <SymbolLink symbol={r.symbol} name={r.name} /> },
    { id: "q", header: "股数", align: "right", value: (r) => r.qty, cell: (r) => fmtNumber(r.qty, 0) },
    { id: "c", header: "成本", align: "right", value: (r) => r.avg_cost, cell: (r) => fmtPrice(r.avg_cost, 3) },
    { id: "p", header: "现价", align: "right", value: (r) => r.price, cell: (r) => fmtPrice(r.price) },
    { id: "v", header: "市值", align: "right", value: (r) => r.value, cell: (r) => fmtCompact(r.value) },
    { id: "g", header: "盈亏%", align: "right", value: (r) => r.pnl_pct, cell: (r) => <Pct v={r.pnl_pct} /> },
    { id: "d", header: "入场日期", value: (r) => r.entry_date },
  ];
  const orderCols: Column<PaperOrder>[] = [
    { id: "sd", header: "信号日", value: (r) => r.signal_date },
    { id: "ed", header: "成交日", value: (r) => r.exec_date, cell: (r) => r.exec_date ?? "—" },
    { id: "s", header: "股票", value: (r) => r.symbol, cell: (r) => <SymbolLink symbol={r.symbol} name={r.name} /> },
    { id: "side", header: "方向", value: (r) => r.side, cell: (r) => label("signalSide", r.side) },
    { id: "q", header: "股数", align: "right", value: (r) => r.qty, cell: (r) => (r.qty === null ? "—" : fmtNumber(r.qty, 0)) },
    { id: "p", header: "价格", align: "right", value: (r) => r.price, cell: (r) => fmtPrice(r.price) },
    { id: "st", header: "状态", value: (r) => r.status, cell: (r) => label("paperStatus", r.status) },
    { id: "r", header: "理由", cell: (r) => <span className="text-xs text-fg-muted">{r.reason}</span> },
  ];
  return (
    <QueryView
      query={paper}
      render={(p) => {
        const d = p.deviation;
        return (
          <div className="space-y-3" data-testid="paper-panel">
            <div className="flex gap-3">
              <div className="min-w-0 flex-1">
                <LineChart
                  height={240}
                  categories={p.dates}
                  unit="nav"
                  series={[
                    { name: "模拟盘", values: normaliseOrNull(p.equity_series) },
                    { name: "回测预期", values: normaliseOrNull(p.expected_series), dashed: true },
                    { name: "基准", values: normaliseOrNull(p.benchmark_series) },
                  ]}
                />
              </div>
              <div className={cn("w-[260px] shrink-0 space-y-1 rounded border p-2 text-xs", d.alert && "border-warn")} data-testid="deviation-card">
                <div className="font-semibold">偏差</div>
                <div>运行 {d.days} 天</div>
                <div>模拟收益 <Pct v={d.paper_ret_pct} /></div>
                <div>预期收益 <Pct v={d.expected_ret_pct} /></div>
                <div>
                  相差 <span className="num">{ppText(d.diff_pct)}</span> · 阈值 {d.threshold_pct.toFixed(1)}
                </div>
                {d.alert && (
                  <div className="text-warn">
                    偏差超过阈值，可能的原因：
                    <ul className="list-disc pl-4">
                      <li>数据被修订（复权因子更新、日线补数据）</li>
                      <li>补算时某天的数据缺失</li>
                      <li>程序有 bug</li>
                    </ul>
                  </div>
                )}
              </div>
            </div>
            <div className="text-xs text-fg-muted">
              起始 {p.start_date} · 现金 {fmtCompact(p.cash)} · 总资产 {fmtCompact(p.equity)}
            </div>
            <div className="text-xs font-semibold">当前持仓</div>
            <DataTable tableId="paper-positions" columns={posCols} rows={p.positions} rowKey={(r) => r.symbol} empty={<EmptyState title="当前没有持仓" />} />
            <div className="text-xs font-semibold">信号记录（近 30 天）</div>
            <DataTable
              tableId="paper-orders"
              columns={orderCols}
              rows={orders.data ?? []}
              loading={orders.isPending}
              rowKey={(r) => String(r.id)}
              empty={<EmptyState title="近 30 天没有信号" />}
            />
          </div>
        );
      }}
    />
  );
}

function Selected({ v }: { v: Version }) {
  const navigate = useNavStore((s) => s.navigate);
  return (
    <SectionCard title={`选中：${v.strategy_name} v${v.version}`}>
      <div className="mb-2 flex items-center gap-2 text-xs text-fg-muted">
        定版时间 {fmtStamp(v.frozen_at)}
        {v.code_hash && ` · 代码指纹 ${v.code_hash.slice(0, 12)}`}
        {v.backtest_run_id && (
          <Button
            variant="outline"
            size="xs"
            onClick={() =>
              void openStrategy(String(v.strategy_id), v.strategy_name, "results").then((ok) => {
                if (ok)
                  navigate(
                    { tab: "strategy", sub: `s:${v.strategy_id}`, params: { view: "results", runId: v.backtest_run_id ?? "" } },
                    { replace: true },
                  );
              })
            }
          >
            定版时的回测
          </Button>
        )}
      </div>
      {v.note && <div className="mb-2 text-xs">备注：{v.note}</div>}
      <PaperPanel versionId={v.id} />
    </SectionCard>
  );
}

/** Versions of one strategy, or of every strategy when `strategyId` is null. */
export function VersionList({ strategyId }: { strategyId: string | null }) {
  const q = useVersions(strategyId);
  const routeVersion = useNavStore((s) => s.route.params?.versionId ?? null);
  const [chosen, setChosen] = useState<number | null>(routeVersion ? Number(routeVersion) : null);
  // A deep link arriving while the list is open selects its version too.
  useEffect(() => {
    if (routeVersion) setChosen(Number(routeVersion));
  }, [routeVersion]);
  const cols: Column<Version>[] = [
    { id: "s", header: "策略", width: 160, value: (r) => r.strategy_name },
    { id: "v", header: "版本", width: 50, value: (r) => r.version, cell: (r) => `v${r.version}` },
    { id: "t", header: "定版时间", width: 130, value: (r) => r.frozen_at, cell: (r) => fmtStamp(r.frozen_at) },
    { id: "n", header: "备注", width: 200, value: (r) => r.note ?? "" },
    { id: "paper", header: "模拟盘", width: 70, sortable: false, cell: (r) => <VersionSwitch v={r} field="paper_enabled" /> },
    { id: "push", header: "信号推送", width: 70, sortable: false, cell: (r) => <VersionSwitch v={r} field="push_enabled" /> },
    { id: "ret", header: "模拟收益", width: 90, align: "right", value: (r) => r.paper?.ret_pct, cell: (r) => <Pct v={r.paper?.ret_pct} /> },
    { id: "exp", header: "预期收益", width: 90, align: "right", value: (r) => r.paper?.expected_ret_pct, cell: (r) => <Pct v={r.paper?.expected_ret_pct} /> },
    {
      id: "dev",
      header: "偏差",
      width: 120,
      align: "right",
      sortable: false,
      cell: (r) => {
        const p = r.paper;
        if (!p || p.ret_pct === null || p.expected_ret_pct === null) return "—";
        return <span className={cn("num", p.deviation_alert && "text-warn")}>{ppText(p.ret_pct - p.expected_ret_pct)}</span>;
      },
    },
  ];
  const selected = q.data?.find((v) => v.id === chosen) ?? null;
  return (
    <div className="space-y-3" data-testid="version-list">
      <RiskNotice kind="backtest" />
      <QueryView
        query={q}
        isEmpty={(d) => d.length === 0}
        empty={<EmptyState title="还没有定版" description="在回测结果里点“定版…”，把策略和这次回测的设置存成一个版本" />}
        render={(rows) => (
          <DataTable
            tableId="versions"
            columns={cols}
            rows={rows}
            rowKey={(r) => String(r.id)}
            onRowClick={(r) => setChosen(r.id)}
            rowClassName={(r) => (r.id === chosen ? "bg-brand/10" : undefined)}
          />
        )}
      />
      <div className="text-xs text-fg-muted">模拟盘只是按规则模拟成交，不是真实交易；本应用不会下单。</div>
      {selected && <Selected v={selected} />}
    </div>
  );
}
