// The strategy list: search, the new-strategy menu with its template dialog,
// and the table with each strategy's last run.

import { useMemo, useState } from "react";
import { useJob } from "@/api/queries";
import { label } from "@/format/labels";
import { cn } from "@/lib/utils";
import { useWrite } from "@/lib/write";
import { openStrategy } from "@/stores/strategy";
import { confirmDialog } from "@/widgets/confirm";
import { type Column, DataTable } from "@/widgets/DataTable";
import { QueryView } from "@/widgets/status";
import { Button } from "@/widgets/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";
import { Input } from "@/widgets/ui/input";
import { Skeleton } from "@/widgets/ui/misc";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, Tip } from "@/widgets/ui/popover";
import { type StrategyBody, createStrategy, duplicateStrategy, useArchiveStrategy, useRun, useStrategyList, useTemplates } from "./api";
import { useGenDialog } from "./StrategyGen";
import { DEFAULT_CODE, type RunBrief, type StrategySummary, defaultDefinition, lastRunText, updatedText } from "./logic";


async function createAndOpen(body: StrategyBody) {
  const s = await createStrategy(body);
  await openStrategy(String(s.id), s.name, "edit");
}

function LastRunCell({ run }: { run: RunBrief | null }) {
  const active = !!run && (run.status === "queued" || run.status === "running");
  const polled = useRun(active ? run.id : null, true);
  const cur = polled.data && active ? polled.data : run;
  const job = useJob(active ? (polled.data?.job_id ?? null) : null);
  const progress = typeof job.data?.progress === "number" ? job.data.progress : null;
  const { text, danger } = lastRunText(cur, progress);
  const cell = (
    <span className={cn("num", danger && "text-danger")} data-testid="last-run">
      {text}
    </span>
  );
  return cur?.status === "failed" ? <Tip text={job.data?.error || cur.error || "原因未知"}>{cell}</Tip> : cell;
}

function TemplateDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (o: boolean) => void }) {
  const templates = useTemplates(open);
  const [picked, setPicked] = useState<string | null>(null);
  const create = useWrite(async (id: string | null) => {
    const t = templates.data?.find((x) => x.id === id);
    if (!t) return;
    onOpenChange(false);
    await createAndOpen({ name: t.name, mode: t.mode, definition: t.definition, code: t.code });
  });
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>从模板新建</DialogTitle>
        </DialogHeader>
        <div className="max-h-[50vh] overflow-y-auto" data-testid="template-list">
          <QueryView
            query={templates}
            skeleton={<Skeleton className="h-48 w-full" />}
            render={(rows) =>
              rows.map((t) => (
                <button
                  key={t.id}
                  type="button"
                  aria-pressed={picked === t.id}
                  className={cn("block w-full rounded-md p-2 text-left hover:bg-bg-hover", picked === t.id && "bg-bg-active")}
                  onClick={() => setPicked(t.id)}
                  onDoubleClick={() => void create(t.id)}
                >
                  <div className="text-[13px] font-semibold">
                    {t.name} <span className="text-xs font-normal text-fg-muted">{label("strategyMode", t.mode)}</span>
                  </div>
                  <div className="text-xs text-fg-muted">{t.description}</div>
                </button>
              ))
            }
          />
        </div>
        <DialogFooter>
          <Button variant="outline" size="sm" onClick={() => onOpenChange(false)}>
            取消
          </Button>
          <Button size="sm" disabled={!picked || create.pending} onClick={() => void create(picked)}>
            用这个模板新建
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function StrategyList() {
  const list = useStrategyList();
  const archive = useArchiveStrategy();
  const copy = useWrite(
    (id: string) => duplicateStrategy(id).then((s) => openStrategy(String(s.id), s.name)),
    (id) => id,
  );
  const create = useWrite(createAndOpen);
  const [search, setSearch] = useState("");
  const [templatesOpen, setTemplatesOpen] = useState(false);
  const columns = useMemo<Column<StrategySummary>[]>(
    () => [
      { id: "name", header: "名称", width: 200, value: (r) => r.name, cell: (r) => <span className="font-semibold">{r.name}</span> },
      { id: "mode", header: "模式", width: 60, value: (r) => r.mode, cell: (r) => label("strategyMode", r.mode) },
      { id: "updated", header: "更新时间", width: 110, value: (r) => r.updated_at, cell: (r) => <span className="num">{updatedText(r.updated_at)}</span> },
      { id: "last", header: "最近回测（年化 / 最大回撤 / 夏普）", width: 260, sortable: false, cell: (r) => <LastRunCell run={r.last_run} /> },
      { id: "versions", header: "定版", width: 60, value: (r) => r.versions, cell: (r) => (r.versions ? `${r.versions} 版` : "—") },
      {
        id: "actions",
        header: "操作",
        width: 160,
        sortable: false,
        cell: (r) => (
          <div className="flex gap-1">
            <Button variant="ghost" size="xs" onClick={() => void openStrategy(String(r.id), r.name)}>
              打开
            </Button>
            <Button
              variant="ghost"
              size="xs"
              onClick={() => void copy(String(r.id))}
            >
              复制
            </Button>
            <Button
              variant="ghost"
              size="xs"
              onClick={async () => {
                const ok = await confirmDialog({
                  title: `归档「${r.name}」？`,
                  description: "归档后列表里不再显示，已有的回测和定版不受影响",
                  confirmText: "归档",
                  danger: true,
                });
                if (ok) archive.mutate(String(r.id));
              }}
            >
              归档
            </Button>
          </div>
        ),
      },
    ],
    [archive, copy],
  );
  const q = search.trim().toLowerCase();
  return (
    <div className="flex h-full flex-col gap-2 p-3" data-testid="strategy-list">
      <div className="flex items-center gap-2">
        <h2 className="text-sm font-semibold">策略</h2>
        <Input className="h-7 w-56" placeholder="搜索策略名称" aria-label="搜索策略名称" value={search} onChange={(e) => setSearch(e.target.value)} />
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button size="sm">＋ 新建策略</Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="start">
            <DropdownMenuItem
              onSelect={() => void create({ name: "未命名策略", mode: "blocks", definition: defaultDefinition(), code: null })}
            >
              积木（空白）
            </DropdownMenuItem>
            <DropdownMenuItem onSelect={() => void create({ name: "未命名策略", mode: "code", definition: null, code: DEFAULT_CODE })}>
              代码（空白）
            </DropdownMenuItem>
            <DropdownMenuItem onSelect={() => setTemplatesOpen(true)}>从模板…</DropdownMenuItem>
            <DropdownMenuItem onSelect={() => useGenDialog.getState().show({})}>AI 生成…</DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
      </div>
      <div className="min-h-0 flex-1">
        <QueryView
          query={list}
          skeleton={<Skeleton className="h-64 w-full" />}
          isEmpty={(rows) => rows.length === 0}
          empty={
            <div className="py-10 text-center">
              <div className="text-[13px]">还没有策略</div>
              <div className="text-xs text-fg-muted">从模板开始最快：新建策略 → 从模板</div>
            </div>
          }
          render={(rows) => (
            <DataTable
              tableId="strategy-list"
              columns={columns}
              rows={rows.filter((r) => !q || r.name.toLowerCase().includes(q))}
              rowKey={(r) => String(r.id)}
              onRowDoubleClick={(r) => void openStrategy(String(r.id), r.name)}
            />
          )}
        />
      </div>
      <TemplateDialog open={templatesOpen} onOpenChange={setTemplatesOpen} />
    </div>
  );
}
