// 我的 › 交易日志: dated entries on the left, the editor on the right. An entry
// may start from a ledger transaction ("写日志" on the portfolio page), and may
// carry one picture, chosen in the desktop shell or taken from a chart.

import { useEffect, useMemo, useRef, useState } from "react";
import { useInfiniteQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiGet, apiRequest, fetchBlob } from "@/api/client";
import { isAbortError } from "@/api/errors";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { isShell, openFileDialog } from "@/lib/shell";
import { useWrite } from "@/lib/write";
import type { ChartApi } from "@/chart/controller";
import { KlineView } from "@/chart/KlineView";
import { codeOf, label, localToday } from "@/format";
import { confirmDialog } from "@/widgets/confirm";
import { describeError } from "@/widgets/describeError";
import { SymbolPicker } from "@/widgets/inputs";
import { EmptyState, ErrorView } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input, Textarea } from "@/widgets/ui/input";
import { Skeleton } from "@/widgets/ui/misc";
import { useJournalHandOff } from "./journalHandOff";
import { TagEditor } from "./TagEditor";
import { trimmedOrNull } from "./tagRules";

export interface JournalEntry {
  id: number;
  transaction_id: number | null;
  symbol: string | null;
  name: string | null;
  date: string;
  title: string | null;
  reason: string | null;
  plan: string | null;
  emotion: string | null;
  tags: string[];
  image_path: string | null;
  updated_at: string;
}
interface JournalPage {
  items: JournalEntry[];
  next_cursor: string | number | null;
}
interface Draft {
  transaction_id: number | null;
  symbol: string | null;
  date: string;
  title: string;
  reason: string;
  plan: string;
  emotion: string | null;
  tags: string[];
}

const ALL = "__all";
const EMOTIONS = ["calm", "fomo", "fear", "greedy", "revenge", "other"];
// The editor's names of the fields the journal routes name in a refusal.
const FIELD_NAMES = {
  transaction_id: "关联成交记录",
  symbol: "股票",
  date: "日期",
  title: "标题",
  reason: "理由",
  plan: "计划",
  emotion: "情绪",
  tags: "标签",
  path: "附图",
  png_base64: "附图",
};
const failed = (e: unknown) => toast.error(describeError(e, FIELD_NAMES).title);

const blankDraft = (): Draft => ({ transaction_id: null, symbol: null, date: localToday(), title: "", reason: "", plan: "", emotion: null, tags: [] });
const draftOf = (e: JournalEntry): Draft => ({
  transaction_id: e.transaction_id,
  symbol: e.symbol,
  date: e.date,
  title: e.title ?? "",
  reason: e.reason ?? "",
  plan: e.plan ?? "",
  emotion: e.emotion,
  tags: [...(e.tags ?? [])],
});

/** The list line: "MM-DD 名称 · 标题". */
export function entryLine(e: Pick<JournalEntry, "date" | "name" | "symbol" | "title">): string {
  const who = e.name || (e.symbol ? codeOf(e.symbol) : "");
  return [e.date.slice(5), who].filter(Boolean).join(" ") + (e.title ? ` · ${e.title}` : "");
}

/** The entry's picture as an object URL, fetched again when the file or the entry changes and released when replaced. */
function useEntryImage(entry: JournalEntry | null) {
  const [state, setState] = useState<{ url: string | null; error: string | null }>({ url: null, error: null });
  const id = entry?.id;
  const path = entry?.image_path;
  const stamp = entry?.updated_at;
  useEffect(() => {
    if (id === undefined || !path) {
      setState({ url: null, error: null });
      return;
    }
    const ctl = new AbortController();
    let url: string | null = null;
    fetchBlob(`/journal/${id}/image`, ctl.signal).then(
      (blob) => {
        url = URL.createObjectURL(blob);
        setState({ url, error: null });
      },
      (e) => {
        if (!isAbortError(e)) setState({ url: null, error: describeError(e).title });
      },
    );
    return () => {
      ctl.abort();
      if (url) URL.revokeObjectURL(url);
    };
  }, [id, path, stamp]);
  return state;
}

function ScreenshotDialog({ entry, onClose }: { entry: JournalEntry; onClose: () => void }) {
  const api = useRef<ChartApi | null>(null);
  const client = useQueryClient();
  const use = useWrite(async () => {
    if (!api.current) return;
    try {
      await apiRequest("POST", `/journal/${entry.id}/image`, { body: { path: null, png_base64: api.current.imagePngBase64() } });
      invalidateKeys([["mine", "journal"]], client);
      onClose();
    } catch (e) {
      failed(e);
    }
  });
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-w-[860px]">
        <DialogHeader>
          <DialogTitle>从图表截图</DialogTitle>
        </DialogHeader>
        <div className="h-[420px]">
          <KlineView
            chartKey="journal-shot"
            symbol={entry.symbol ?? ""}
            period="1d"
            adjust="qfq"
            chartType="candle_solid"
            mainIndicators={[]}
            subIndicators={[]}
            drawings={false}
            live={false}
            onReady={(a) => (api.current = a)}
          />
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            取消
          </Button>
          <Button disabled={use.pending} onClick={() => void use()}>
            使用这张截图
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function Picture({ entry }: { entry: JournalEntry }) {
  const { url, error } = useEntryImage(entry);
  if (error) return <div className="text-[12px] text-danger">{error}</div>;
  if (!url) return null;
  return <img src={url} alt="附图" className="max-h-[320px] max-w-full rounded border object-contain" />;
}

function Editor({ entry, initial, onSaved, onClosed }: { entry: JournalEntry | null; initial: Draft; onSaved: (id: number) => void; onClosed: () => void }) {
  const [d, setD] = useState(initial);
  const [shot, setShot] = useState(false);
  const client = useQueryClient();
  const set = (change: Partial<Draft>) => setD((x) => ({ ...x, ...change }));
  const changed = () => invalidateKeys([["mine", "journal"]], client);
  const save = useWrite(async () => {
    const body = { ...d, title: trimmedOrNull(d.title), reason: trimmedOrNull(d.reason), plan: trimmedOrNull(d.plan) };
    try {
      const saved = entry
        ? (await apiRequest<JournalEntry>("PATCH", `/journal/${entry.id}`, { body })).data
        : (await apiRequest<JournalEntry>("POST", "/journal", { body })).data;
      changed();
      toast.success("已保存");
      onSaved(saved?.id ?? entry?.id ?? 0);
    } catch (e) {
      failed(e);
    }
  });
  const remove = useWrite(async () => {
    if (!entry) return;
    const ok = await confirmDialog({ title: "删除这条日志？", description: "日志和附图都会删除", confirmText: "删除", danger: true });
    if (!ok) return;
    try {
      await apiRequest("DELETE", `/journal/${entry.id}`);
      changed();
      onClosed();
    } catch (e) {
      failed(e);
    }
  });
  const choose = useWrite(async () => {
    if (!entry) return;
    try {
      const path = await openFileDialog([{ name: "图片", extensions: ["png", "jpg", "jpeg", "webp"] }]);
      if (!path) return;
      await apiRequest("POST", `/journal/${entry.id}/image`, { body: { path, png_base64: null } });
      changed();
    } catch (e) {
      failed(e);
    }
  });
  const row = "grid grid-cols-[120px_1fr] items-start gap-2 text-[13px]";
  return (
    <div className="grid gap-3 p-3">
      <label className={row}>
        <span className="pt-1 text-fg-muted">日期</span>
        <Input type="date" className="w-[160px]" max={localToday()} value={d.date} onChange={(e) => set({ date: e.target.value })} />
      </label>
      <div className={row}>
        <span className="pt-1 text-fg-muted">股票</span>
        <div className="flex items-center gap-2">
          <SymbolPicker value={d.symbol} onChange={(symbol) => set({ symbol })} placeholder="选择股票（可选）" />
          {d.transaction_id !== null && <span className="text-[12px] text-fg-muted">{`关联成交记录 #${d.transaction_id}`}</span>}
        </div>
      </div>
      <label className={row}>
        <span className="pt-1 text-fg-muted">标题</span>
        <Input maxLength={100} value={d.title} onChange={(e) => set({ title: e.target.value })} />
      </label>
      <label className={row}>
        <span className="pt-1 text-fg-muted">理由（当时为什么这么做）</span>
        <Textarea rows={4} maxLength={5000} value={d.reason} onChange={(e) => set({ reason: e.target.value })} />
      </label>
      <label className={row}>
        <span className="pt-1 text-fg-muted">计划（目标、止损、观察点）</span>
        <Textarea rows={4} maxLength={5000} value={d.plan} onChange={(e) => set({ plan: e.target.value })} />
      </label>
      <div className={row}>
        <span className="pt-1 text-fg-muted">情绪</span>
        <div className="flex flex-wrap gap-1" role="group" aria-label="情绪">
          {EMOTIONS.map((m) => (
            <Button key={m} size="xs" variant={d.emotion === m ? "default" : "outline"} aria-pressed={d.emotion === m} onClick={() => set({ emotion: d.emotion === m ? null : m })}>
              {label("emotion", m)}
            </Button>
          ))}
        </div>
      </div>
      <div className={row}>
        <span className="pt-1 text-fg-muted">标签</span>
        <TagEditor tags={d.tags} onChange={(tags) => set({ tags })} placeholder="回车添加" />
      </div>
      <div className={row}>
        <span className="pt-1 text-fg-muted">附图</span>
        {entry ? (
          <div className="grid gap-2">
            <div className="flex gap-2">
              {isShell() && (
                <Button size="sm" variant="outline" onClick={() => void choose()}>
                  选择图片
                </Button>
              )}
              <Button size="sm" variant="outline" disabled={!entry.symbol} onClick={() => setShot(true)}>
                从图表截图
              </Button>
            </div>
            <Picture entry={entry} />
          </div>
        ) : (
          <span className="pt-1 text-[12px] text-fg-muted">保存后才能添加附图</span>
        )}
      </div>
      <div className="flex gap-2">
        <Button disabled={save.pending} onClick={() => void save()}>
          保存
        </Button>
        {entry && (
          <Button variant="outline" className="text-danger" onClick={() => void remove()}>
            删除
          </Button>
        )}
      </div>
      {shot && entry && <ScreenshotDialog entry={entry} onClose={() => setShot(false)} />}
    </div>
  );
}

type Open = { kind: "none" } | { kind: "new"; draft: Draft; n: number } | { kind: "entry"; id: number };

export default function Journal() {
  const [symbol, setSymbol] = useState<string | null>(null);
  const [tag, setTag] = useState(ALL);
  const [open, setOpen] = useState<Open>(() => {
    const handed = useJournalHandOff.getState().takeDraft();
    return handed ? { kind: "new", n: 0, draft: { ...blankDraft(), transaction_id: handed.tx_id, symbol: handed.symbol, date: handed.trade_date } } : { kind: "none" };
  });
  const params = { ...(symbol ? { symbol } : {}), ...(tag !== ALL ? { tag } : {}), limit: 50 };
  const q = useInfiniteQuery({
    queryKey: queryKeys.mine.journal(params),
    initialPageParam: null as number | null,
    queryFn: async ({ pageParam, signal }) => (await apiGet<JournalPage>("/journal", { ...params, before: pageParam ?? undefined }, signal)).data,
    getNextPageParam: (last) => {
      const n = Number(last?.next_cursor ?? NaN);
      return last?.next_cursor === null || last?.next_cursor === undefined || !Number.isFinite(n) ? undefined : n;
    },
    staleTime: 60_000,
  });
  const entries = useMemo(() => (q.data?.pages ?? []).flatMap((p) => p?.items ?? []), [q.data]);
  const tags = useMemo(() => [...new Set(entries.flatMap((e) => e.tags ?? []))].sort(), [entries]);
  const current = open.kind === "entry" ? (entries.find((e) => e.id === open.id) ?? null) : null;
  const title = open.kind === "new" ? "新建日志" : open.kind === "entry" ? "编辑日志" : "日志内容";
  return (
    <div className="flex h-full flex-col gap-3 overflow-hidden p-4" data-testid="page-mine" data-sub="journal">
      <div className="flex flex-wrap items-center gap-2">
        <Button size="sm" variant="outline" onClick={() => setOpen((o) => ({ kind: "new", draft: blankDraft(), n: o.kind === "new" ? o.n + 1 : 0 }))}>
          ＋ 写日志
        </Button>
        <SymbolPicker value={symbol} onChange={(s) => setSymbol(s)} placeholder="全部股票" />
        {symbol && (
          <Button size="xs" variant="ghost" onClick={() => setSymbol(null)}>
            清除
          </Button>
        )}
        <select aria-label="标签" className="h-7 w-[128px] rounded border bg-bg px-2 text-[13px]" value={tag} onChange={(e) => setTag(e.target.value)}>
          <option value={ALL}>全部标签</option>
          {tags.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
        </select>
      </div>
      <div className="flex min-h-0 flex-1 flex-col gap-3 lg:flex-row">
        <section className="flex min-h-0 flex-col rounded-lg border bg-bg-elevated lg:w-[360px] lg:shrink-0">
          <h2 className="border-b px-3 py-2 text-[13px] font-semibold">日志</h2>
          <div className="min-h-0 flex-1 overflow-y-auto p-1">
            {q.isError ? (
              <ErrorView error={q.error} retry={() => void q.refetch()} />
            ) : q.isPending ? (
              Array.from({ length: 8 }, (_, i) => <Skeleton key={i} className="m-1 h-7" />)
            ) : entries.length === 0 ? (
              <EmptyState title="还没有交易日志" />
            ) : (
              entries.map((e) => (
                <button
                  key={e.id}
                  type="button"
                  className={`flex h-8 w-full items-center gap-2 rounded px-2 text-left text-[13px] hover:bg-bg-hover ${current?.id === e.id ? "bg-bg-active" : ""}`}
                  onClick={() => setOpen({ kind: "entry", id: e.id })}
                >
                  <span className="min-w-0 flex-1 truncate">{entryLine(e)}</span>
                  {e.emotion && <span className="rounded bg-bg-hover px-1 text-[11px]">{label("emotion", e.emotion)}</span>}
                </button>
              ))
            )}
            {q.hasNextPage && (
              <Button variant="ghost" size="sm" className="w-full" disabled={q.isFetchingNextPage} onClick={() => void q.fetchNextPage()}>
                {q.isFetchingNextPage ? "加载中…" : "加载更多"}
              </Button>
            )}
          </div>
        </section>
        <section className="min-h-0 flex-1 overflow-y-auto rounded-lg border bg-bg-elevated">
          <h2 className="border-b px-3 py-2 text-[13px] font-semibold">{title}</h2>
          {open.kind === "new" ? (
            <Editor key={`new-${open.n}`} entry={null} initial={open.draft} onSaved={(id) => setOpen({ kind: "entry", id })} onClosed={() => setOpen({ kind: "none" })} />
          ) : current ? (
            <Editor key={`${current.id}-${current.updated_at}`} entry={current} initial={draftOf(current)} onSaved={(id) => setOpen({ kind: "entry", id })} onClosed={() => setOpen({ kind: "none" })} />
          ) : (
            <EmptyState title="选择左侧的一条日志，或新建一条" />
          )}
        </section>
      </div>
    </div>
  );
}
