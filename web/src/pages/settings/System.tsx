// Settings › 系统: the running backend with its data folder and a restart, the
// first history backfill, the scheduled sync tasks, the background jobs and
// the backend log (grouped by dated lines, virtualised).

import { useEffect, useMemo, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { toast } from "sonner";
import { apiGet, apiRequest } from "@/api/client";
import { ApiError } from "@/api/errors";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { useCancelJob, useJobs, useSystemStatus } from "@/api/queries";
import { restartBackend } from "@/app/restart";
import { revealInFinder, shellPaths } from "@/lib/shell";
import { fmtDateTime, fmtDuration, fmtInt, fmtRelative, label, platformText } from "@/format";
import { copyText } from "@/lib/copyText";
import { useWrite } from "@/lib/write";
import { useJobStore } from "@/stores/live";
import { confirmDialog } from "@/widgets/confirm";
import { describeError } from "@/widgets/describeError";
import { Segmented, useDebounced } from "@/widgets/inputs";
import { FreshnessBadge, JobProgress } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Input } from "@/widgets/ui/input";
import { Progress } from "@/widgets/ui/misc";
import { Clipped, SmallTable, td } from "./tableParts";
import { Panel } from "./frame";
import { filterLog, groupLog, jobElapsed, levelClass, shortTime } from "./systemRules";

interface SyncTask {
  id: string;
  name: string;
  enabled: boolean;
  runnable: boolean;
  schedule_text: string;
  phase_no: number;
  next_run_at: string | null;
  last_success_at: string | null;
  last_error: string | null;
}

const failed = (e: unknown) => toast.error(describeError(e).title);
const REVEAL = platformText("在 Finder 中显示");

/** Reveals the data folder or the log file as the shell knows them; a failure is toasted. */
function reveal(which: "dataDir" | "logFile") {
  shellPaths()
    .then((p) => revealInFinder(p[which]))
    .catch(() => toast.error(platformText("无法在 Finder 中显示")));
}

async function copyShown(text: string) {
  if (await copyText(text)) toast.success("已复制");
}

function AboutPanel() {
  const q = useSystemStatus();
  const s = q.data;
  const restart = async () => {
    if (!(await confirmDialog({ title: "重启数据服务？", description: "正在运行的回测和后台任务会中断，任务列表里会记为失败。", confirmText: "重启", danger: true }))) return;
    restartBackend().catch(failed);
  };
  const row = "grid grid-cols-[90px_1fr] items-center gap-2 text-[13px]";
  return (
    <Panel id="about" title="关于">
      {s && (
        <>
          <div className={row}>
            <span className="text-fg-muted">版本</span>
            <span>
              <span className="num">{`v${s.version}`}</span>
              {s.dev ? "（开发模式）" : ""} · 启动于 <span className="num">{fmtDateTime(s.started_at)}</span>
            </span>
          </div>
          <div className={row}>
            <span className="text-fg-muted">数据目录</span>
            <span className="flex items-center gap-2">
              <span className="font-mono text-[12px] break-all">{s.data_dir}</span>
              <Button size="xs" variant="outline" onClick={() => void copyShown(s.data_dir)}>
                复制
              </Button>
              <Button size="xs" variant="outline" onClick={() => reveal("dataDir")}>
                {REVEAL}
              </Button>
            </span>
          </div>
          <div className={row}>
            <span className="text-fg-muted">数据库</span>
            <span className="num">{`DuckDB ${(s.db_size_mb?.duckdb ?? 0).toFixed(1)} MB · SQLite ${(s.db_size_mb?.sqlite ?? 0).toFixed(1)} MB`}</span>
          </div>
          <div className={row}>
            <span className="text-fg-muted">定时任务</span>
            {s.scheduler_running ? <span>运行中</span> : <span className="text-warn">未运行</span>}
          </div>
        </>
      )}
      <div>
        <Button size="sm" variant="outline" className="text-danger" onClick={() => void restart()}>
          重启数据服务
        </Button>
      </div>
    </Panel>
  );
}

function BackfillPanel() {
  const s = useSystemStatus().data;
  const rows = s?.backfill ?? [];
  return (
    <Panel id="backfill" title="历史数据回填">
      {rows.length === 0 ? (
        <span className="text-[13px] text-fg-muted">没有回填任务</span>
      ) : (
        rows.map((b) => (
          <div key={b.market} className="flex items-center gap-3 text-[13px]">
            <span className="w-16">{label("market", b.market)}</span>
            <span className="num">{`${fmtInt(b.done)} / ${fmtInt(b.total)}`}</span>
            {b.done >= b.total ? (
              <span className="text-brand">已完成</span>
            ) : (
              <>
                <Progress value={b.total ? (b.done / b.total) * 100 : 0} className="h-1 w-[160px]" />
                {b.job_id && <JobProgress jobId={b.job_id} title="回填" />}
              </>
            )}
          </div>
        ))
      )}
    </Panel>
  );
}

function SyncPanel() {
  const client = useQueryClient();
  const [running, setRunning] = useState<Record<string, string>>({});
  const q = useQuery({
    queryKey: queryKeys.system.syncTasks(),
    queryFn: ({ signal }) => apiGet<SyncTask[]>("/sync/tasks", undefined, signal),
    refetchInterval: 60_000,
  });
  const run = useWrite(async (t: SyncTask) => {
    if (t.id.endsWith("_backfill")) {
      const ok = await confirmDialog({ title: `运行“${t.name}”？`, description: "这个任务可能要运行几十分钟，确定现在运行？", confirmText: "运行" });
      if (!ok) return;
    }
    try {
      const { data } = await apiRequest<{ job_id: string }>("POST", `/sync/tasks/${encodeURIComponent(t.id)}/run`);
      setRunning((r) => ({ ...r, [t.id]: data.job_id }));
    } catch (e) {
      failed(e);
    }
  }, (t) => t.id);
  const finished = (id: string) => {
    invalidateKeys([queryKeys.system.syncTasks()], client);
    setRunning((r) => {
      const next = { ...r };
      delete next[id];
      return next;
    });
  };
  return (
    <Panel id="sync" title="定时同步任务" actions={<FreshnessBadge meta={q.data?.meta} compact />}>
      <SmallTable headers={["任务", "计划", "下次运行", "上次成功", "上次错误", "操作"]}>
            {(q.data?.data ?? []).map((t) => (
              <tr key={t.id} className={t.enabled ? "" : "text-fg-muted"}>
                <td className={td}>
                  <div>{t.name}</div>
                  <div className="font-mono text-[10px] text-fg-subtle">{t.id}</div>
                </td>
                <td className={td}>{t.enabled ? t.schedule_text : `第 ${t.phase_no} 期`}</td>
                <td className={`${td} num whitespace-nowrap`}>{t.enabled && t.next_run_at ? fmtDateTime(t.next_run_at) : ""}</td>
                <td className={`${td} whitespace-nowrap`}>{t.enabled && t.last_success_at ? fmtRelative(t.last_success_at) : ""}</td>
                <td className={td}>{t.last_error ? <Clipped text={t.last_error} className="text-warn" /> : ""}</td>
                <td className={td}>
                  {running[t.id] ? (
                    <JobProgress jobId={running[t.id]} title={t.name} onDone={() => finished(t.id)} />
                  ) : (
                    t.enabled &&
                    t.runnable && (
                      <Button size="xs" variant="outline" onClick={() => void run(t)}>
                        立即运行
                      </Button>
                    )
                  )}
                </td>
              </tr>
            ))}
      </SmallTable>
    </Panel>
  );
}

function JobsPanel() {
  const [status, setStatus] = useState("");
  const q = useJobs(status, 50);
  const live = useJobStore((s) => s.byId);
  const cancel = useCancelJob();
  const jobs = (q.data ?? []).map((j) => live[j.id] ?? j);
  const stop = (id: string) =>
    cancel.mutate(id, {
      onError: (e) => (e instanceof ApiError && e.code === "CONFLICT" ? toast.info("任务已经结束") : failed(e)),
    });
  return (
    <Panel
      id="jobs"
      title="后台任务"
      actions={
        <Segmented
          ariaLabel="后台任务筛选"
          value={status}
          onChange={setStatus}
          options={[
            { value: "", label: "全部" },
            { value: "queued,running", label: "进行中" },
            { value: "failed", label: "失败" },
          ]}
        />
      }
    >
      <SmallTable headers={["任务", "状态", "进度", "创建时间", "耗时", "错误", "操作"]}>
            {jobs.map((j) => (
              <tr key={j.id}>
                <td className={td}>{j.label}</td>
                <td className={`${td} ${j.status === "failed" ? "text-danger" : ""}`}>{label("jobStatus", j.status)}</td>
                <td className={td}>
                  {j.status === "running" && (
                    <span className="flex items-center gap-2">
                      <Progress value={(j.progress ?? 0) * 100} className="h-1 w-[80px]" />
                      <span className="text-fg-muted">{j.message}</span>
                    </span>
                  )}
                </td>
                <td className={`${td} num`}>{shortTime(j.created_at)}</td>
                <td className={`${td} num`}>{fmtDuration(jobElapsed(j.started_at, j.finished_at))}</td>
                <td className={td}>{j.error ? <Clipped text={j.error} /> : ""}</td>
                <td className={td}>
                  {(j.status === "queued" || j.status === "running") && (
                    <Button size="xs" variant="outline" onClick={() => stop(j.id)}>
                      取消
                    </Button>
                  )}
                </td>
              </tr>
            ))}
      </SmallTable>
    </Panel>
  );
}

function LogsPanel() {
  const [lines, setLines] = useState("200");
  const [serious, setSerious] = useState("all");
  const [text, setText] = useState("");
  const search = useDebounced(text, 200);
  const status = useSystemStatus().data;
  const q = useQuery({
    queryKey: queryKeys.system.logs(Number(lines)),
    queryFn: ({ signal }) => apiGet<string[]>("/system/logs", { lines: Number(lines) }, signal),
    staleTime: Infinity,
  });
  const entries = useMemo(() => filterLog(groupLog(q.data?.data ?? []), serious === "warn", search), [q.data, serious, search]);
  const box = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: entries.length, getScrollElement: () => box.current, estimateSize: () => 16, overscan: 20 });
  useEffect(() => {
    if (entries.length) v.scrollToIndex(entries.length - 1, { align: "end" });
    // Only new log data moves the view; filtering keeps the reader's place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [q.data]);
  return (
    <Panel
      id="logs"
      title="后端日志"
      actions={
        <span className="flex flex-wrap items-center gap-2">
          <Segmented ariaLabel="行数" value={lines} onChange={setLines} options={["200", "500", "2000"].map((n) => ({ value: n, label: n }))} />
          <Segmented ariaLabel="级别" value={serious} onChange={setSerious} options={[{ value: "all", label: "全部" }, { value: "warn", label: "警告及以上" }]} />
          <Input aria-label="搜索" placeholder="搜索" className="h-6 w-[128px]" value={text} onChange={(e) => setText(e.target.value)} />
          <Button size="xs" variant="outline" onClick={() => void q.refetch()}>
            刷新
          </Button>
          <Button size="xs" variant="outline" onClick={() => void copyShown(entries.map((e) => e.text).join("\n"))}>
            复制
          </Button>
          {status && (
            <Button size="xs" variant="outline" onClick={() => reveal("logFile")}>
              {REVEAL}
            </Button>
          )}
        </span>
      }
    >
      <div ref={box} className="h-[320px] overflow-y-auto rounded bg-bg-sunken font-mono text-[11px]" data-testid="log-view">
        <div style={{ height: v.getTotalSize(), position: "relative" }}>
          {v.getVirtualItems().map((item) => {
            const e = entries[item.index];
            return (
              <div
                key={item.key}
                ref={v.measureElement}
                data-index={item.index}
                className={`absolute left-0 w-full px-2 whitespace-pre-wrap break-all ${levelClass(e.level)}`}
                style={{ transform: `translateY(${item.start}px)` }}
              >
                {e.text}
              </div>
            );
          })}
        </div>
      </div>
    </Panel>
  );
}

export default function SystemSection() {
  return (
    <>
      <AboutPanel />
      <BackfillPanel />
      <SyncPanel />
      <JobsPanel />
      <LogsPanel />
    </>
  );
}
