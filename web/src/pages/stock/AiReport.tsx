// The stock page's AI report: a report started by the user (standard or a
// bull-and-bear debate), streamed into the symbol's thread, every earlier
// report of the symbol on the left, follow-up questions below. The last
// report of each symbol is remembered so the view reopens on it.

import { useEffect } from "react";
import { toast } from "sonner";
import { useQueryClient } from "@tanstack/react-query";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { AiComposer } from "@/ai/AiComposer";
import { AiThreadView } from "@/ai/AiThreadView";
import { AiTaskButton } from "@/ai/controls";
import { exportConversation, useConversation, useTaskReports } from "@/ai/conversations";
import { useThread } from "@/ai/threads";
import { copyText } from "@/lib/copyText";
import { cn } from "@/lib/utils";
import { fmtDateTime } from "@/format";
import { listStored, readStored, removeStored, usePersisted, writeStored } from "@/stores/storage";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, SectionCard } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";

export type ReportMode = "standard" | "debate";

export interface LastReport {
  conversationId: string;
  mode: ReportMode;
  generatedAt: string;
}

const RECORD_PREFIX = "stock.ai.lastReport.";
export const RECORD_LIMIT = 50;
const NOT_ENOUGH = "这只证券的数据不足，暂时无法生成报告";
const MODES = [
  { value: "standard" as const, label: "标准报告" },
  { value: "debate" as const, label: "多空辩论" },
];

export function readLastReport(symbol: string): LastReport | null {
  const r = readStored<LastReport | null>(RECORD_PREFIX + symbol, 1, null);
  return r && typeof r.conversationId === "string" ? r : null;
}

/** Saves a symbol's record, then keeps only the 50 records generated last. */
export function saveLastReport(symbol: string, record: LastReport): void {
  writeStored(RECORD_PREFIX + symbol, 1, record);
  const keys = listStored(RECORD_PREFIX);
  if (keys.length <= RECORD_LIMIT) return;
  const at = (k: string) => readStored<Partial<LastReport> | null>(k, 1, null)?.generatedAt ?? "";
  const oldest = keys.map((k) => [k, at(k)] as const).sort((a, b) => (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  for (const [k] of oldest.slice(0, keys.length - RECORD_LIMIT)) removeStored(k);
}

export function AiReportView({ symbol }: { symbol: string }) {
  const runKey = `stock_report:${symbol}`;
  const thread = useThread(runKey);
  const reports = useTaskReports("stock_report", symbol);
  const qc = useQueryClient();
  const [mode, setMode] = usePersisted<ReportMode>("stock.ai.mode", "standard");
  const record = readLastReport(symbol);
  const streaming = thread.running;
  const hasRun = thread.run !== null;
  const list = reports.data ?? [];

  // What to show on opening: the remembered report, else the newest listed one.
  const { conversationId, setConversation } = thread;
  const firstListed = list[0]?.id ?? null;
  useEffect(() => {
    if (conversationId || hasRun) return;
    const rec = readLastReport(symbol);
    if (rec) setConversation(rec.conversationId);
    else if (firstListed) setConversation(firstListed);
  }, [symbol, conversationId, hasRun, firstListed, setConversation]);

  // A finished report becomes the symbol's record.
  const last = thread.last;
  useEffect(() => {
    if (!last || last.kind !== "task" || last.error || !conversationId) return;
    if (readLastReport(symbol)?.conversationId === conversationId) return;
    const m = (last.params as { mode?: ReportMode } | null)?.mode ?? "standard";
    saveLastReport(symbol, { conversationId, mode: m, generatedAt: new Date().toISOString() });
    invalidateKeys([queryKeys.ai.conversationsOf("stock_report", symbol)], qc);
  }, [last, conversationId, symbol, qc]);

  const conv = useConversation(conversationId);
  const copy = async () => {
    if (!conv.data) return;
    if (await copyText(exportConversation(conv.data))) toast.success("已复制");
    else toast.error("复制失败");
  };
  const onMissing = () => {
    // The remembered report was deleted elsewhere: forget it and fall back to the list.
    removeStored(RECORD_PREFIX + symbol);
    invalidateKeys([queryKeys.ai.conversationsOf("stock_report", symbol)], qc);
  };
  const view = (
    <AiThreadView runKey={runKey} embedded showToc hideFirstUser notEnoughDataText={NOT_ENOUGH} onMissing={onMissing} />
  );

  return (
    <SectionCard
      title="AI 分析"
      className="m-3"
      actions={
        <div className="flex items-center gap-2 text-xs">
          {record ? <span className="text-fg-muted">上次生成：{fmtDateTime(record.generatedAt)}</span> : null}
          {mode === "debate" ? <span className="text-fg-muted">正反两方面论证，思考更多</span> : null}
          <Segmented ariaLabel="报告类型" size="xs" value={mode} options={MODES} onChange={setMode} />
          <AiTaskButton runKey={runKey} task="stock_report" mode={mode} params={{ symbol, mode }} label="生成报告" size="xs" variant="default" />
        </div>
      }
    >
      <div className="flex gap-3" data-testid="stock-ai-report">
        {list.length ? (
          <div className="w-[160px] shrink-0">
            <div className="sticky top-0 bg-bg-elevated pb-1 text-xs font-semibold">历史报告（{list.length}）</div>
            <ul className="flex flex-col gap-0.5">
              {list.map((c) => (
                <li key={c.id}>
                  <button
                    type="button"
                    disabled={streaming}
                    className={cn(
                      "w-full rounded px-2 py-1 text-left text-xs hover:bg-bg-hover disabled:opacity-50",
                      c.id === conversationId && "bg-bg-active",
                    )}
                    onClick={() => {
                      if (streaming || c.id === conversationId) return;
                      void thread.reset().then(() => setConversation(c.id));
                    }}
                  >
                    <div>{fmtDateTime(c.created_at)}</div>
                    <div className="text-fg-muted">{c.mode === "debate" ? "多空辩论" : "标准报告"}</div>
                  </button>
                </li>
              ))}
            </ul>
          </div>
        ) : null}
        <div className="flex min-w-0 flex-1 flex-col gap-3">
          {conversationId || hasRun ? (
            view
          ) : (
            <>
              <EmptyState
                title="还没有 AI 报告"
                description="点击右上角“生成报告”。AI 不会自动运行。历史报告会全部保留，在左侧按日期查看。"
              />
              {last?.error ? view : null}
            </>
          )}
          {conversationId ? (
            <div className="rounded border">
              <div className="flex items-center justify-between border-b px-2 py-1 text-xs">
                <span className="font-semibold">追问</span>
                <Button variant="ghost" size="xs" disabled={!conv.data} onClick={() => void copy()}>
                  复制 Markdown
                </Button>
              </div>
              <AiComposer
                runKey={runKey}
                showAttach={false}
                placeholder="对这份报告追问，Enter 发送"
                contextOverride={{ page: "stock", symbol }}
              />
            </div>
          ) : null}
          <p className="text-[11px] text-fg-muted">AI 生成，仅供参考，不构成投资建议</p>
        </div>
      </div>
    </SectionCard>
  );
}
