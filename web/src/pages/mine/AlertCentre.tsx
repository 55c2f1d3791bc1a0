// 我的 › 提醒中心: the alert history and the user's alert rules, over the
// shared alert queries; rules are created and edited in the one rule dialog.

import { useMemo, useState } from "react";
import { PlusIcon } from "lucide-react";
import { toast } from "sonner";
import { deleteAlertRule, saveAlertRule, useAlertEvents, useAlertRules, useMarkRead } from "@/api/alerts";
import type { AlertEvent } from "@/api/records";
import { DASH, fmtDateTime, fmtDuration, fmtRelative, label } from "@/format";
import { useWrite } from "@/lib/write";
import { useAlertUnreadStore } from "@/stores/alerts";
import { usePersisted } from "@/stores/storage";
import { describeError } from "@/widgets/describeError";
import { AlertEventItem } from "@/widgets/alerts";
import { confirmDialog } from "@/widgets/confirm";
import { DataTable, type Column } from "@/widgets/DataTable";
import { Segmented } from "@/widgets/inputs";
import { EmptyState, ErrorView } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Switch } from "@/widgets/ui/checkbox";
import { Skeleton } from "@/widgets/ui/misc";
import { Tip } from "@/widgets/ui/popover";

export interface AlertRuleRow {
  id: number;
  name: string;
  type: string;
  target_text?: string | null;
  rule_text?: string | null;
  channels?: string[];
  cooldown_sec?: number;
  last_fired_at?: string | null;
  enabled?: boolean;
  [k: string]: unknown;
}

const failed = (e: unknown) => toast.error(describeError(e).title);

function Events() {
  const [unreadOnly, setUnreadOnly] = useState(false);
  const events = useAlertEvents(unreadOnly);
  const markRead = useMarkRead();
  const items: AlertEvent[] = useMemo(() => (events.data?.pages ?? []).flatMap((p) => p?.items ?? []), [events.data]);
  return (
    <section className="flex min-h-0 flex-1 flex-col rounded-lg border bg-bg-elevated">
      <header className="flex items-center justify-between gap-2 border-b px-3 py-2">
        <h2 className="text-[13px] font-semibold">提醒记录</h2>
        <div className="flex items-center gap-2">
          <Segmented
            ariaLabel="筛选"
            value={unreadOnly ? "unread" : "all"}
            onChange={(v) => setUnreadOnly(v === "unread")}
            options={[
              { value: "all", label: "全部" },
              { value: "unread", label: "未读" },
            ]}
          />
          <Button size="sm" variant="outline" disabled={markRead.isPending} onClick={() => markRead.mutate({ ids: null, all: true })}>
            全部已读
          </Button>
        </div>
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto p-2">
        {events.isPending ? (
          Array.from({ length: 4 }, (_, i) => <Skeleton key={i} className="mb-1 h-12 w-full" />)
        ) : events.isError ? (
          <ErrorView error={events.error} retry={() => void events.refetch()} />
        ) : items.length === 0 ? (
          <EmptyState title={unreadOnly ? "没有未读提醒" : "还没有提醒"} description="在自选股右键或个股页顶部新建提醒" />
        ) : (
          <>
            {items.map((e) => (
              <AlertEventItem key={e.id} event={e} />
            ))}
            {events.hasNextPage && (
              <Button variant="ghost" size="sm" className="w-full" disabled={events.isFetchingNextPage} onClick={() => void events.fetchNextPage()}>
                {events.isFetchingNextPage ? "加载中…" : "加载更多"}
              </Button>
            )}
          </>
        )}
      </div>
    </section>
  );
}

function Rules() {
  const rules = useAlertRules();
  const rows = (rules.data ?? []) as AlertRuleRow[];
  const open = useAlertUnreadStore((s) => s.openDialog);
  const remove = useWrite(
    async (r: AlertRuleRow) => {
      const ok = await confirmDialog({ title: `删除提醒"${r.name}"？`, description: "已经产生的提醒记录会保留。", confirmText: "删除", danger: true });
      if (!ok) return;
      try {
        await deleteAlertRule(r.id);
        toast.success("提醒已删除");
      } catch (e) {
        failed(e);
      }
    },
    (r) => String(r.id),
  );
  const enable = useWrite(
    (r: AlertRuleRow, on: boolean) => saveAlertRule(r.id, { enabled: on }).catch(failed),
    (r, on) => `${r.id}:${on}`,
  );
  const columns: Column<AlertRuleRow>[] = [
    { id: "name", header: "名称", width: 160, value: (r) => r.name, cell: (r) => <span className="truncate">{r.name}</span> },
    { id: "type", header: "类型", width: 70, value: (r) => r.type, cell: (r) => label("alertType", r.type) },
    { id: "target", header: "对象", width: 140, sortable: false, cell: (r) => <span className="truncate">{r.target_text || DASH}</span> },
    {
      id: "rule",
      header: "规则",
      width: 240,
      sortable: false,
      cell: (r) => (
        <Tip text={r.rule_text ?? ""}>
          <span className="truncate text-fg-muted">{r.rule_text || DASH}</span>
        </Tip>
      ),
    },
    { id: "channels", header: "渠道", width: 110, sortable: false, cell: (r) => (r.channels ?? []).map((c) => label("channel", c)).join("、") || DASH },
    { id: "cooldown", header: "冷却", width: 80, align: "right", value: (r) => r.cooldown_sec, cell: (r) => (typeof r.cooldown_sec === "number" ? fmtDuration(r.cooldown_sec * 1000) : DASH) },
    {
      id: "last",
      header: "上次触发",
      width: 90,
      value: (r) => r.last_fired_at,
      cell: (r) =>
        r.last_fired_at ? (
          <Tip text={fmtDateTime(r.last_fired_at)}>
            <span>{fmtRelative(r.last_fired_at)}</span>
          </Tip>
        ) : (
          DASH
        ),
    },
    {
      id: "enabled",
      header: "启用",
      width: 60,
      value: (r) => r.enabled,
      cell: (r) => (
        <Switch
          size="sm"
          aria-label={`启用 ${r.name}`}
          checked={r.enabled !== false}
          onCheckedChange={(v) => void enable(r, v)}
        />
      ),
    },
    {
      id: "actions",
      header: "",
      width: 110,
      sortable: false,
      cell: (r) => (
        <span className="flex gap-1">
          {r.type === "strategy" ? (
            <Tip text="在 策略 → 定版策略 中开关">
              <span>
                <Button size="xs" variant="ghost" disabled>
                  编辑
                </Button>
              </span>
            </Tip>
          ) : (
            <Button size="xs" variant="ghost" onClick={() => open({ alert: r })}>
              编辑
            </Button>
          )}
          <Button size="xs" variant="ghost" className="text-danger" onClick={() => void remove(r)}>
            删除
          </Button>
        </span>
      ),
    },
  ];
  return (
    <section className="flex min-h-0 flex-1 flex-col rounded-lg border bg-bg-elevated">
      <header className="flex items-center justify-between gap-2 border-b px-3 py-2">
        <h2 className="text-[13px] font-semibold">提醒规则</h2>
        <Button size="sm" variant="outline" onClick={() => open(null)}>
          <PlusIcon className="size-3.5" />
          新建提醒
        </Button>
      </header>
      <div className="min-h-0 flex-1 p-2">
        {rules.isError ? (
          <ErrorView error={rules.error} retry={() => void rules.refetch()} />
        ) : (
          <DataTable tableId="mine-alert-rules" columns={columns} rows={rows} rowKey={(r) => String(r.id)} loading={rules.isPending} empty={<EmptyState title="还没有提醒规则" />} />
        )}
      </div>
    </section>
  );
}

export default function AlertCentre() {
  const [view, setView] = usePersisted<"events" | "rules">("mine.alerts.view", "events");
  return (
    <div className="flex h-full flex-col gap-3 p-4" data-testid="page-mine" data-sub="alerts">
      <div>
        <Segmented
          ariaLabel="视图"
          value={view}
          onChange={setView}
          options={[
            { value: "events", label: "提醒记录" },
            { value: "rules", label: "提醒规则" },
          ]}
        />
      </div>
      {view === "rules" ? <Rules /> : <Events />}
    </div>
  );
}
