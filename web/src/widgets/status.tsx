// Widgets that say where data came from and what state a view is in: the
// freshness badge, cards, error and empty states, the query view and job
// progress.

import { useEffect, useRef, useState, type ReactNode } from "react";
import type { UseQueryResult } from "@tanstack/react-query";
import { AlertTriangleIcon, CircleAlertIcon, ConstructionIcon, InfoIcon } from "lucide-react";
import { useJob } from "@/api/queries";
import type { Meta, PartMeta } from "@/api/records";
import { fmtTime, label } from "@/format";
import { cn } from "@/lib/utils";
import { describeError, partLabel, sourceLabel } from "./describeError";
import { Button } from "./ui/button";
import { Progress, Skeleton } from "./ui/misc";
import { Tip } from "./ui/popover";

function summary(meta: Partial<PartMeta>): string {
  const bits: string[] = [];
  if (meta.source) bits.push(sourceLabel(meta.source));
  if (meta.as_of) bits.push(fmtTime(meta.as_of));
  if (meta.delay) bits.push(label("delay", meta.delay));
  return bits.join(" · ");
}

export function FreshnessBadge({ meta, compact = false }: { meta?: Meta | null; compact?: boolean }) {
  if (!meta) return null;
  const tip = (
    <div className="space-y-1">
      <div>
        {sourceLabel(meta.source)}
        {meta.source ? `（${meta.source}）` : ""}
      </div>
      {meta.parts && Object.keys(meta.parts).length > 0 && (
        <table className="text-xs">
          <tbody>
            {Object.entries(meta.parts).map(([name, part]) => (
              <tr key={name}>
                <td className="pr-2 text-fg-muted">{partLabel(name)}</td>
                <td>
                  {summary(part)}
                  {part.stale ? " · 过期" : ""}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
  return (
    <span className="inline-flex items-center gap-1.5 text-xs text-fg-muted">
      <Tip text={tip}>
        <span className="inline-flex items-center gap-1.5">
          {meta.stale && <span className="rounded-sm bg-warn/15 px-1 text-warn">过期</span>}
          <span>{compact ? (meta.delay ? label("delay", meta.delay) : "") : summary(meta)}</span>
        </span>
      </Tip>
      {meta.note && <InfoTip text={meta.note} />}
    </span>
  );
}

export function InfoTip({ text }: { text: ReactNode }) {
  return (
    <Tip text={text}>
      <button type="button" aria-label="说明" className="inline-flex text-fg-subtle hover:text-fg-muted">
        <InfoIcon className="size-3.5" />
      </button>
    </Tip>
  );
}

export function SectionCard({
  title,
  meta,
  actions,
  children,
  className,
}: {
  title?: ReactNode;
  meta?: Meta | null;
  actions?: ReactNode;
  children?: ReactNode;
  className?: string;
}) {
  const header = title !== undefined || meta || actions;
  return (
    <section className={cn("rounded-lg border bg-bg-elevated", className)}>
      {header && (
        // A narrow card moves its actions under the title rather than break the title's words.
        <header className="flex flex-wrap items-center justify-between gap-x-2 gap-y-1 border-b px-3 py-2">
          <h3 className="text-[13px] font-semibold whitespace-nowrap">{title}</h3>
          {/* Filling the rest of the row, the box stays put when the freshness badge arrives beside the actions. */}
          <div className="ml-auto flex min-w-0 flex-1 flex-wrap items-center justify-end gap-2">
            <FreshnessBadge meta={meta} />
            {actions}
          </div>
        </header>
      )}
      <div className="p-3">{children}</div>
    </section>
  );
}

export function EmptyState({
  title = "暂无数据",
  description,
  action,
}: {
  title?: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="flex flex-col items-center justify-center gap-1.5 py-10 text-center" data-testid="empty-state">
      <div className="text-[13px] text-fg-muted">{title}</div>
      {description && <div className="max-w-md text-xs text-fg-muted">{description}</div>}
      {action && <div className="mt-2">{action}</div>}
    </div>
  );
}

export function PhaseNotice({ phase }: { phase?: number | null }) {
  return (
    <div className="flex flex-col items-center justify-center gap-2 py-12 text-center text-fg-muted">
      <ConstructionIcon className="size-6 text-fg-subtle" />
      <div className="text-[13px]">{phase ? `该功能将在第 ${phase} 期实现` : "该功能尚未实现"}</div>
    </div>
  );
}

export function ErrorView({ error, retry }: { error: unknown; retry?: () => void }) {
  const d = describeError(error);
  const [open, setOpen] = useState(false);
  return (
    <div className="flex flex-col items-center justify-center gap-1.5 py-8 text-center" role="alert">
      <CircleAlertIcon className="size-5 text-danger" />
      <div className="text-[13px] font-medium">{d.title}</div>
      {d.message && <div className="max-w-md text-xs text-fg-muted">{d.message}</div>}
      {d.attempts.length > 0 && (
        <div className="text-xs">
          <button type="button" className="text-brand hover:underline" onClick={() => setOpen((v) => !v)}>
            各数据源的失败原因
          </button>
          {open && (
            <ul className="mt-1 space-y-0.5 text-left text-fg-muted">
              {d.attempts.map((a, i) => (
                <li key={i}>
                  <span className="font-mono">{a.impl_id}</span>：{a.error}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {retry && (
        <Button variant="outline" size="sm" className="mt-1" onClick={retry}>
          重试
        </Button>
      )}
    </div>
  );
}

export function JobProgress({ jobId, title, onDone }: { jobId: string; title: ReactNode; onDone?: () => void }) {
  const { data: job } = useJob(jobId);
  const doneCalled = useRef(false);
  const status = job?.status;
  useEffect(() => {
    if (status === "succeeded" && !doneCalled.current) {
      doneCalled.current = true;
      onDone?.();
    }
  }, [status, onDone]);
  if (status === "failed") {
    return (
      <div className="text-xs text-danger">
        {title}失败：{job?.error || "未知错误"}
      </div>
    );
  }
  if (status === "cancelled") return <div className="text-xs text-fg-muted">{title}已取消</div>;
  if (status === "succeeded") return <div className="text-xs text-fg-muted">{title}已完成</div>;
  const pct = Math.floor((job?.progress ?? 0) * 100);
  return (
    <div className="w-full max-w-sm space-y-1 text-xs" data-testid="job-progress">
      <div className="flex justify-between">
        <span>{title}</span>
        <span className="num text-fg-muted">{pct}%</span>
      </div>
      <Progress value={pct} className="h-1" />
      {job?.message && <div className="text-fg-muted">{job.message}</div>}
    </div>
  );
}

export interface QueryViewProps<T> {
  query: UseQueryResult<T>;
  skeleton?: ReactNode;
  isEmpty?: (data: T) => boolean;
  empty?: ReactNode;
  render: (data: T) => ReactNode;
}

export function QueryView<T>({ query, skeleton, isEmpty, empty, render }: QueryViewProps<T>) {
  if (query.data !== undefined) {
    if (isEmpty?.(query.data)) return <>{empty ?? <EmptyState />}</>;
    return (
      <>
        {query.isError && (
          <Tip text={"刷新失败，显示的是旧数据：" + describeError(query.error).title}>
            <span className="float-right text-warn" data-testid="refresh-failed" aria-label="刷新失败">
              <AlertTriangleIcon className="size-3.5" />
            </span>
          </Tip>
        )}
        {render(query.data)}
      </>
    );
  }
  if (query.isError) {
    const d = describeError(query.error);
    switch (d.kind) {
      case "phase":
        return <PhaseNotice phase={d.phase} />;
      case "empty":
        return <EmptyState title={d.title} />;
      case "not_ready":
        return (
          <div className="flex flex-col items-center gap-2 py-8 text-center">
            <div className="text-[13px]">{d.title}</div>
            {d.jobId && <JobProgress jobId={d.jobId} title="准备数据" onDone={() => void query.refetch()} />}
          </div>
        );
      default:
        return <ErrorView error={query.error} retry={() => void query.refetch()} />;
    }
  }
  return <>{skeleton ?? <Skeleton className="h-24 w-full" />}</>;
}

export type RiskKind = "options" | "futures" | "pm" | "crypto" | "backtest";

const RISK_TEXT: Record<RiskKind, string> = {
  options:
    "期权是杠杆工具，价格波动大，可能在短时间内损失全部权利金，或产生超过权利金的亏损。本页只展示行情和计算结果，期权行情至少延迟 15 分钟，不构成投资建议。",
  futures:
    "期货实行保证金交易，杠杆高，价格小幅波动就可能造成超过保证金的亏损。本页只展示公开数据和统计结果，不提供任何交易功能，也不构成投资建议。",
  pm: "Polymarket 在部分国家和地区不能合法使用。本页只读取公开数据，用于观察市场预期。",
  crypto: "加密货币和永续合约波动极大，可能在短时间内损失全部本金。",
  backtest:
    "回测用历史数据和简化的成交假设计算，会受到幸存者偏差、成交价格假设和过度拟合的影响，历史表现不代表未来。本应用不会下单。",
};

export function RiskNotice({ kind, text }: { kind?: RiskKind; text?: string }) {
  return (
    <div className="border-l-2 border-warn bg-bg-sunken px-3 py-2 text-xs text-fg-muted">{text ?? (kind ? RISK_TEXT[kind] : "")}</div>
  );
}
