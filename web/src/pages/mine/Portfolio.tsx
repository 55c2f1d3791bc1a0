// 我的 › 持仓: the summary in yuan, positions and the transaction list of the
// user's ledger, filtered by one account or all of them.

import { useDeferredValue, useEffect, useMemo, useState } from "react";
import { keepPreviousData, queryOptions, useInfiniteQuery, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiGet, apiRequest } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { afterPaintWhenIdle } from "@/lib/idle";
import { useWrite } from "@/lib/write";
import { DASH, changeClass, dateParamBounds, dateRangeProblem, fmtCompact, fmtMoney, fmtNumber, fmtPct, fmtQty, label } from "@/format";
import { useNavStore } from "@/stores/nav";
import { describeError } from "@/widgets/describeError";
import { confirmDialog } from "@/widgets/confirm";
import { DataTable, type Column } from "@/widgets/DataTable";
import { ErrorView, EmptyState, FreshnessBadge } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Skeleton } from "@/widgets/ui/misc";
import { Segmented, SymbolPicker } from "@/widgets/inputs";
import { Input } from "@/widgets/ui/input";
import { Tip } from "@/widgets/ui/popover";
import { SymbolLink } from "@/widgets/symbol";
import { useJournalHandOff } from "./journalHandOff";
import { FX_STALE_DAYS, fxLine, fxStale } from "./portfolioRules";
import { TransactionDialog, type TxInitial } from "./TransactionDialog";
import { AccountsDialog } from "./AccountsDialog";
import { ImportDialog } from "./ImportDialog";

interface Account {
  id: number;
  name: string;
  broker?: string | null;
  currency: string;
}
interface Share {
  name: string;
  value_cny?: number | null;
  weight_pct?: number | null;
}
interface Summary {
  by_market?: Share[];
  by_industry?: Share[];
  by_account?: Share[];
  total_value_cny?: number | null;
  total_cost_cny?: number | null;
  total_pnl_cny?: number | null;
  day_pnl_cny?: number | null;
  fx?: Record<string, number> | null;
  fx_as_of?: string | null;
}
interface Position {
  account_id: number;
  symbol: string;
  name?: string | null;
  qty?: number | null;
  avg_cost?: number | null;
  price?: number | null;
  market_value?: number | null;
  currency?: string | null;
  pnl?: number | null;
  pnl_pct?: number | null;
  day_pnl?: number | null;
  realized_pnl?: number | null;
  weight_pct?: number | null;
  industry?: string | null;
}
interface Transaction {
  id: number;
  account_id: number;
  symbol: string;
  side: string;
  qty?: number | null;
  price?: number | null;
  fee?: number | null;
  tax?: number | null;
  trade_date: string;
  note?: string | null;
}
interface TxPage {
  items: Transaction[];
  next_cursor?: number | string | null;
}

const ALL = "__all";
const PAGE = 50;
const failed = (e: unknown) => toast.error(describeError(e).title);

/** Removes everything a transaction fed; the ledger recomputes from the rest. */
async function deleteTransaction(id: number, client: QueryClient) {
  const ok = await confirmDialog({ title: "删除这条成交记录？", description: "持仓和盈亏会按剩下的记录重新计算。", confirmText: "删除", danger: true });
  if (!ok) return;
  try {
    await apiRequest("DELETE", `/portfolio/transactions/${id}`);
    invalidateKeys([["mine", "portfolio"]], client);
  } catch (e) {
    failed(e);
  }
}

function Signed({ value, currency }: { value: number | null | undefined; currency?: string | null }) {
  const text = fmtMoney(value, currency);
  return <span className={`num ${value ? changeClass(value) : ""}`}>{typeof value === "number" && value > 0 ? `+${text}` : text}</span>;
}

function Figure({ caption, children }: { caption: string; children: React.ReactNode }) {
  return (
    <div className="min-w-[140px]">
      <div className="text-[11px] text-fg-muted">{caption}</div>
      <div className="num text-lg font-semibold">{children}</div>
    </div>
  );
}

function useSummary() {
  return useQuery({
    queryKey: queryKeys.mine.summary(),
    queryFn: ({ signal }) => apiGet<Summary>("/portfolio/summary", undefined, signal),
    staleTime: 30_000,
    refetchInterval: 60_000,
  });
}

type Split = "by_market" | "by_industry" | "by_account";

/** Weights as horizontal bars, the first item on top; weights are fractions. */
function DistributionPanel() {
  const [split, setSplit] = useState<Split>("by_market");
  const q = useSummary();
  const items = q.data?.data?.[split] ?? [];
  const top = Math.max(0, ...items.map((i) => i.weight_pct ?? 0));
  return (
    <section className="flex flex-col rounded-lg border bg-bg-elevated @min-[1560px]:w-[340px] @min-[1560px]:shrink-0">
      <header className="flex items-center justify-between gap-2 border-b px-3 py-2">
        <h2 className="text-[13px] font-semibold">分布</h2>
        <Segmented
          ariaLabel="分布方式"
          value={split}
          onChange={setSplit}
          options={[
            { value: "by_market", label: "按市场" },
            { value: "by_industry", label: "按行业" },
            { value: "by_account", label: "按账户" },
          ]}
        />
      </header>
      <ul className="p-2" style={{ minHeight: Math.max(120, 26 * items.length + 16) }}>
        {items.map((i) => (
          <Tip key={i.name} text={`${i.name}\n${fmtCompact(i.value_cny)} · ${fmtPct(i.weight_pct, 2, false)}`}>
            <li className="grid h-[26px] grid-cols-[80px_1fr_56px] items-center gap-2 text-[12px]">
              <span className="truncate">{i.name}</span>
              <span className="h-3 rounded-sm bg-brand" style={{ width: `${top > 0 ? ((i.weight_pct ?? 0) / top) * 100 : 0}%` }} />
              <span className="num text-right">{fmtPct(i.weight_pct, 2, false)}</span>
            </li>
          </Tip>
        ))}
      </ul>
    </section>
  );
}

// The panel keeps one shape from skeleton to content: the figures' captions are
// drawn at once with a placeholder of the value's line height, and the note
// (which can list every symbol without a price) stays on the header's one line,
// whole in its tip, so nothing below moves when the answer arrives.
function SummaryPanel() {
  const q = useSummary();
  const s = q.data?.data;
  const meta = q.data?.meta;
  const rates = fxLine(s?.fx, s?.fx_as_of);
  const rateOld = fxStale(s?.fx_as_of);
  const value = (v: React.ReactNode) => (q.isPending ? <Skeleton className="h-7 w-24" /> : v);
  return (
    <section className="rounded-lg border bg-bg-elevated">
      <header className="flex items-center gap-2 border-b px-3 py-2">
        <h2 className="shrink-0 text-[13px] font-semibold">汇总</h2>
        <FreshnessBadge meta={meta} compact />
        {rates && <span className="num shrink-0 text-[11px] text-fg-muted">{rates}</span>}
        {rates && (meta?.stale || rateOld) && (
          <span className="shrink-0 rounded bg-warn/15 px-1 text-[11px] text-warn" title={rateOld ? `汇率超过 ${FX_STALE_DAYS} 天没有更新` : undefined}>
            过期
          </span>
        )}
        {meta?.note && (
          <Tip text={<span className="block max-w-[480px] whitespace-pre-wrap break-all">{meta.note}</span>}>
            <span className="min-w-0 flex-1 truncate text-[12px] text-warn" tabIndex={0} data-testid="portfolio-summary-note">
              {meta.note}
            </span>
          </Tip>
        )}
      </header>
      <div className="flex flex-wrap items-end gap-6 p-3">
        {q.isError ? (
          <ErrorView error={q.error} retry={() => void q.refetch()} />
        ) : (
          <>
            <Figure caption="总市值（折人民币）">{value(fmtCompact(s?.total_value_cny))}</Figure>
            <Figure caption="总成本">{value(fmtCompact(s?.total_cost_cny))}</Figure>
            <Figure caption="浮动盈亏">{value(<Signed value={s?.total_pnl_cny} />)}</Figure>
            <Figure caption="今日盈亏">{value(<Signed value={s?.day_pnl_cny} />)}</Figure>
            <span className="text-[11px] text-fg-muted">不含现金，占比只在持仓之间计算</span>
          </>
        )}
      </div>
    </section>
  );
}

function positionsQuery(account: string) {
  const params = account === ALL ? {} : { account_id: Number(account) };
  return queryOptions({
    queryKey: queryKeys.mine.positions(params),
    queryFn: ({ signal }) => apiGet<Position[]>("/portfolio/positions", params, signal),
    staleTime: 30_000,
    refetchInterval: 60_000,
    placeholderData: keepPreviousData,
  });
}

function PositionsPanel({ account, names }: { account: string; names: Map<number, string> }) {
  const q = useQuery(positionsQuery(account));
  // Stable columns keep the table from rebuilding every cell on each refetch.
  const columns = useMemo<Column<Position>[]>(() => [
    { id: "symbol", header: "股票", width: 110, value: (p) => p.symbol, cell: (p) => <SymbolLink symbol={p.symbol} name={p.name} /> },
    { id: "account", header: "账户", width: 130, sortable: false, cell: (p) => names.get(p.account_id) ?? String(p.account_id) },
    { id: "qty", header: "数量", width: 80, align: "right", value: (p) => p.qty, cell: (p) => <span className="num">{fmtQty(p.qty)}</span> },
    { id: "cost", header: "成本", width: 80, align: "right", value: (p) => p.avg_cost, cell: (p) => <span className="num">{fmtNumber(p.avg_cost, 3)}</span> },
    { id: "price", header: "现价", width: 80, align: "right", value: (p) => p.price, cell: (p) => <span className="num">{fmtNumber(p.price, 2)}</span> },
    { id: "mv", header: "市值", width: 100, align: "right", value: (p) => p.market_value, cell: (p) => <span className="num">{fmtMoney(p.market_value, p.currency)}</span> },
    { id: "pnl", header: "浮动盈亏", width: 100, align: "right", value: (p) => p.pnl, cell: (p) => <Signed value={p.pnl} currency={p.currency} /> },
    { id: "day", header: "今日盈亏", width: 100, align: "right", value: (p) => p.day_pnl, cell: (p) => <Signed value={p.day_pnl} currency={p.currency} /> },
    { id: "realized", header: "已实现盈亏", width: 100, align: "right", value: (p) => p.realized_pnl, cell: (p) => <Signed value={p.realized_pnl} currency={p.currency} /> },
    { id: "pct", header: "盈亏%", width: 80, align: "right", value: (p) => p.pnl_pct, cell: (p) => <span className={`num ${changeClass(p.pnl_pct)}`}>{fmtPct(p.pnl_pct)}</span> },
    { id: "weight", header: "占比", width: 70, align: "right", value: (p) => p.weight_pct, cell: (p) => <span className="num">{fmtPct(p.weight_pct, 2, false)}</span> },
    { id: "industry", header: "行业", width: 150, value: (p) => p.industry, cell: (p) => <span className="truncate" title={p.industry || undefined}>{p.industry || DASH}</span> },
  ], [names]);
  return (
    <section className="flex min-h-0 flex-col rounded-lg border bg-bg-elevated">
      <header className="flex items-center gap-2 border-b px-3 py-2">
        <h2 className="text-[13px] font-semibold">持仓</h2>
        <FreshnessBadge meta={q.data?.meta} compact />
      </header>
      <div className="min-h-0 p-2">
        {q.isError ? (
          <ErrorView error={q.error} retry={() => void q.refetch()} />
        ) : (
          <DataTable
            tableId="mine-portfolio-positions"
            columns={columns}
            rows={q.data?.data ?? []}
            rowKey={(p) => `${p.account_id}|${p.symbol}`}
            loading={q.isPending}
            empty={<EmptyState title="还没有持仓" />}
          />
        )}
      </div>
    </section>
  );
}

function TransactionsPanel({ account, names, onEdit, hidden }: { account: string; names: Map<number, string>; onEdit: (t: Transaction) => void; hidden: boolean }) {
  const [symbol, setSymbol] = useState<string | null>(null);
  // The dates as picked, and the range last asked for: a range the ledger
  // cannot answer (inverted, or out of the dates it takes) is refused beside
  // the fields and the list stays as it was.
  const [picked, setPicked] = useState({ start: "", end: "" });
  const [{ start, end }, setRange] = useState(picked);
  const bounds = dateParamBounds();
  const rangeProblem = dateRangeProblem(picked.start, picked.end);
  const pick = (next: { start: string; end: string }) => {
    setPicked(next);
    if (dateRangeProblem(next.start, next.end) === null) setRange(next);
  };
  const dateField = (end: "start" | "end", caption: string) => (
    <Input
      type="date"
      aria-label={caption}
      className="w-[130px]"
      min={bounds.min}
      max={bounds.max}
      aria-invalid={rangeProblem !== null || undefined}
      value={picked[end]}
      onChange={(e) => pick({ ...picked, [end]: e.target.value })}
    />
  );
  const params = {
    ...(account === ALL ? {} : { account_id: Number(account) }),
    ...(symbol ? { symbol } : {}),
    ...(start ? { start } : {}),
    ...(end ? { end } : {}),
    limit: PAGE,
  };
  const navigate = useNavStore((s) => s.navigate);
  const writeJournal = useJournalHandOff((s) => s.writeJournal);
  const client = useQueryClient();
  const q = useInfiniteQuery({
    queryKey: queryKeys.mine.transactions(params),
    initialPageParam: null as number | null,
    queryFn: async ({ pageParam, signal }) =>
      (await apiGet<TxPage>("/portfolio/transactions", { ...params, before: pageParam ?? undefined }, signal)).data,
    getNextPageParam: (last) => {
      const n = Number(last?.next_cursor ?? NaN);
      return last?.next_cursor === null || last?.next_cursor === undefined || !Number.isFinite(n) ? undefined : n;
    },
    staleTime: 60_000,
  });
  // The pages shown (one for new filters). The page after them is fetched
  // ahead once the browser is idle, so 加载更多 shows rows already here
  // instead of waiting for the ledger's answer.
  const filterKey = JSON.stringify(params);
  const [shown, setShown] = useState({ key: filterKey, pages: 1 });
  const pagesShown = shown.key === filterKey ? shown.pages : 1;
  const pages = q.data?.pages;
  const fetched = pages?.length ?? 0;
  const rows = useMemo(() => (pages ?? []).slice(0, pagesShown).flatMap((p) => p?.items ?? []), [pages, pagesShown]);
  const ahead = fetched > pagesShown;
  const asked = fetched < pagesShown && q.isFetchingNextPage;
  const { hasNextPage, isFetching, isFetchNextPageError, fetchNextPage } = q;
  useEffect(() => {
    if (!hasNextPage || isFetching || isFetchNextPageError || fetched !== pagesShown) return;
    return afterPaintWhenIdle(() => void fetchNextPage());
  }, [hasNextPage, isFetching, isFetchNextPageError, fetched, pagesShown, fetchNextPage]);
  const showMore = () => {
    setShown({ key: filterKey, pages: Math.min(pagesShown + 1, fetched + 1) });
    if (!ahead && !q.isFetchingNextPage) void fetchNextPage();
  };
  // A next page's rows are drawn by a render that gives way between frames:
  // making the elements of 50 rows with their buttons would otherwise hold
  // the page in one long task. The rows already shown are not drawn again.
  const shownRows = useDeferredValue(rows);
  const remove = useWrite((id: number) => deleteTransaction(id, client), (id) => String(id));
  const columns = useMemo<Column<Transaction>[]>(() => [
    { id: "date", header: "日期", width: 90, value: (t) => t.trade_date, cell: (t) => <span className="num">{t.trade_date}</span> },
    { id: "account", header: "账户", width: 130, sortable: false, cell: (t) => names.get(t.account_id) ?? String(t.account_id) },
    { id: "symbol", header: "股票", width: 110, value: (t) => t.symbol, cell: (t) => <SymbolLink symbol={t.symbol} /> },
    { id: "side", header: "方向", width: 50, value: (t) => t.side, cell: (t) => label("txSide", t.side) },
    { id: "qty", header: "数量", width: 80, align: "right", value: (t) => t.qty, cell: (t) => <span className="num">{fmtQty(t.qty)}</span> },
    { id: "price", header: "价格", width: 80, align: "right", value: (t) => t.price, cell: (t) => <span className="num">{fmtNumber(t.price, 3)}</span> },
    { id: "fee", header: "费用", width: 70, align: "right", value: (t) => t.fee, cell: (t) => <span className="num">{fmtNumber(t.fee ?? 0, 2)}</span> },
    { id: "tax", header: "税", width: 70, align: "right", value: (t) => t.tax, cell: (t) => <span className="num">{fmtNumber(t.tax ?? 0, 2)}</span> },
    {
      id: "note",
      header: "备注",
      width: 160,
      sortable: false,
      cell: (t) =>
        t.note ? (
          <Tip text={t.note}>
            <span className="truncate">{t.note}</span>
          </Tip>
        ) : (
          ""
        ),
    },
    {
      id: "actions",
      header: "",
      width: 150,
      sortable: false,
      cell: (t) => (
        <span className="flex gap-1">
          <Button size="xs" variant="ghost" onClick={() => onEdit(t)}>
            编辑
          </Button>
          <Button size="xs" variant="ghost" className="text-danger" onClick={() => void remove(t.id)}>
            删除
          </Button>
          <Button
            size="xs"
            variant="ghost"
            onClick={() => {
              writeJournal({ tx_id: t.id, symbol: t.symbol, trade_date: t.trade_date });
              navigate({ tab: "mine", sub: "journal" });
            }}
          >
            写日志
          </Button>
        </span>
      ),
    },
  ], [names, onEdit, remove, writeJournal, navigate]);
  return (
    <section className="flex min-h-0 flex-col rounded-lg border bg-bg-elevated" hidden={hidden}>
      <header className="flex items-center gap-2 border-b px-3 py-2">
        <h2 className="text-[13px] font-semibold">成交记录</h2>
        <div className="ml-auto flex items-center gap-2 text-[12px]">
          <div className="w-[180px]">
            <SymbolPicker value={symbol} onChange={(v) => setSymbol(v)} placeholder="全部股票" />
          </div>
          {symbol && (
            <Button size="xs" variant="ghost" onClick={() => setSymbol(null)}>
              清除
            </Button>
          )}
          {dateField("start", "开始日期")}
          <span>–</span>
          {dateField("end", "结束日期")}
          {rangeProblem && (
            <span role="alert" className="text-danger" data-testid="tx-date-problem">
              {rangeProblem}
            </span>
          )}
        </div>
      </header>
      <div className="min-h-0 p-2">
        {q.isError ? (
          <ErrorView error={q.error} retry={() => void q.refetch()} />
        ) : (
          <DataTable
            tableId="mine-portfolio-transactions"
            columns={columns}
            rows={shownRows}
            rowKey={(t) => String(t.id)}
            loading={q.isPending}
            empty={<EmptyState title="还没有成交记录" />}
            footer={
              ahead || q.hasNextPage ? (
                <Button variant="ghost" size="sm" className="w-full" disabled={asked} onClick={showMore}>
                  {asked ? "加载中…" : "加载更多"}
                </Button>
              ) : undefined
            }
          />
        )}
      </div>
    </section>
  );
}

export default function Portfolio() {
  const [account, setAccount] = useState(ALL);
  const accounts = useQuery({
    queryKey: queryKeys.mine.accounts(),
    queryFn: async ({ signal }) => (await apiGet<Account[]>("/portfolio/accounts", undefined, signal)).data,
    staleTime: 300_000,
  });
  const list = accounts.data ?? [];
  const names = useMemo(() => new Map(list.map((a) => [a.id, a.name])), [list]);
  const none = accounts.isSuccess && list.length === 0;
  const [tx, setTx] = useState<TxInitial | null>(null);
  const [managing, setManaging] = useState(false);
  const [importing, setImporting] = useState(false);
  const defaultAccount = account === ALL ? list[0]?.id : Number(account);
  // The positions' height is known only once they arrive (a first open has no
  // row count kept from before): 成交记录 below them is laid out from then on,
  // appearing in its place instead of being pushed down the page. Its rows
  // are fetched meanwhile.
  const positionsPending = useQuery(positionsQuery(account)).isPending;
  return (
    <div className="flex h-full flex-col gap-3 overflow-y-auto p-4" data-testid="page-mine" data-sub="portfolio">
      <div className="flex flex-wrap items-center gap-2">
        <select aria-label="账户" className="h-7 w-[160px] rounded border bg-bg px-2 text-[13px]" value={account} onChange={(e) => setAccount(e.target.value)}>
          <option value={ALL}>全部账户</option>
          {list.map((a) => (
            <option key={a.id} value={String(a.id)}>
              {a.name}
            </option>
          ))}
        </select>
        <Button size="sm" variant="outline" disabled={defaultAccount === undefined} onClick={() => defaultAccount !== undefined && setTx({ account_id: defaultAccount })}>
          ＋ 记一笔成交
        </Button>
        <Button size="sm" variant="outline" disabled={defaultAccount === undefined} onClick={() => setImporting(true)}>
          导入对账单
        </Button>
        <Button size="sm" variant="outline" onClick={() => setManaging(true)}>
          管理账户
        </Button>
        {none && <span className="text-[12px] text-fg-muted">先新建一个账户，再记录成交。</span>}
      </div>
      <SummaryPanel />
      {/* The positions' columns take about 1200 px: the distribution stands
          beside them only where both fit, else below, so that no column is
          behind a sideways scroll. */}
      <div className="@container">
        <div className="flex flex-col gap-3 @min-[1560px]:flex-row">
          <div className="min-w-0 flex-1">
            <PositionsPanel account={account} names={names} />
          </div>
          <DistributionPanel />
        </div>
      </div>
      <TransactionsPanel account={account} names={names} onEdit={setTx} hidden={positionsPending} />
      {managing && <AccountsDialog accounts={list} onClose={() => setManaging(false)} />}
      {importing && <ImportDialog accounts={list} initialAccount={defaultAccount} onClose={() => setImporting(false)} />}
      {tx && <TransactionDialog initial={tx} accounts={list} onClose={() => setTx(null)} />}
    </div>
  );
}
