// The fundamentals sub-tab: statements by report period or single quarter
// (charts and a table), dividends, and (not for Hong Kong) the industry peers.

import type { ReactNode } from "react";
import { DASH, changeClass, fmtCompact, fmtMoney, fmtNumber, fmtPct, label } from "@/format";
import { usePersisted } from "@/stores/storage";
import { ComboChart } from "@/widgets/charts";
import { DataTable, type Column } from "@/widgets/DataTable";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, InfoTip, SectionCard } from "@/widgets/status";
import { useFundamentals, usePeers } from "./api";
import { StockQueryView } from "./common";
import { SymbolLink } from "@/widgets/symbol";
import { useTokens } from "@/stores/theme";
import { peText, periodLabel } from "./logic";
import type { FinPeriod, Fundamentals, PeerRow } from "./records";

const MODES = [
  { value: "report", label: "按报告期" },
  { value: "quarter", label: "按单季" },
] as const;

const UNIT: Record<string, string> = { CNY: "人民币", USD: "美元", HKD: "港元" };


function Charts({ d }: { d: Fundamentals }) {
  const t = useTokens();
  const ps = [...d.periods].sort((a, b) => a.period.localeCompare(b.period));
  const cats = ps.map((p) => p.period.slice(0, 10));
  const col = (f: (p: FinPeriod) => number | null | undefined) => ps.map((p) => f(p) ?? null);
  const chart = (title: string, node: ReactNode) => (
    <div>
      <div className="text-xs text-fg-muted">{title}</div>
      {node}
    </div>
  );
  return (
    <div className="grid grid-cols-2 gap-3">
      {chart(
        "营业收入",
        <ComboChart
          height={170}
          categories={cats}
          axes={[{ unit: "big" }, { unit: "pct" }]}
          series={[
            { name: "营业收入", kind: "bar", values: col((p) => p.revenue) },
            { name: "同比", kind: "line", values: col((p) => p.revenue_yoy_pct), axis: 1 },
          ]}
        />,
      )}
      {chart(
        "净利润",
        <ComboChart
          height={170}
          categories={cats}
          axes={[{ unit: "big" }, { unit: "pct" }]}
          series={[
            { name: "净利润", kind: "bar", values: col((p) => p.net_profit) },
            { name: "扣非", kind: "bar", values: col((p) => p.deducted_net_profit), colour: t.ind[2] },
            { name: "同比", kind: "line", values: col((p) => p.net_profit_yoy_pct), axis: 1 },
          ]}
        />,
      )}
      {chart(
        "盈利能力",
        <ComboChart
          height={170}
          categories={cats}
          axes={[{ unit: "pct" }]}
          series={[
            { name: "ROE", kind: "line", values: col((p) => p.roe_pct) },
            { name: "毛利率", kind: "line", values: col((p) => p.gross_margin_pct) },
            { name: "净利率", kind: "line", values: col((p) => p.net_margin_pct) },
          ]}
        />,
      )}
      {chart(
        "每股指标",
        <ComboChart
          height={170}
          categories={cats}
          axes={[{ unit: "number" }]}
          series={[
            { name: "每股收益", kind: "bar", values: col((p) => p.eps) },
            { name: "每股净资产", kind: "line", values: col((p) => p.bvps) },
            { name: "每股经营现金流", kind: "line", values: col((p) => p.ocfps) },
          ]}
        />,
      )}
      {chart(
        "资产负债率",
        <ComboChart height={170} categories={cats} axes={[{ unit: "pct" }]} series={[{ name: "资产负债率", kind: "line", values: col((p) => p.debt_ratio_pct) }]} />,
      )}
    </div>
  );
}

type RowFmt = "money" | "signed" | "pct" | "num3";
const ROWS: Array<[string, keyof FinPeriod, RowFmt]> = [
  ["营业收入", "revenue", "money"],
  ["营收同比", "revenue_yoy_pct", "signed"],
  ["净利润", "net_profit", "money"],
  ["净利润同比", "net_profit_yoy_pct", "signed"],
  ["扣非净利润", "deducted_net_profit", "money"],
  ["毛利率", "gross_margin_pct", "pct"],
  ["净利率", "net_margin_pct", "pct"],
  ["ROE", "roe_pct", "pct"],
  ["资产负债率", "debt_ratio_pct", "pct"],
  ["每股收益", "eps", "num3"],
  ["每股净资产", "bvps", "num3"],
  ["每股经营现金流", "ocfps", "num3"],
];

function cell(v: unknown, f: RowFmt, currency: string | null | undefined): ReactNode {
  const n = typeof v === "number" ? v : null;
  switch (f) {
    case "money":
      return fmtMoney(n, currency);
    case "signed":
      return <span className={changeClass(n)}>{fmtPct(n)}</span>;
    case "pct":
      return fmtPct(n, 2, false);
    default:
      return fmtNumber(n, 3);
  }
}

function FinTable({ d, market }: { d: Fundamentals; market: string | null | undefined }) {
  const ps = [...d.periods].sort((a, b) => b.period.localeCompare(a.period));
  return (
    <div className="overflow-x-auto">
      <table className="w-full text-xs" data-testid="fin-table">
        <thead className="text-left text-fg-muted">
          <tr>
            <th className="font-normal">
              <span className="inline-flex items-center gap-1">
                指标
                {d.mode === "quarter" && <InfoTip text="单季值由累计值相减得到；ROE、资产负债率沿用报告期数值。" />}
              </span>
            </th>
            {ps.map((p) => (
              <th key={p.period} className="whitespace-nowrap font-normal">
                {periodLabel(p.period, market, d.mode)}
              </th>
            ))}
          </tr>
        </thead>
        <tbody className="num">
          {ROWS.map(([name, key, f]) => (
            <tr key={key}>
              <td className="whitespace-nowrap">{name}</td>
              {ps.map((p) => (
                <td key={p.period}>{cell(p[key], f, d.currency)}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function FinPanel({ symbol, market }: { symbol: string; market: string | null | undefined }) {
  const [mode, setMode] = usePersisted<string>("stock.fin.mode", "report");
  const q = useFundamentals(symbol, mode);
  return (
    <SectionCard title="基本面" meta={q.data?.meta} actions={<Segmented ariaLabel="口径" size="xs" value={mode} options={MODES} onChange={setMode} />}>
      <StockQueryView
        route="fundamentals"
        query={q}
        isEmpty={(d) => d.periods.length === 0}
        render={(d) => (
          <div className="space-y-3 text-xs">
            <div className="text-fg-muted">单位：{d.currency ? (UNIT[d.currency] ?? d.currency) : DASH}</div>
            <Charts d={d} />
            <FinTable d={d} market={market} />
            <div className="text-[13px] font-semibold">分红记录</div>
            {d.dividends.length === 0 ? (
              <div className="text-fg-muted">暂无分红记录</div>
            ) : (
              <table className="w-full">
                <thead className="text-left text-fg-muted">
                  <tr>
                    <th className="font-normal">年度</th>
                    <th className="font-normal">方案</th>
                    <th className="font-normal">除权除息日</th>
                    <th className="font-normal">每股派息</th>
                    <th className="font-normal">股息率</th>
                  </tr>
                </thead>
                <tbody>
                  {d.dividends.map((v, i) => (
                    <tr key={i}>
                      <td>{v.year}</td>
                      <td>{v.plan || DASH}</td>
                      <td>{v.ex_date || DASH}</td>
                      <td className="num">{fmtNumber(v.cash_per_share, 3)}</td>
                      <td className="num">{fmtPct(v.dividend_yield_pct, 2, false)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
        )}
      />
    </SectionCard>
  );
}

const signed = (v: number | null | undefined) => <span className={changeClass(v)}>{fmtPct(v)}</span>;

const PEER_COLUMNS: Column<PeerRow>[] = [
  { id: "name", header: "名称", width: 120, value: (r) => r.name, cell: (r) => <SymbolLink symbol={r.symbol} name={r.name} /> },
  { id: "total_mv", header: "总市值", value: (r) => r.total_mv, cell: (r) => fmtCompact(r.total_mv) },
  { id: "pe_ttm", header: "市盈率TTM", value: (r) => r.pe_ttm, cell: (r) => peText(r.pe_ttm) },
  { id: "pb", header: "市净率", value: (r) => r.pb, cell: (r) => fmtNumber(r.pb) },
  { id: "roe", header: "ROE", value: (r) => r.roe_pct, cell: (r) => fmtPct(r.roe_pct, 2, false) },
  { id: "rev", header: "营收同比", value: (r) => r.revenue_yoy_pct, cell: (r) => signed(r.revenue_yoy_pct) },
  { id: "np", header: "净利润同比", value: (r) => r.net_profit_yoy_pct, cell: (r) => signed(r.net_profit_yoy_pct) },
  { id: "gm", header: "毛利率", value: (r) => r.gross_margin_pct, cell: (r) => fmtPct(r.gross_margin_pct, 2, false) },
  { id: "ytd", header: "年初至今", value: (r) => r.chg_ytd_pct, cell: (r) => signed(r.chg_ytd_pct) },
];

function PeersPanel({ symbol }: { symbol: string }) {
  const q = usePeers(symbol, true);
  const d = q.data?.data;
  const title = d?.group_name ? `同行对比  ${d.group_name}（${label("taxonomy", d.taxonomy)}）` : "同行对比";
  return (
    <SectionCard title={title} meta={q.data?.meta}>
      <StockQueryView
        route="peers"
        query={q}
        isEmpty={(p) => p.rows.length === 0}
        empty={<EmptyState title="暂无同行数据" />}
        render={(p) => {
          const m = p.median;
          return (
            <div className="space-y-2 text-xs">
              <DataTable
                columns={PEER_COLUMNS}
                rows={p.rows}
                rowKey={(r) => r.symbol}
                maxHeight={480}
                initialSort={[{ id: "total_mv", desc: true }]}
                rowClassName={(r) => (r.is_self ? "bg-bg-active" : undefined)}
              />
              {m && (
                <div className="flex flex-wrap gap-3 text-fg-muted">
                  <span>行业中位数</span>
                  <span>市盈率TTM {peText(m.pe_ttm)}</span>
                  <span>市净率 {fmtNumber(m.pb)}</span>
                  <span>ROE {fmtPct(m.roe_pct, 2, false)}</span>
                  <span>营收同比 {signed(m.revenue_yoy_pct)}</span>
                  <span>净利润同比 {signed(m.net_profit_yoy_pct)}</span>
                  <span>毛利率 {fmtPct(m.gross_margin_pct, 2, false)}</span>
                  <span>年初至今 {signed(m.chg_ytd_pct)}</span>
                </div>
              )}
            </div>
          );
        }}
      />
    </SectionCard>
  );
}

export function FundamentalsView({ symbol, market }: { symbol: string; market: string | null | undefined }) {
  return (
    <div className="space-y-3 p-3">
      <FinPanel symbol={symbol} market={market} />
      {market !== "hk" && <PeersPanel symbol={symbol} />}
    </div>
  );
}
