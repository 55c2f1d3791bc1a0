// 资讯 › 日报: the daily market reports, one shown as Markdown with its stored AI
// summary; a report is generated for a chosen day (asking before replacing
// one), pushed to the enabled alert channels and copied as Markdown.

import { useEffect, useState } from "react";
import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { apiGet, apiRequest } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { AiMarkdown } from "@/ai/AiMarkdown";
import { AiThreadView } from "@/ai/AiThreadView";
import { AiTaskButton } from "@/ai/controls";
import { useThread } from "@/ai/threads";
import { deliveryLabel, label, localToday } from "@/format";
import { copyText } from "@/lib/copyText";
import { useWrite } from "@/lib/write";
import { useNavStore } from "@/stores/nav";
import { useSettings } from "@/stores/settings";
import { confirmDialog } from "@/widgets/confirm";
import { describeError } from "@/widgets/describeError";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, FreshnessBadge, JobProgress, QueryView } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Checkbox } from "@/widgets/ui/checkbox";
import { Input } from "@/widgets/ui/input";
import { Skeleton } from "@/widgets/ui/misc";
import { Popover, PopoverContent, PopoverTrigger, Tip } from "@/widgets/ui/popover";
import { REPORT_KINDS, copiedText, openChannels, shownTitle, type ReportKind } from "./reportRules";

interface ReportBrief {
  id: number;
  market: string;
  type: string;
  date: string;
  title: string;
  has_ai: boolean;
}
interface Report {
  id: number;
  market: string;
  type: string;
  date: string;
  content_md: string;
  ai_summary: string | null;
  created_at: string;
}
type Market = "all" | "cn" | "us";
type Kind = "all" | "pre" | "post";

const errorTitle = (e: unknown) => toast.error(describeError(e).title);

function GenerateMenu({ listed, onStarted }: { listed: ReportBrief[]; onStarted: (jobId: string, kind: ReportKind) => void }) {
  const [open, setOpen] = useState(false);
  const [date, setDate] = useState(localToday());
  const run = useWrite(async (kind: ReportKind) => {
    setOpen(false);
    if (listed.some((r) => r.market === kind.market && r.type === kind.type && r.date === date)) {
      const ok = await confirmDialog({ title: "将覆盖已有的日报", description: `${date} ${kind.label}已经存在，重新生成会覆盖它。`, confirmText: "覆盖" });
      if (!ok) return;
    }
    try {
      const { data } = await apiRequest<{ job_id: string }>("POST", "/reports/generate", { body: { market: kind.market, type: kind.type, date } });
      onStarted(data.job_id, kind);
    } catch (e) {
      errorTitle(e);
    }
  });
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button size="xs" variant="outline">
          生成日报
        </Button>
      </PopoverTrigger>
      <PopoverContent align="end" className="grid w-[200px] gap-1 p-2">
        <Input type="date" aria-label="日报日期" max={localToday()} value={date} onChange={(e) => setDate(e.target.value)} />
        <div className="my-1 h-px bg-border" />
        {REPORT_KINDS.map((k) => (
          <Button key={k.label} size="sm" variant="ghost" className="justify-start" onClick={() => void run(k)}>
            {k.label}
          </Button>
        ))}
      </PopoverContent>
    </Popover>
  );
}

function PushMenu({ report }: { report: Report }) {
  const settings = useSettings();
  const enabled = openChannels(settings.data);
  const [chosen, setChosen] = useState<string[]>([]);
  const [open, setOpen] = useState(false);
  const client = useQueryClient();
  const navigate = useNavStore((s) => s.navigate);
  const usable = chosen.filter((c) => enabled[c as "mac" | "feishu"]);
  const send = useWrite(async () => {
    setOpen(false);
    const names = usable.map((c) => label("channel", c)).join("、");
    if (!(await confirmDialog({ title: "推送日报？", description: `将通过 ${names} 发送这份日报。`, confirmText: "推送" }))) return;
    try {
      const { data } = await apiRequest<{ delivered: Record<string, string> }>("POST", `/reports/${report.id}/push`, { body: { channels: usable } });
      for (const [ch, outcome] of Object.entries(data.delivered ?? {})) toast(`${label("channel", ch)}：${deliveryLabel(outcome)}`);
    } catch (e) {
      errorTitle(e);
    } finally {
      invalidateKeys([["alerts"]], client);
    }
  });
  const item = (ch: "mac" | "feishu") => {
    const box = (
      <label className={`flex h-7 items-center gap-2 rounded px-2 text-[13px] ${enabled[ch] ? "hover:bg-bg-hover" : "opacity-50"}`}>
        <Checkbox
          checked={usable.includes(ch)}
          disabled={!enabled[ch]}
          onCheckedChange={(v) => setChosen((c) => (v ? [...c.filter((x) => x !== ch), ch] : c.filter((x) => x !== ch)))}
        />
        {label("channel", ch)}
      </label>
    );
    return enabled[ch] ? (
      <div key={ch}>{box}</div>
    ) : (
      <Tip key={ch} text="在 设置 → 提醒渠道 中开启">
        {box}
      </Tip>
    );
  };
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button size="xs" variant="outline" disabled={send.pending}>
          推送
        </Button>
      </PopoverTrigger>
      <PopoverContent align="end" className="grid w-[200px] gap-1 p-2">
        {item("mac")}
        {item("feishu")}
        {!enabled.mac && !enabled.feishu && (
          <Button size="sm" variant="ghost" className="justify-start" onClick={() => navigate({ tab: "settings", sub: "alerts" })}>
            去设置提醒渠道
          </Button>
        )}
        <div className="my-1 h-px bg-border" />
        <Button size="sm" disabled={usable.length === 0 || send.pending} onClick={() => void send()}>
          发送
        </Button>
      </PopoverContent>
    </Popover>
  );
}

// The stored summary, or the summary task's thread while it runs or until the
// report it wrote is read back: a run that ends without error re-reads the
// report keys, so the stored text takes the thread's place.
function SummaryBox({ report }: { report: Report }) {
  const runKey = `report_summary:${report.id}`;
  const thread = useThread(runKey);
  const lastRun = thread.run ?? thread.last;
  const status = lastRun?.runStatus;
  const client = useQueryClient();
  useEffect(() => {
    if (status === "done") invalidateKeys([["news", "reports"]], client);
  }, [status, client]);
  const showThread = !!lastRun && (thread.running || !report.ai_summary);
  return (
    <div className="rounded bg-bg-sunken p-2 text-[12px]" data-testid="report-summary">
      <div className="flex items-center justify-between">
        <span className="font-medium">AI 摘要（AI 生成，仅供参考）</span>
        <AiTaskButton
          runKey={runKey}
          task="report_summary"
          params={{ report_id: report.id }}
          label={report.ai_summary ? "重新总结" : "AI 总结"}
          size="xs"
        />
      </div>
      {showThread ? (
        <div className="mt-1 flex max-h-[40vh] flex-col overflow-y-auto">
          <AiThreadView runKey={runKey} embedded hideFirstUser />
        </div>
      ) : (
        <div className="mt-1 whitespace-pre-wrap">
          {report.ai_summary ?? <span className="text-fg-muted">还没有 AI 摘要。点击“AI 总结”生成，AI 不会自动运行。</span>}
        </div>
      )}
    </div>
  );
}

function ReportView({ id, brief }: { id: number; brief: ReportBrief | undefined }) {
  const q = useQuery({
    queryKey: queryKeys.news.report(id),
    queryFn: ({ signal }) => apiGet<Report>(`/reports/${id}`, undefined, signal),
    staleTime: 300_000,
  });
  const r = q.data?.data;
  const copy = async () => {
    if (!r) return;
    if (await copyText(copiedText(r.content_md, r.ai_summary))) toast.success("已复制 Markdown");
  };
  return (
    <>
      <header className="flex items-center gap-2 border-b px-3 py-2">
        <h2 className="text-[13px] font-semibold">{brief ? `${brief.date} ${shownTitle(brief.title)}` : "日报"}</h2>
        <FreshnessBadge meta={q.data?.meta} compact />
        {r && (
          <span className="ml-auto flex gap-1">
            <PushMenu report={r} />
            <Button size="xs" variant="outline" onClick={() => void copy()}>
              复制 Markdown
            </Button>
          </span>
        )}
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto p-3">
        <QueryView
          query={q}
          skeleton={<Skeleton className="h-[400px] w-full" />}
          render={({ data }) => (
            <div className="grid gap-3">
              <SummaryBox report={data} />
              <div className="select-text">
                <AiMarkdown text={data.content_md} />
              </div>
            </div>
          )}
        />
      </div>
    </>
  );
}

export default function Reports() {
  const [market, setMarket] = useState<Market>("all");
  const [type, setType] = useState<Kind>("all");
  const routeId = useNavStore((s) => (s.route.tab === "news" ? s.route.params?.reportId : undefined));
  const [selected, setSelected] = useState<number | null>(routeId ? Number(routeId) : null);
  const [job, setJob] = useState<{ id: string; kind: ReportKind } | null>(null);
  const client = useQueryClient();
  const params = { market: market === "all" ? null : market, type: type === "all" ? null : type };
  const list = useQuery({
    queryKey: queryKeys.news.reports(params),
    queryFn: ({ signal }) => apiGet<ReportBrief[]>("/reports", { ...params, limit: 30 }, signal),
    staleTime: 60_000,
    placeholderData: keepPreviousData,
  });
  const items = list.data?.data ?? [];
  useEffect(() => {
    if (routeId && Number.isFinite(Number(routeId))) setSelected(Number(routeId));
  }, [routeId]);
  useEffect(() => {
    if (selected === null && items.length > 0) setSelected(items[0].id);
  }, [selected, items]);
  // The list is fetched again first, so the newest report is the new one.
  const jobDone = () => void invalidateKeys([["news", "reports"]], client).then(() => setSelected(null));
  return (
    <div className="flex h-full gap-3 overflow-hidden p-4" data-testid="page-news" data-sub="reports">
      <section className="flex w-[340px] shrink-0 flex-col rounded-lg border bg-bg-elevated">
        <header className="flex items-center gap-2 border-b px-3 py-2">
          <h2 className="text-[13px] font-semibold">日报</h2>
          <FreshnessBadge meta={list.data?.meta} compact />
          <span className="ml-auto">
            <GenerateMenu listed={items} onStarted={(id, kind) => setJob({ id, kind })} />
          </span>
        </header>
        {job && (
          <div className="border-b px-3 py-2">
            <JobProgress key={job.id} jobId={job.id} title={`生成${job.kind.label}`} onDone={jobDone} />
          </div>
        )}
        <div className="flex flex-wrap gap-2 px-3 py-2">
          <Segmented ariaLabel="市场" value={market} onChange={setMarket} options={[{ value: "all", label: "全部" }, { value: "cn", label: "A股" }, { value: "us", label: "美股" }]} />
          <Segmented ariaLabel="类型" value={type} onChange={setType} options={[{ value: "all", label: "全部" }, { value: "pre", label: "盘前" }, { value: "post", label: "盘后" }]} />
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto p-1">
          <QueryView
            query={list}
            skeleton={Array.from({ length: 10 }, (_, i) => <Skeleton key={i} className="m-1 h-7" />)}
            isEmpty={(r) => r.data.length === 0}
            empty={<EmptyState title="还没有日报" description="点击右上角“生成日报”" />}
            render={(r) =>
              r.data.map((b) => (
                <button
                  key={b.id}
                  type="button"
                  aria-current={selected === b.id}
                  className={`flex h-8 w-full items-center gap-2 rounded px-2 text-left text-[13px] hover:bg-bg-hover ${selected === b.id ? "bg-bg-active" : ""}`}
                  onClick={() => setSelected(b.id)}
                >
                  <span className="num text-fg-muted">{b.date.slice(5)}</span>
                  <span className="min-w-0 flex-1 truncate">{shownTitle(b.title)}</span>
                  {b.has_ai && <span className="text-brand">✦</span>}
                </button>
              ))
            }
          />
        </div>
      </section>
      <section className="flex min-w-0 flex-1 flex-col rounded-lg border bg-bg-elevated">
        {selected === null ? (
          <>
            <header className="border-b px-3 py-2 text-[13px] font-semibold">日报</header>
            <EmptyState title="选择一份日报" />
          </>
        ) : (
          <ReportView key={selected} id={selected} brief={items.find((b) => b.id === selected)} />
        )}
      </section>
    </div>
  );
}
