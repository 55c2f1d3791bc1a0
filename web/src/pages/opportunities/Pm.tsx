// Prediction markets: the searchable market list, the biggest probability
// moves and the watched markets beside a market's detail, the price gaps
// against paired Kalshi markets, and the rules relating markets to assets.
// An alert about a market opens this page on it (the route's marketId).

import { keepPreviousData, useInfiniteQuery, useQuery, useQueryClient } from "@tanstack/react-query";
import { useWrite, useWriteMutation } from "@/lib/write";
import { StarIcon, Trash2Icon, XIcon } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { toast } from "sonner";
import { errorsOf } from "@/alerts/ruleForm";
import { apiRequest, queryGet } from "@/api/client";
import { invalidateKeys } from "@/api/queryClient";
import { queryKeys } from "@/api/keys";
import { fmtDate, fmtProb, fmtUsd, label } from "@/format";
import type { components } from "@/lib/api-types";
import { errorText } from "@/widgets/describeError";
import { useNavStore } from "@/stores/nav";
import { readStored, writeStored } from "@/stores/storage";
import { confirmDialog } from "@/widgets/confirm";
import { DataTable, type Column } from "@/widgets/DataTable";
import { BoundedNumberInput, Segmented, SymbolPicker, useDebounced } from "@/widgets/inputs";
import { EmptyState, FreshnessBadge, QueryView, RiskNotice, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";
import { Skeleton } from "@/widgets/ui/misc";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/widgets/ui/select";
import { PmDetail, PpChange } from "./PmDetail";
import {
  marketsQuery,
  nextOffset,
  pairBody,
  PAIR_FIELD_NAMES,
  placeRelationErrors,
  PM_FILTERS,
  readFilters,
  relationBody,
  relationProblems,
  relationValid,
  type PmFilters,
  type RelationForm,
} from "./pmLogic";

type S = components["schemas"];
type Market = S["PmMarket"];
type Spread = S["PmSpread"];
type Relation = S["PmRelation"];
type TagCount = S["TagCount"];
type View = "markets" | "movers" | "watch" | "spreads" | "relations";

const useTags = () => useQuery({ queryKey: queryKeys.pm.tags(), queryFn: queryGet<TagCount[]>("/pm/tags"), staleTime: 600_000 });

function marketColumns(moverWindow: "1h" | "1d" | null): Column<Market>[] {
  const change = (id: string, header: string, width: number, pick: (m: Market) => number | null) => ({
    id,
    header,
    value: pick,
    cell: (m: Market) => <PpChange value={pick(m)} />,
    align: "right" as const,
    width,
  });
  return [
    {
      id: "q",
      header: "问题",
      value: (m) => m.question,
      cell: (m) => (
        <span className="block truncate" title={m.question}>
          {m.question}
        </span>
      ),
      width: 240,
    },
    { id: "p", header: "概率", value: (m) => m.yes_price, cell: (m) => fmtProb(m.yes_price), align: "right", width: 60 },
    ...(moverWindow
      ? [change("w", moverWindow === "1h" ? "1小时（百分点）" : "24小时（百分点）", 110, (m) => (moverWindow === "1h" ? m.change_1h : m.change_1d))]
      : [change("h", "1小时", 64, (m) => m.change_1h), change("d", "24小时", 64, (m) => m.change_1d), change("wk", "7天（百分点）", 90, (m) => m.change_1w)]),
    { id: "v", header: "24小时成交量", value: (m) => m.volume_24h, cell: (m) => fmtUsd(m.volume_24h), align: "right", width: 100 },
    { id: "end", header: "截止", value: (m) => m.end_date, cell: (m) => <span className="num">{fmtDate(m.end_date)}</span>, width: 92 },
    {
      id: "star",
      header: "",
      cell: (m) => (m.watched ? <StarIcon className="size-3.5 fill-warn text-warn" aria-label="已关注" /> : null),
      width: 28,
      sortable: false,
    },
  ];
}

function MarketTable({
  rows,
  selected,
  onSelect,
  moverWindow = null,
}: {
  rows: Market[];
  selected: string | null;
  onSelect: (id: string) => void;
  moverWindow?: "1h" | "1d" | null;
}) {
  const columns = useMemo(() => marketColumns(moverWindow), [moverWindow]);
  return (
    <DataTable
      columns={columns}
      rows={rows}
      rowKey={(m) => m.id}
      maxHeight={Math.max(240, window.innerHeight - 290)}
      onRowClick={(m) => onSelect(m.id)}
      rowClassName={(m) => (m.id === selected ? "bg-bg-active" : undefined)}
      empty={<EmptyState title="没有符合条件的市场" />}
    />
  );
}

const field = "flex items-center gap-1 text-xs text-fg-muted";

function LimitField({ label: text, value, onCommit }: { label: string; value: number | null; onCommit: (v: number | null) => void }) {
  return (
    <label className={field}>
      {text}
      <BoundedNumberInput optional min={0} ariaLabel={text} value={value} onChange={onCommit} />
    </label>
  );
}

function MarketsList({ selected, onSelect }: { selected: string | null; onSelect: (id: string) => void }) {
  const [filters, setFiltersState] = useState<PmFilters>(() => readFilters(readStored("opp.pm.filters", 1, PM_FILTERS)));
  const [text, setText] = useState(filters.q);
  const q = useDebounced(text, 300);
  const setFilters = (f: PmFilters) => {
    setFiltersState(f);
    writeStored("opp.pm.filters", 1, f);
  };
  useEffect(() => {
    if (q !== filters.q) setFilters({ ...filters, q });
    // only the debounced text drives this
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [q]);
  const tags = useTags();
  const list = useInfiniteQuery({
    queryKey: queryKeys.pm.markets(filters as unknown as Record<string, unknown>),
    queryFn: ({ pageParam, signal }) => queryGet<Market[]>("/pm/markets", marketsQuery(filters, pageParam))({ signal }),
    initialPageParam: 0,
    getNextPageParam: (_last, pages) => nextOffset(pages.map((p) => p.data)),
    staleTime: 60_000,
    placeholderData: keepPreviousData,
  });
  const rows = useMemo(() => list.data?.pages.flatMap((p) => p.data) ?? [], [list.data]);
  const first = list.data?.pages[0];
  return (
    <div className="flex flex-col gap-2">
      <div className="flex flex-wrap items-center gap-2">
        <Input className="h-7 w-48" placeholder="搜索问题" aria-label="搜索问题" value={text} onChange={(e) => setText(e.target.value)} />
        <span className={field}>
          标签
          <Select value={filters.tag || "__all"} onValueChange={(v) => setFilters({ ...filters, tag: v === "__all" ? "" : v })}>
            <SelectTrigger size="sm" aria-label="标签" className="text-xs">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value="__all">全部</SelectItem>
              {(tags.data?.data ?? []).map((t) => (
                <SelectItem key={t.tag} value={t.tag}>
                  {t.tag}（{t.count}）
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        </span>
        <span className={field}>
          排序
          <Select value={filters.sort} onValueChange={(v) => setFilters({ ...filters, sort: v as PmFilters["sort"] })}>
            <SelectTrigger size="sm" aria-label="排序" className="text-xs">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value="volume_24h">24小时成交量</SelectItem>
              <SelectItem value="change_1d">24小时变化</SelectItem>
              <SelectItem value="change_1h">1小时变化</SelectItem>
              <SelectItem value="liquidity">流动性</SelectItem>
              <SelectItem value="end_date">截止时间</SelectItem>
            </SelectContent>
          </Select>
        </span>
        <LimitField label="最低流动性" value={filters.min_liquidity} onCommit={(v) => setFilters({ ...filters, min_liquidity: v })} />
        <LimitField label="最低24小时成交量" value={filters.min_volume_24h} onCommit={(v) => setFilters({ ...filters, min_volume_24h: v })} />
        <FreshnessBadge meta={first?.meta} compact />
      </div>
      <QueryView
        query={list}
        skeleton={<Skeleton className="h-[480px] w-full" />}
        render={() => <MarketTable rows={rows} selected={selected} onSelect={onSelect} />}
      />
      {list.hasNextPage && rows.length >= 100 && (
        <Button variant="outline" size="sm" className="self-center" disabled={list.isFetchingNextPage} onClick={() => void list.fetchNextPage()}>
          {list.isFetchingNextPage ? "加载中…" : "加载更多"}
        </Button>
      )}
    </div>
  );
}

function MoversList({ selected, onSelect }: { selected: string | null; onSelect: (id: string) => void }) {
  const [win, setWin] = useState<"1h" | "1d">("1d");
  const q = useQuery({
    queryKey: queryKeys.pm.movers({ window: win }),
    queryFn: queryGet<Market[]>("/pm/movers", { window: win, min_volume_24h: 10000, limit: 50 }),
    staleTime: 60_000,
    placeholderData: keepPreviousData,
  });
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2 text-xs">
        <Segmented
          ariaLabel="窗口"
          value={win}
          options={[
            { value: "1h", label: "1小时" },
            { value: "1d", label: "24小时" },
          ]}
          onChange={setWin}
        />
        <span className="text-fg-muted">按概率变化的绝对值排序；只看 24 小时成交量 ≥ $10,000 的市场</span>
        <FreshnessBadge meta={q.data?.meta} compact />
      </div>
      <QueryView
        query={q}
        skeleton={<Skeleton className="h-[480px] w-full" />}
        render={({ data }) => <MarketTable rows={data} selected={selected} onSelect={onSelect} moverWindow={win} />}
      />
    </div>
  );
}

function WatchList({ selected, onSelect }: { selected: string | null; onSelect: (id: string) => void }) {
  const q = useQuery({ queryKey: queryKeys.pm.watch(), queryFn: queryGet<Market[]>("/pm/watch"), staleTime: 60_000 });
  return (
    <QueryView
      query={q}
      skeleton={<Skeleton className="h-[480px] w-full" />}
      isEmpty={(d) => d.data.length === 0}
      empty={<EmptyState title="还没有关注的市场" description="在市场详情里点星标关注" />}
      render={({ data }) => <MarketTable rows={data} selected={selected} onSelect={onSelect} />}
    />
  );
}

// ---- spreads ----

function useInvalidate(key: readonly unknown[]) {
  const qc = useQueryClient();
  return () => invalidateKeys([key], qc);
}

export function PairDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (v: boolean) => void }) {
  const [text, setText] = useState("");
  const q = useDebounced(text, 300);
  const [chosen, setChosen] = useState<Market | null>(null);
  const [ticker, setTicker] = useState("");
  const [note, setNote] = useState("");
  const [error, setError] = useState<string | null>(null);
  const refresh = useInvalidate(queryKeys.pm.spreads());
  const search = useQuery({
    queryKey: queryKeys.pm.markets({ ...PM_FILTERS, q, pick: true }),
    queryFn: queryGet<Market[]>("/pm/markets", marketsQuery({ ...PM_FILTERS, q }, 0)),
    enabled: open,
    staleTime: 60_000,
  });
  const add = useWriteMutation({
    mutationFn: () => apiRequest<unknown>("POST", "/pm/pairs", { body: pairBody(chosen!.id, ticker, note) }),
    onSuccess: () => {
      refresh();
      setText("");
      setChosen(null);
      setTicker("");
      setNote("");
      setError(null);
      onOpenChange(false);
    },
    onError: (e) => setError(errorText(e, PAIR_FIELD_NAMES)),
  });
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>添加配对</DialogTitle>
        </DialogHeader>
        <div className="flex flex-col gap-2 text-xs">
          <Input placeholder="搜索 Polymarket 市场" aria-label="搜索 Polymarket 市场" value={text} onChange={(e) => setText(e.target.value)} />
          <div className="max-h-48 overflow-y-auto">
            {(search.data?.data ?? []).slice(0, 30).map((m) => (
              <button
                key={m.id}
                type="button"
                className={`block w-full truncate px-1 py-0.5 text-left hover:bg-bg-hover ${chosen?.id === m.id ? "bg-bg-active text-brand" : ""}`}
                onClick={() => setChosen(m)}
              >
                {m.question}
              </button>
            ))}
          </div>
          <Input placeholder="Kalshi 代码" aria-label="Kalshi 代码" value={ticker} onChange={(e) => setTicker(e.target.value)} />
          <Input placeholder="备注（可选）" aria-label="备注（可选）" value={note} onChange={(e) => setNote(e.target.value)} />
          {error && <div className="text-danger">{error}</div>}
        </div>
        <DialogFooter>
          <Button size="sm" disabled={!chosen || ticker.trim() === "" || add.isPending} onClick={() => add.mutate()}>
            添加
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function SpreadsView() {
  const q = useQuery({ queryKey: queryKeys.pm.spreads(), queryFn: queryGet<Spread[]>("/pm/spreads"), staleTime: 60_000 });
  const [adding, setAdding] = useState(false);
  const refresh = useInvalidate(queryKeys.pm.spreads());
  const remove = useWrite(
    async (s: Spread) => {
      if (!(await confirmDialog({ title: "删除这个配对？", confirmText: "删除" }))) return;
      try {
        await apiRequest("DELETE", `/pm/pairs/${s.pair_id}`);
        refresh();
      } catch (e) {
        toast.error(errorText(e));
      }
    },
    (s) => String(s.pair_id),
  );
  return (
    <SectionCard>
      <div className="flex items-center gap-2 pb-2 text-xs">
        <Button size="sm" variant="outline" onClick={() => setAdding(true)}>
          添加配对
        </Button>
        <span className="text-fg-muted">配对由你手动指定（数据待验证）</span>
        <FreshnessBadge meta={q.data?.meta} compact />
      </div>
      {q.data?.meta?.note && <div className="pb-2 text-xs text-warn">{q.data.meta.note}</div>}
      <QueryView
        query={q}
        skeleton={<Skeleton className="h-48 w-full" />}
        isEmpty={(d) => d.data.length === 0}
        empty={
          <EmptyState
            title="还没有配对"
            description="在 Kalshi 网站打开同一个问题的市场，网址最后一段（全大写、带连字符）就是 Kalshi 代码。两个平台的措辞、结算来源和截止时间常有差别，确认是同一件事后再配对，之后这里会显示两边概率差了多少。"
          />
        }
        render={({ data }) => (
          <table className="w-full text-xs" data-testid="pm-spreads">
            <thead className="text-fg-muted">
              <tr>
                <th className="text-left font-normal">问题</th>
                <th className="text-left font-normal">Kalshi 代码</th>
                <th className="text-right font-normal">Polymarket</th>
                <th className="text-right font-normal">Kalshi</th>
                <th className="text-right font-normal">相差（百分点）</th>
                <th className="text-left font-normal">说明</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {data.map((s) => (
                <tr key={s.pair_id} className="border-t border-border/40">
                  <td className="py-1">{s.question}</td>
                  <td className="font-mono">{s.kalshi_ticker}</td>
                  <td className="num text-right">{fmtProb(s.pm_yes)}</td>
                  <td className="num text-right">{fmtProb(s.kalshi_yes)}</td>
                  <td className="text-right">
                    <PpChange value={s.diff} />
                  </td>
                  <td className="text-fg-muted">{s.note}</td>
                  <td>
                    <Button variant="ghost" size="icon" className="size-6" aria-label="删除" onClick={() => void remove(s)}>
                      <Trash2Icon className="size-3.5" />
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      />
      <div className="pt-2 text-xs text-fg-subtle">两个平台的规则、结算来源和截止时间可能不同，价差不代表无风险机会。</div>
      <PairDialog open={adding} onOpenChange={setAdding} />
    </SectionCard>
  );
}

// ---- relation rules ----

const RELATIONS = ["利率敏感", "油价相关", "直接相关", "产业链相关", "政策不确定性", "风险情绪"];
const emptyTarget = () => ({ symbol: null, name: "", relation: "", note: "" });

function formOf(r: Relation | null): RelationForm {
  if (!r) return { match_type: "keyword", pattern: "", note: "", targets: [emptyTarget()] };
  return {
    match_type: r.match_type === "tag" ? "tag" : "keyword",
    pattern: r.pattern,
    note: r.note ?? "",
    targets: r.targets.map((t) => ({ symbol: t.symbol, name: t.name ?? t.symbol, relation: t.relation, note: t.note ?? "" })),
  };
}

export function RelationEditor({ rule, onClose }: { rule: Relation | null; onClose: () => void }) {
  const [f, setF] = useState<RelationForm>(() => formOf(rule));
  // Problems by the form's paths ("pattern", "targets[2].relation", "" for the whole rule).
  const [problems, setProblems] = useState<Record<string, string>>({});
  const tags = useTags();
  const refresh = useInvalidate(queryKeys.pm.all());
  const save = useWriteMutation({
    mutationFn: () =>
      rule
        ? apiRequest<unknown>("PATCH", `/pm/relations/${rule.id}`, { body: relationBody(f) })
        : apiRequest<unknown>("POST", "/pm/relations", { body: relationBody(f) }),
    onSuccess: () => {
      refresh();
      onClose();
    },
    onError: (e) => setProblems(placeRelationErrors(f, errorsOf(e))),
  });
  const submit = () => {
    const found = relationProblems(f);
    setProblems(found);
    if (Object.keys(found).length === 0) save.mutate();
  };
  const setTarget = (i: number, patch: Partial<RelationForm["targets"][number]>) =>
    setF({ ...f, targets: f.targets.map((t, k) => (k === i ? { ...t, ...patch } : t)) });
  const under = (path: string) =>
    problems[path] ? (
      <div className="text-danger" role="alert">
        {problems[path]}
      </div>
    ) : null;
  return (
    <Dialog open onOpenChange={(v) => !v && onClose()}>
      <DialogContent className="max-w-2xl">
        <DialogHeader>
          <DialogTitle>{rule ? "编辑关联规则" : "新建关联规则"}</DialogTitle>
        </DialogHeader>
        <div className="flex flex-col gap-2 text-xs">
          <div className="flex items-center gap-2">
            <span className="text-fg-muted">匹配方式</span>
            <Segmented
              ariaLabel="匹配方式"
              value={f.match_type}
              options={[
                { value: "keyword", label: "关键词" },
                { value: "tag", label: "标签" },
              ]}
              onChange={(v) => setF({ ...f, match_type: v, pattern: "" })}
            />
          </div>
          {f.match_type === "keyword" ? (
            <>
              <Input placeholder="例如 Fed|rate cut|降息" aria-label="匹配内容" value={f.pattern} onChange={(e) => setF({ ...f, pattern: e.target.value })} />
              {under("pattern")}
              <div className="text-fg-subtle">用 | 分隔多个关键词（不是正则表达式），英文按整词匹配，中文按包含匹配</div>
            </>
          ) : (
            <Select value={f.pattern || "__none"} onValueChange={(v) => setF({ ...f, pattern: v === "__none" ? "" : v })}>
              <SelectTrigger size="sm" aria-label="标签" className="text-xs">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                <SelectItem value="__none">选择标签</SelectItem>
                {(tags.data?.data ?? []).map((t) => (
                  <SelectItem key={t.tag} value={t.tag}>
                    {t.tag}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          )}
          <div className="text-fg-muted">关联资产</div>
          <datalist id="pm-relations">
            {RELATIONS.map((r) => (
              <option key={r} value={r} />
            ))}
          </datalist>
          {under("targets")}
          {f.targets.map((t, i) => (
            <div key={i} data-testid="relation-target">
              <div className="flex items-center gap-2">
                <SymbolPicker value={t.symbol} onChange={(symbol, name) => setTarget(i, { symbol, name })} />
                <Input
                  className="h-7 w-32"
                  placeholder="关系"
                  aria-label="关系"
                  aria-invalid={problems[`targets[${i}].relation`] ? true : undefined}
                  list="pm-relations"
                  value={t.relation}
                  onChange={(e) => setTarget(i, { relation: e.target.value })}
                />
                <Input className="h-7 flex-1" placeholder="备注" aria-label="备注" value={t.note} onChange={(e) => setTarget(i, { note: e.target.value })} />
                <Button
                  variant="ghost"
                  size="icon"
                  className="size-6"
                  aria-label="移除"
                  onClick={() => {
                    setF({ ...f, targets: f.targets.filter((_, k) => k !== i) });
                    setProblems({});
                  }}
                >
                  <XIcon className="size-3.5" />
                </Button>
              </div>
              {["symbol", "relation", "name", "note"].map((k) => (
                <div key={k}>{under(`targets[${i}].${k}`)}</div>
              ))}
            </div>
          ))}
          <Button variant="ghost" size="sm" className="self-start" onClick={() => setF({ ...f, targets: [...f.targets, emptyTarget()] })}>
            加一行
          </Button>
          <Input placeholder="规则备注（可选）" aria-label="规则备注（可选）" value={f.note} onChange={(e) => setF({ ...f, note: e.target.value })} />
          {under("note")}
          {under("")}
        </div>
        <DialogFooter>
          <Button size="sm" disabled={!relationValid(f) || save.isPending} onClick={submit}>
            保存
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function RelationsView() {
  const q = useQuery({ queryKey: queryKeys.pm.relations(), queryFn: queryGet<Relation[]>("/pm/relations"), staleTime: 300_000 });
  const [editing, setEditing] = useState<Relation | null | "new">(null);
  const refresh = useInvalidate(queryKeys.pm.all());
  const remove = useWrite(
    async (r: Relation) => {
      if (!(await confirmDialog({ title: "删除这条规则？", confirmText: "删除" }))) return;
      try {
        await apiRequest("DELETE", `/pm/relations/${r.id}`);
        refresh();
      } catch (e) {
        toast.error(errorText(e));
      }
    },
    (r) => String(r.id),
  );
  const columns = useMemo<Column<Relation>[]>(
    () => [
      { id: "type", header: "匹配方式", value: (r) => r.match_type, cell: (r) => label("pmMatchType", r.match_type), width: 80 },
      { id: "pattern", header: "匹配内容", value: (r) => r.pattern, width: 180 },
      { id: "targets", header: "关联资产", cell: (r) => r.targets.map((t) => `${t.name || t.symbol}（${t.relation}）`).join("，"), width: 280, sortable: false },
      { id: "note", header: "备注", cell: (r) => r.note ?? "", width: 160, sortable: false },
      { id: "origin", header: "来源", value: (r) => r.origin, cell: (r) => label("pmOrigin", r.origin), width: 60 },
      {
        id: "del",
        header: "",
        cell: (r) => (
          <Button
            variant="ghost"
            size="icon"
            className="size-6"
            aria-label="删除"
            onClick={(e) => {
              e.stopPropagation();
              void remove(r);
            }}
          >
            <Trash2Icon className="size-3.5" />
          </Button>
        ),
        width: 36,
        sortable: false,
      },
    ],
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  return (
    <SectionCard>
      <Button size="sm" variant="outline" className="mb-2" onClick={() => setEditing("new")}>
        新建规则
      </Button>
      <QueryView
        query={q}
        skeleton={<Skeleton className="h-48 w-full" />}
        isEmpty={(d) => d.data.length === 0}
        empty={<EmptyState title="还没有关联规则" />}
        render={({ data }) => <DataTable columns={columns} rows={data} rowKey={(r) => String(r.id)} maxHeight={560} onRowClick={setEditing} />}
      />
      {editing !== null && <RelationEditor rule={editing === "new" ? null : editing} onClose={() => setEditing(null)} />}
    </SectionCard>
  );
}

// ---- the page ----

export default function PmView() {
  const route = useNavStore((s) => s.route);
  const [view, setView] = useState<View>("markets");
  const [selected, setSelected] = useState<string | null>(route.params?.marketId ?? null);
  // A route naming a market (an alert's link) selects it on the market list.
  useEffect(() => {
    const id = route.tab === "opportunities" ? route.params?.marketId : undefined;
    if (id) {
      setSelected(id);
      setView("markets");
    }
  }, [route]);
  const list =
    view === "markets" ? (
      <MarketsList selected={selected} onSelect={setSelected} />
    ) : view === "movers" ? (
      <MoversList selected={selected} onSelect={setSelected} />
    ) : (
      <WatchList selected={selected} onSelect={setSelected} />
    );
  return (
    <div className="flex flex-col gap-3 p-4" data-testid="opp-pm">
      <Segmented
        ariaLabel="视图"
        value={view}
        options={[
          { value: "markets", label: "市场" },
          { value: "movers", label: "突变榜" },
          { value: "watch", label: "关注" },
          { value: "spreads", label: "与 Kalshi 价差" },
          { value: "relations", label: "关联规则" },
        ]}
        onChange={setView}
      />
      {view === "spreads" ? (
        <SpreadsView />
      ) : view === "relations" ? (
        <RelationsView />
      ) : (
        // The list gets the room its columns need at 1280 px; the detail takes the rest.
        <div className="grid grid-cols-1 gap-3 lg:grid-cols-[minmax(0,5fr)_minmax(0,3fr)]">
          <SectionCard>{list}</SectionCard>
          <SectionCard title="详情">
            {selected ? <PmDetail key={selected} id={selected} onSelect={setSelected} /> : <EmptyState title="点一行查看详情" />}
          </SectionCard>
        </div>
      )}
      <RiskNotice kind="pm" />
    </div>
  );
}

