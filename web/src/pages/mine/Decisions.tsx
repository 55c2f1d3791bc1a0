// 我的 › 决策复盘: market views recorded on a stock, ETF or index, judged by the
// backend at their due date, with accuracy statistics. Direction, horizon and
// confidence are fixed once recorded; only the reason and tags change later.

import { useState } from "react";
import { keepPreviousData, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiGet, apiRequest } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { AiTaskButton } from "@/ai/controls";
import { changeClass, codeOf, fmtNumber, fmtPct, label } from "@/format";
import { useWrite } from "@/lib/write";
import { confirmDialog } from "@/widgets/confirm";
import { DataTable, type Column } from "@/widgets/DataTable";
import { describeError } from "@/widgets/describeError";
import { CheckedInput, RefusedNote, Segmented, SymbolPicker, useRefusedFields } from "@/widgets/inputs";
import { EmptyState, FreshnessBadge, InfoTip, QueryView } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Textarea } from "@/widgets/ui/input";
import { Skeleton } from "@/widgets/ui/misc";
import { Tip } from "@/widgets/ui/popover";
import { SymbolLink } from "@/widgets/symbol";
import { confidenceNotBetter, DECISION_FIELD_NAMES, groupLine, viewDateRefusal, viewDateWindow, viewSymbolAllowed, type GroupStat } from "./decisionRules";
import { TagEditor } from "./TagEditor";
import { trimmedOrNull } from "./tagRules";

interface Decision {
  id: number;
  date: string;
  symbol: string;
  name: string;
  view: string;
  horizon_days: number;
  confidence: number;
  price: number | null;
  due_date: string;
  outcome_ret_pct: number | null;
  outcome_excess_pct: number | null;
  correct: boolean | null;
  reason: string | null;
  tags: string[];
  benchmark: string | null;
}
interface Stats {
  n: number;
  evaluated: number;
  accuracy_ratio: number | null;
  by_view: GroupStat[];
  by_horizon: GroupStat[];
  by_confidence: GroupStat[];
  by_tag: GroupStat[];
}
type Status = "all" | "open" | "evaluated";

const RULE_TIP =
  "到期时涨跌幅超过 ±1%（5 日）/ ±2%（20 日）/ ±3%（60 日）算上涨或下跌，以内算基本持平；偏多对上涨、偏空对下跌、中性对基本持平算一致。相对基准的超额只显示，不参与判定。";
const failed = (e: unknown) => toast.error(describeError(e).title);
const changed = (client: QueryClient) => invalidateKeys([["mine", "decisions"]], client);

function Stars({ value, onPick }: { value: number; onPick?: (n: number) => void }) {
  return (
    <span className="inline-flex" aria-label={onPick ? undefined : `信心 ${value}`} role={onPick ? "group" : "img"}>
      {[1, 2, 3, 4, 5].map((n) =>
        onPick ? (
          <button key={n} type="button" aria-label={`信心 ${n}`} aria-pressed={n === value} className={n <= value ? "text-warn" : "text-fg-subtle"} onClick={() => onPick(n)}>
            ★
          </button>
        ) : (
          <span key={n} className={n <= value ? "text-warn" : "text-fg-subtle"}>
            ★
          </span>
        ),
      )}
    </span>
  );
}

function useStats() {
  return useQuery({
    queryKey: queryKeys.mine.decisionStats(),
    queryFn: ({ signal }) => apiGet<Stats>("/decisions/stats", undefined, signal),
    staleTime: 60_000,
  });
}

function StatsPanel() {
  const q = useStats();
  return (
    <section className="rounded-lg border bg-bg-elevated">
      <header className="flex items-center gap-2 border-b px-3 py-2">
        <h2 className="text-[13px] font-semibold">统计</h2>
        <FreshnessBadge meta={q.data?.meta} compact />
      </header>
      <div className="grid gap-1 p-3 text-[13px]">
        <QueryView
          query={q}
          skeleton={<Skeleton className="h-[84px] w-full" />}
          render={({ data: s }) => (
            <>
              <div className="flex items-center gap-1">
                <span>{`已检验 ${s.evaluated} 条 / 共 ${s.n} 条 ·`}</span>
                {s.accuracy_ratio === null ? (
                  <span className="text-fg-muted">已检验少于 5 条，暂不统计</span>
                ) : (
                  <span>
                    判断与实际一致 <b className="num">{`${Math.round(s.accuracy_ratio * 100)}%`}</b>
                  </span>
                )}
                <InfoTip text={RULE_TIP} />
              </div>
              {s.accuracy_ratio !== null && (
                <div className="grid gap-0.5 text-[12px] text-fg-muted">
                  <div>按方向：{groupLine("view", s.by_view)}</div>
                  <div>按周期：{groupLine("horizon", s.by_horizon)}</div>
                  <div>按信心：{groupLine("confidence", s.by_confidence)}</div>
                  {s.by_tag.length > 0 && <div>按标签：{groupLine("tag", s.by_tag)}</div>}
                </div>
              )}
              {confidenceNotBetter(s.by_confidence) && <div className="text-warn">高信心的判断并没有更准</div>}
            </>
          )}
        />
      </div>
    </section>
  );
}

function Result({ d }: { d: Decision }) {
  if (d.correct === null) return <span className="text-fg-muted">待检验</span>;
  return d.correct ? <span className="text-brand">✓ 一致</span> : <span className="text-fg-muted">✗ 不一致</span>;
}

const Pct = ({ v }: { v: number | null }) => <span className={`num ${changeClass(v)}`}>{fmtPct(v)}</span>;

function NewDialog({ onClose }: { onClose: () => void }) {
  const client = useQueryClient();
  const [symbol, setSymbol] = useState<string | null>(null);
  // Null until a date is typed: today, in the chosen security's market as the route reckons it.
  const [typedDate, setDate] = useState<string | null>(null);
  const [view, setView] = useState("bull");
  const [horizon, setHorizon] = useState("20");
  const [confidence, setConfidence] = useState(3);
  const [benchmark, setBenchmark] = useState<string | null>(null);
  const [reason, setReason] = useState("");
  const [tags, setTags] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const refused = useRefusedFields();
  const dates = viewDateWindow(symbol);
  const date = typedDate ?? dates.latest;
  const save = useWrite(async () => {
    if (!symbol) return;
    // The date typed just before this click has been judged, though not yet drawn.
    if (refused.reasonNow() !== null) return;
    if (!viewSymbolAllowed(symbol)) return setError("只支持 A 股、港股、美股的股票、ETF 和指数");
    setError(null);
    try {
      const body = { symbol, date, view, horizon_days: Number(horizon), confidence, benchmark, reason: trimmedOrNull(reason), tags };
      await apiRequest("POST", "/decisions", { body });
      changed(client);
      onClose();
    } catch (e) {
      setError(describeError(e, DECISION_FIELD_NAMES).title);
    }
  });
  const row = "grid grid-cols-[90px_1fr] items-center gap-2 text-[13px]";
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-w-[520px]">
        <DialogHeader>
          <DialogTitle>记录判断</DialogTitle>
        </DialogHeader>
        <div className="grid gap-2">
          <div className={row}>
            <span className="text-fg-muted">证券</span>
            <SymbolPicker value={symbol} onChange={(s) => setSymbol(s)} placeholder="选择股票、ETF 或指数" />
          </div>
          <label className={row}>
            <span className="text-fg-muted">日期</span>
            <CheckedInput
              type="date"
              className="w-[160px]"
              min={dates.earliest}
              max={dates.latest}
              value={date}
              onChange={setDate}
              check={(t) => viewDateRefusal(t, dates)}
              onError={refused.reporter("date", "日期")}
            />
          </label>
          <div className={row}>
            <span className="text-fg-muted">判断</span>
            <Segmented ariaLabel="判断" value={view} onChange={setView} options={["bull", "bear", "neutral"].map((v) => ({ value: v, label: label("decisionView", v) }))} />
          </div>
          <div className={row}>
            <span className="text-fg-muted">周期</span>
            <Segmented ariaLabel="周期" value={horizon} onChange={setHorizon} options={["5", "20", "60"].map((h) => ({ value: h, label: `${h} 个交易日` }))} />
          </div>
          <div className={row}>
            <span className="text-fg-muted">信心</span>
            <Stars value={confidence} onPick={setConfidence} />
          </div>
          <div className={row}>
            <span className="text-fg-muted">基准（可选）</span>
            <div className="flex items-center gap-2">
              <SymbolPicker value={benchmark} onChange={(s) => setBenchmark(s)} placeholder="默认：沪深300 / 恒生指数 / 标普500" />
              {benchmark && (
                <Button size="xs" variant="ghost" onClick={() => setBenchmark(null)}>
                  {`清除 ${codeOf(benchmark)}`}
                </Button>
              )}
            </div>
          </div>
          <label className={row}>
            <span className="text-fg-muted">理由</span>
            <Textarea rows={3} maxLength={5000} value={reason} onChange={(e) => setReason(e.target.value)} />
          </label>
          <div className={row}>
            <span className="text-fg-muted">标签</span>
            <TagEditor tags={tags} onChange={setTags} placeholder="回车添加标签" />
          </div>
          {error && <div className="text-[12px] text-danger">{error}</div>}
        </div>
        <RefusedNote fields={refused} />
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            取消
          </Button>
          <Button disabled={!symbol || save.pending || refused.blocked} onClick={() => void save()}>
            保存
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function EditDialog({ d, onClose }: { d: Decision; onClose: () => void }) {
  const client = useQueryClient();
  const [reason, setReason] = useState(d.reason ?? "");
  const [tags, setTags] = useState<string[]>(d.tags ?? []);
  const save = useWrite(async () => {
    try {
      await apiRequest("PATCH", `/decisions/${d.id}`, { body: { reason: trimmedOrNull(reason), tags } });
      changed(client);
      onClose();
    } catch (e) {
      toast.error(describeError(e, DECISION_FIELD_NAMES).title);
    }
  });
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-w-[480px]">
        <DialogHeader>
          <DialogTitle>{`编辑判断 · ${d.name}`}</DialogTitle>
        </DialogHeader>
        <p className="text-[12px] text-fg-muted">判断、周期和信心记录后不能修改，只能改理由和标签。</p>
        <Textarea aria-label="理由" rows={4} maxLength={5000} value={reason} onChange={(e) => setReason(e.target.value)} />
        <TagEditor tags={tags} onChange={setTags} placeholder="回车添加标签" />
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            取消
          </Button>
          <Button disabled={save.pending} onClick={() => void save()}>
            保存
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

async function remove(d: Decision, client: QueryClient) {
  const ok = await confirmDialog({ title: "删除这条判断？", confirmText: "删除", danger: true });
  if (!ok) return;
  try {
    await apiRequest("DELETE", `/decisions/${d.id}`);
    changed(client);
  } catch (e) {
    failed(e);
  }
}

export default function Decisions() {
  const [status, setStatus] = useState<Status>("all");
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<Decision | null>(null);
  const client = useQueryClient();
  const removeOne = useWrite((d: Decision) => remove(d, client), (d) => String(d.id));
  const stats = useStats();
  const q = useQuery({
    queryKey: queryKeys.mine.decisions(status),
    queryFn: ({ signal }) => apiGet<Decision[]>("/decisions", { status }, signal),
    staleTime: 60_000,
    placeholderData: keepPreviousData,
  });
  const evaluated = stats.data?.data?.evaluated ?? 0;
  const columns: Column<Decision>[] = [
    { id: "date", header: "日期", width: 90, value: (d) => d.date, cell: (d) => <span className="num">{d.date}</span> },
    { id: "symbol", header: "股票", width: 110, value: (d) => d.symbol, cell: (d) => <SymbolLink symbol={d.symbol} name={d.name} /> },
    { id: "view", header: "判断", width: 56, value: (d) => d.view, cell: (d) => label("decisionView", d.view) },
    { id: "horizon", header: "周期", width: 56, value: (d) => d.horizon_days, cell: (d) => `${d.horizon_days} 日` },
    { id: "confidence", header: "信心", width: 80, value: (d) => d.confidence, cell: (d) => <Stars value={d.confidence} /> },
    { id: "price", header: "当时价格", width: 80, align: "right", value: (d) => d.price, cell: (d) => <span className="num">{fmtNumber(d.price, 2)}</span> },
    { id: "due", header: "到期日", width: 90, value: (d) => d.due_date, cell: (d) => <span className="num">{d.due_date}</span> },
    { id: "ret", header: "到期涨跌", width: 80, align: "right", value: (d) => d.outcome_ret_pct, cell: (d) => <Pct v={d.outcome_ret_pct} /> },
    { id: "excess", header: "相对基准", width: 80, align: "right", value: (d) => d.outcome_excess_pct, cell: (d) => <Pct v={d.outcome_excess_pct} /> },
    { id: "result", header: "结果", width: 70, value: (d) => (d.correct === null ? 2 : d.correct ? 1 : 0), cell: (d) => <Result d={d} /> },
    {
      id: "reason",
      header: "理由",
      width: 240,
      sortable: false,
      cell: (d) =>
        d.reason ? (
          <Tip text={d.reason}>
            <span className="block max-w-[240px] truncate">{d.reason}</span>
          </Tip>
        ) : (
          ""
        ),
    },
    { id: "tags", header: "标签", width: 100, sortable: false, cell: (d) => (d.tags ?? []).join("、") },
    {
      id: "actions",
      header: "",
      width: 100,
      sortable: false,
      cell: (d) => (
        <span className="flex gap-1">
          <Button size="xs" variant="ghost" onClick={() => setEditing(d)}>
            编辑
          </Button>
          <Button size="xs" variant="ghost" className="text-danger" onClick={() => void removeOne(d)}>
            删除
          </Button>
        </span>
      ),
    },
  ];
  return (
    <div className="flex h-full flex-col gap-3 overflow-y-auto p-4" data-testid="page-mine" data-sub="decisions">
      <div className="flex flex-wrap items-center gap-2">
        <Button size="sm" variant="outline" onClick={() => setCreating(true)}>
          ＋ 记录判断
        </Button>
        <Segmented
          ariaLabel="状态"
          value={status}
          onChange={setStatus}
          options={[
            { value: "all", label: "全部" },
            { value: "open", label: "待检验" },
            { value: "evaluated", label: "已检验" },
          ]}
        />
        <span className="ml-auto">
          <AiTaskButton
            runKey="decision_review"
            target="sidebar"
            task="decision_review"
            params={{}}
            label="AI 复盘"
            disabled={evaluated < 5}
            disabledReason="至少需要 5 条已检验的判断"
          />
        </span>
      </div>
      <StatsPanel />
      <section className="flex min-h-0 flex-col rounded-lg border bg-bg-elevated">
        <header className="flex items-center gap-2 border-b px-3 py-2">
          <h2 className="text-[13px] font-semibold">判断记录</h2>
          <FreshnessBadge meta={q.data?.meta} compact />
        </header>
        <div className="min-h-0 p-2">
          <QueryView
            query={q}
            isEmpty={(r) => (r.data ?? []).length === 0}
            empty={<EmptyState title="还没有记录判断" />}
            render={(r) => <DataTable tableId="mine-decisions" columns={columns} rows={r.data} rowKey={(d) => String(d.id)} />}
          />
        </div>
      </section>
      {creating && <NewDialog onClose={() => setCreating(false)} />}
      {editing && <EditDialog d={editing} onClose={() => setEditing(null)} />}
    </div>
  );
}
