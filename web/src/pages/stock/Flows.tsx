// The flows sub-tab: A-share money flows, dragon-tiger list, margin and
// holders; US ownership (five sections from one request); Hong Kong
// southbound holdings. Every panel fails alone.

import { useState, type ReactNode } from "react";
import type { Meta, PartMeta } from "@/api/records";
import { DASH, changeClass, fmtCompact, fmtInt, fmtNumber, fmtPct, fmtRatio, label } from "@/format";
import { ComboChart, LineChart } from "@/widgets/charts";
import { DataTable, type Column } from "@/widgets/DataTable";
import { EmptyState, FreshnessBadge, InfoTip, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { ChangeText, MoneyCell, Truncated } from "@/widgets/values";
import { useFlows, useHolders, useLhb, useLhbSeats, useMargin, useSouthbound, useUsOwnership } from "./api";
import { StockQueryView } from "./common";
import { useTokens } from "@/stores/theme";
import { southboundSum } from "./logic";
import type { LhbRecord, LhbSeat, MarginDay, UsOwnership } from "./records";

const md = (date: string) => date.slice(5, 10);

function Money({ v, currency, tone = true }: { v: number | null | undefined; currency?: string; tone?: boolean }) {
  return <MoneyCell value={v} tone={tone} currency={currency} />;
}

function FlowPanel({ symbol }: { symbol: string }) {
  const q = useFlows(symbol);
  const tokens = useTokens();
  return (
    <SectionCard title="资金流向" meta={q.data?.meta}>
      <StockQueryView
        route="flows"
        query={q}
        isEmpty={(d) => !d.today && d.history.length === 0}
        render={(d) => {
          const t = d.today;
          return (
            <div className="space-y-2 text-xs">
              {t && (
                <div className="flex flex-wrap gap-3">
                  <span>
                    今日主力净流入 <Money v={t.main_net} />
                  </span>
                  <span>
                    主力净占比 <ChangeText value={t.main_pct} />
                  </span>
                  <span className="text-fg-muted">
                    超大单 <Money v={t.xl_net} /> 大单 <Money v={t.l_net} /> 中单 <Money v={t.m_net} /> 小单 <Money v={t.s_net} />
                  </span>
                </div>
              )}
              {d.sums.length > 0 && (
                <div className="text-fg-muted">
                  近 {d.sums.map((s) => s.days).join(" / ")} 日 主力{" "}
                  {d.sums.map((s, i) => (
                    <span key={i}>
                      {i > 0 && " / "}
                      <Money v={s.main_net} />
                    </span>
                  ))}{" "}
                  · 散户（中单 + 小单）{" "}
                  {d.sums.map((s, i) => (
                    <span key={i}>
                      {i > 0 && " / "}
                      <Money v={s.retail_net} />
                    </span>
                  ))}
                </div>
              )}
              {d.history.length > 0 && (
                <ComboChart
                  height={200}
                  categories={d.history.map((h) => md(h.date))}
                  axes={[{ unit: "big" }, { unit: "price" }]}
                  series={[
                    { name: "主力净流入", kind: "bar", values: d.history.map((h) => h.main_net), signColours: true },
                    { name: "收盘价", kind: "line", values: d.history.map((h) => h.close ?? null), axis: 1, colour: tokens.fgMuted },
                  ]}
                />
              )}
              {d.caliber_note && <div className="text-fg-muted">{d.caliber_note}</div>}
            </div>
          );
        }}
      />
    </SectionCard>
  );
}

const RET_TIP = "上榜后第 N 个交易日的收盘涨跌幅，只用来观察这只股票过去上榜后的表现。";

function SeatsDialog({ symbol, day, onClose }: { symbol: string; day: string | null; onClose: () => void }) {
  const q = useLhbSeats(symbol, day);
  const table = (side: string, rows: LhbSeat[]) => (
    <div key={side}>
      <div className="mt-2 text-xs font-semibold">{label("lhbSide", side)}</div>
      <table className="w-full text-xs">
        <thead className="text-left text-fg-muted">
          <tr>
            <th className="font-normal">排名</th>
            <th className="font-normal">席位名称</th>
            <th className="font-normal">类型</th>
            <th className="font-normal">买方金额</th>
            <th className="font-normal">卖方金额</th>
            <th className="font-normal">净额</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={`${r.side}-${r.rank}`}>
              <td className="num">{r.rank}</td>
              <td>{r.seat_name}</td>
              <td>{label("seatType", r.seat_type)}</td>
              <td>
                <Money v={r.buy_amount} tone={false} />
              </td>
              <td>
                <Money v={r.sell_amount} tone={false} />
              </td>
              <td>
                <Money v={r.net} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
  return (
    <Dialog open={!!day} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-w-3xl">
        <DialogHeader>
          <DialogTitle>{day} 龙虎榜席位</DialogTitle>
        </DialogHeader>
        <StockQueryView
          route="lhb/{day}/seats"
          query={q}
          render={(rows, a) => (
            <div>
              <FreshnessBadge meta={a.meta} />
              {table(
                "buyer",
                rows.filter((r) => r.side === "buyer"),
              )}
              {table(
                "seller",
                rows.filter((r) => r.side === "seller"),
              )}
            </div>
          )}
        />
      </DialogContent>
    </Dialog>
  );
}

function LhbPanel({ symbol }: { symbol: string }) {
  const q = useLhb(symbol);
  const [day, setDay] = useState<string | null>(null);
  const ret = (n: number, get: (r: LhbRecord) => number | null | undefined): Column<LhbRecord> => ({
    id: `ret${n}`,
    header: (
      <span className="inline-flex items-center gap-1">
        上榜后 {n} 日 <InfoTip text={RET_TIP} />
      </span>
    ),
    value: get,
    cell: (r) => <ChangeText value={get(r)} />,
  });
  const columns: Column<LhbRecord>[] = [
    { id: "date", header: "日期", width: 90, value: (r) => r.date },
    { id: "reason", header: "上榜原因", width: 200, value: (r) => r.reason, cell: (r) => <Truncated text={r.reason} max={24} /> },
    { id: "net_buy", header: label("lhbField", "net_buy"), value: (r) => r.net_buy, cell: (r) => <Money v={r.net_buy} /> },
    { id: "buy", header: label("lhbField", "buy_amount"), value: (r) => r.buy_amount, cell: (r) => <Money v={r.buy_amount} tone={false} /> },
    { id: "sell", header: label("lhbField", "sell_amount"), value: (r) => r.sell_amount, cell: (r) => <Money v={r.sell_amount} tone={false} /> },
    { id: "inst", header: "机构净买额", value: (r) => r.inst_net, cell: (r) => <Money v={r.inst_net} /> },
    { id: "instc", header: "机构买方 / 卖方家数", cell: (r) => `${fmtInt(r.inst_buy_count)} / ${fmtInt(r.inst_sell_count)}` },
    ret(1, (r) => r.ret_after_1d_pct),
    ret(5, (r) => r.ret_after_5d_pct),
    ret(10, (r) => r.ret_after_10d_pct),
    { id: "interp", header: "解读", width: 200, cell: (r) => <Truncated text={r.interpretation} max={40} /> },
    {
      id: "seats",
      header: "",
      sortable: false,
      cell: (r) => (
        <Button variant="ghost" size="sm" onClick={() => setDay(r.date)}>
          席位
        </Button>
      ),
    },
  ];
  return (
    <SectionCard title="龙虎榜" meta={q.data?.meta}>
      <StockQueryView
        route="lhb"
        query={q}
        isEmpty={(rows) => rows.length === 0}
        empty={<EmptyState title="近一年没有上榜记录" />}
        render={(rows) => (
          <DataTable columns={columns} rows={rows} rowKey={(r) => `${r.date}|${r.reason}`} maxHeight={360} initialSort={[{ id: "date", desc: true }]} />
        )}
      />
      <SeatsDialog symbol={symbol} day={day} onClose={() => setDay(null)} />
    </SectionCard>
  );
}

const MARGIN_COLS = ["rz_balance", "rz_buy", "rz_repay", "rz_net", "rq_balance_shares", "rzrq_balance"] as const;

function MarginPanel({ symbol }: { symbol: string }) {
  const q = useMargin(symbol);
  return (
    <SectionCard title="融资融券" meta={q.data?.meta}>
      <StockQueryView
        route="margin"
        query={q}
        isEmpty={(rows) => rows.length === 0}
        empty={<EmptyState title="不是融资融券标的" />}
        render={(rows) => (
          <div className="space-y-2 text-xs">
            <LineChart
              height={200}
              categories={rows.map((r) => md(r.date))}
              yAxes={[{ name: "融资余额", unit: "big" }, { name: "股", unit: "big" }]}
              series={[
                { name: label("marginField", "rz_balance"), values: rows.map((r) => r.rz_balance ?? null) },
                { name: label("marginField", "rq_balance_shares"), values: rows.map((r) => r.rq_balance_shares ?? null), axis: 1 },
              ]}
            />
            <table className="w-full" data-testid="margin-table">
              <thead className="text-left text-fg-muted">
                <tr>
                  <th className="font-normal">日期</th>
                  {MARGIN_COLS.map((c) => (
                    <th key={c} className="font-normal">
                      {label("marginField", c)}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody className="num">
                {rows
                  .slice(-10)
                  .reverse()
                  .map((r: MarginDay) => (
                    <tr key={r.date}>
                      <td>{r.date}</td>
                      <td>{fmtCompact(r.rz_balance)}</td>
                      <td>{fmtCompact(r.rz_buy)}</td>
                      <td>{fmtCompact(r.rz_repay)}</td>
                      <td className={changeClass(r.rz_net)}>{fmtCompact(r.rz_net)}</td>
                      <td>{fmtCompact(r.rq_balance_shares)}</td>
                      <td>{fmtCompact(r.rzrq_balance)}</td>
                    </tr>
                  ))}
              </tbody>
            </table>
          </div>
        )}
      />
    </SectionCard>
  );
}

function HoldersPanel({ symbol }: { symbol: string }) {
  const q = useHolders(symbol);
  return (
    <SectionCard title="股东" meta={q.data?.meta}>
      <StockQueryView
        route="holders"
        query={q}
        isEmpty={(d) => d.counts.length === 0 && d.top_float.length === 0}
        render={(d) => {
          const counts = [...d.counts].sort((a, b) => a.end_date.localeCompare(b.end_date));
          return (
            <div className="space-y-2 text-xs">
              <div className="flex items-center gap-1">
                股东户数 <InfoTip text="户数减少通常表示筹码趋于集中，增加表示趋于分散。" />
              </div>
              <ComboChart
                height={180}
                categories={counts.map((c) => c.end_date)}
                axes={[{ unit: "count" }, { unit: "pct" }]}
                series={[
                  { name: "股东户数", kind: "bar", values: counts.map((c) => c.holders ?? null) },
                  { name: "环比", kind: "line", values: counts.map((c) => c.change_pct ?? null), axis: 1 },
                ]}
              />
              <div>十大流通股东（{d.latest_report ?? DASH}）</div>
              <table className="w-full">
                <thead className="text-left text-fg-muted">
                  <tr>
                    <th className="font-normal">名称</th>
                    <th className="font-normal">类型</th>
                    <th className="font-normal">持股数</th>
                    <th className="font-normal">变动</th>
                    <th className="font-normal">变动股数</th>
                    <th className="font-normal">流通市值</th>
                  </tr>
                </thead>
                <tbody>
                  {d.top_float.map((h) => (
                    <tr key={h.holder_name}>
                      <td>{h.holder_name}</td>
                      <td>{h.holder_type ?? DASH}</td>
                      <td className="num">{fmtCompact(h.shares)}</td>
                      <td>{h.change_type ?? DASH}</td>
                      <td className={`num ${changeClass(h.change_shares)}`}>{fmtCompact(h.change_shares)}</td>
                      <td>
                        <Money v={h.float_mv} tone={false} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          );
        }}
      />
    </SectionCard>
  );
}

/** A section's freshness: its part record laid over the answer's meta. */
function partMeta(meta: Meta, part: string): Meta {
  const p = (meta.parts as Record<string, PartMeta> | undefined)?.[part];
  return p ? ({ ...meta, ...p } as Meta) : meta;
}

function Simple({ head, rows }: { head: ReactNode[]; rows: ReactNode[][] }) {
  if (rows.length === 0) return <EmptyState />;
  return (
    <table className="w-full text-xs">
      <thead className="text-left text-fg-muted">
        <tr>
          {head.map((h, i) => (
            <th key={i} className="font-normal">
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i}>
            {r.map((c, j) => (
              <td key={j}>{c}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function UsSections({ d, meta }: { d: UsOwnership; meta: Meta }) {
  const usd = (v: number | null | undefined) => <Money v={v} currency="USD" tone={false} />;
  const opts = partMeta(meta, "options");
  const optionsNoteOnly = !!opts.note && d.unusual_options.length === 0 && typeof d.put_call_oi_ratio !== "number";
  return (
    <div className="space-y-3">
      <SectionCard title="机构持仓" meta={partMeta(meta, "institutions")}>
        <Simple
          head={["机构", "持股数", "市值", "持股比例", "报告日期"]}
          rows={d.institutions.map((r) => [r.holder, fmtCompact(r.shares), usd(r.value), fmtRatio(r.pct_held_ratio, 2), r.date_reported ?? DASH])}
        />
      </SectionCard>
      <SectionCard title="内部人交易" meta={partMeta(meta, "insider")}>
        <Simple
          head={[
            "日期",
            "姓名",
            "职位",
            <span key="t" className="inline-flex items-center gap-1">
              交易类型 <InfoTip text="数据源原文" />
            </span>,
            "股数",
            "金额",
          ]}
          rows={d.insider.map((r) => [r.date, r.insider, r.position ?? DASH, r.transaction ?? DASH, fmtCompact(r.shares), usd(r.value)])}
        />
      </SectionCard>
      <SectionCard title="做空" meta={partMeta(meta, "short")}>
        {d.short ? (
          <div className="flex flex-wrap gap-4 text-xs">
            <span>做空股数 {fmtCompact(d.short.shares_short)}</span>
            <span>占流通股比例 {fmtRatio(d.short.short_pct_float, 2)}</span>
            <span>回补天数 {fmtNumber(d.short.short_ratio_days)}</span>
            <span>截至 {d.short.as_of ?? DASH}</span>
          </div>
        ) : (
          <EmptyState />
        )}
      </SectionCard>
      <SectionCard title="大佬持仓" meta={partMeta(meta, "gurus")}>
        {d.gurus.length === 0 ? (
          <EmptyState title="暂无数据" description="在 找股 → 大佬持仓 里添加要跟踪的机构" />
        ) : (
          <Simple
            head={["机构", "报告期", "股数", "市值", "变动"]}
            rows={d.gurus.map((g) => [g.guru, g.period ?? DASH, fmtCompact(g.shares), usd(g.value), label("holderChange", g.change_type)])}
          />
        )}
      </SectionCard>
      <SectionCard title="期权异动" meta={opts}>
        {optionsNoteOnly ? (
          <div className="text-xs text-fg-muted">{opts.note}</div>
        ) : (
          <div className="space-y-2 text-xs">
            <div className="flex gap-4">
              <span>认沽 / 认购持仓量比 {fmtNumber(d.put_call_oi_ratio)}</span>
              <span>认沽 / 认购成交量比 {fmtNumber(d.put_call_volume_ratio)}</span>
            </div>
            <Simple
              head={["合约", "类型", "行权价", "到期日", "成交量", "持仓量", "量仓比", "IV"]}
              rows={d.unusual_options.map((o) => [
                o.contract,
                o.cp === "C" ? "认购" : "认沽",
                fmtNumber(o.strike),
                o.expiry ?? DASH,
                fmtInt(o.volume),
                fmtInt(o.oi),
                fmtNumber(o.vol_oi_ratio),
                typeof o.iv === "number" ? fmtPct(o.iv * 100, 1, false) : DASH,
              ])}
            />
            <div className="text-fg-muted">成交量大不代表方向：可能是买方开仓，也可能是卖方开仓，还可能是组合策略的一部分。</div>
          </div>
        )}
      </SectionCard>
    </div>
  );
}

function UsPanels({ symbol }: { symbol: string }) {
  const q = useUsOwnership(symbol);
  return <StockQueryView route="us-ownership" query={q} render={(d, a) => <UsSections d={d} meta={a.meta} />} />;
}

const SB_TIP =
  "内地投资者通过沪港通、深港通持有的股数。每日增减持 = 持股数量变化 × 当日收盘价，是估算值；持股市值的变化还包含股价涨跌。";

function SouthboundPanel({ symbol }: { symbol: string }) {
  const q = useSouthbound(symbol);
  return (
    <SectionCard
      title={
        <span className="inline-flex items-center gap-1">
          南向资金（港股通）持股 <InfoTip text={SB_TIP} />
        </span>
      }
      meta={q.data?.meta}
    >
      <StockQueryView
        route="southbound"
        query={q}
        isEmpty={(rows) => rows.length === 0}
        empty={<EmptyState title="暂无南向持股数据" description="不是港股通标的，或数据源暂时没有返回" />}
        render={(rows) => {
          const last = rows[rows.length - 1];
          return (
            <div className="space-y-2 text-xs">
              <div className="flex flex-wrap gap-4">
                <span>持股占比 {fmtPct(last.hold_pct, 2, false)}</span>
                <span>
                  持股市值 <Money v={last.hold_value} currency="HKD" tone={false} />
                </span>
              </div>
              <div className="flex flex-wrap gap-4">
                {[5, 20, 60].map((n) => (
                  <span key={n}>
                    近 {n} 日增减持（估算） <Money v={southboundSum(rows, n)} currency="HKD" />
                  </span>
                ))}
              </div>
              <div className="text-fg-muted">截至 {last.date}</div>
              <ComboChart
                height={220}
                zoom
                categories={rows.map((r) => r.date)}
                axes={[{ unit: "big" }, { unit: "pct" }]}
                series={[
                  { name: "每日增减持（估算）", kind: "bar", values: rows.map((r) => r.net_est ?? null), signColours: true },
                  { name: "持股占比", kind: "line", values: rows.map((r) => r.hold_pct ?? null), axis: 1 },
                ]}
              />
            </div>
          );
        }}
      />
    </SectionCard>
  );
}

export function FlowsView({ symbol, market }: { symbol: string; market: string | null | undefined }) {
  return (
    <div className="space-y-3 p-3">
      {market === "cn" && (
        <>
          <FlowPanel symbol={symbol} />
          <LhbPanel symbol={symbol} />
          <MarginPanel symbol={symbol} />
          <HoldersPanel symbol={symbol} />
        </>
      )}
      {market === "us" && <UsPanels symbol={symbol} />}
      {market === "hk" && <SouthboundPanel symbol={symbol} />}
    </div>
  );
}
