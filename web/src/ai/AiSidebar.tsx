// The AI sidebar on the right of the window: header with the model, history
// and menu, the sidebar thread with suggestions, the composer. Resized by a
// grab strip on its left edge; it floats over the content when the window is
// too narrow to give the page its 540 px beside it.

import { useEffect, useState } from "react";
import { toast } from "sonner";
import { HistoryIcon, MoreHorizontalIcon, PlusIcon, Trash2Icon, XIcon } from "lucide-react";
import { useQueryClient } from "@tanstack/react-query";
import { queryKeys } from "@/api/keys";
import { invalidateKeys } from "@/api/queryClient";
import { copyText } from "@/lib/copyText";
import { cn } from "@/lib/utils";
import { useWrite } from "@/lib/write";
import { fmtRelative } from "@/format";
import { useUiStore } from "@/stores/ui";
import { readStored, writeStored } from "@/stores/storage";
import { confirmDialog } from "@/widgets/confirm";
import { Button } from "@/widgets/ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, Popover, PopoverContent, PopoverTrigger } from "@/widgets/ui/popover";
import { AiComposer, fillComposer } from "./AiComposer";
import { AiThreadView } from "./AiThreadView";
import { useAiContextStore } from "./context";
import { useAiConfig } from "./config";
import { deleteConversation, exportConversation, useConversation, useConversations } from "./conversations";
import { newConversation, openConversation } from "./sidebar";
import { openAiSettings } from "./controls";
import { getThread, resetThread, SIDEBAR_KEY, useAiThreadStore } from "./threads";

export const MIN_WIDTH = 320;
export const MAX_WIDTH = 640;
export const MIN_CONTENT = 540;
const EFFORT_LABEL: Record<string, string> = { low: "低", medium: "中", high: "高", xhigh: "很高", max: "最高" };

export const clampWidth = (w: number) => Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(w)));

/** Whether the sidebar floats: the window cannot hold the reserved panels, the sidebar and 540 px of page. */
export function floats(windowWidth: number, reserved: number, width: number): boolean {
  return windowWidth - reserved - width < MIN_CONTENT;
}

function Suggestions() {
  const ctx = useAiContextStore((s) => s.pageContext);
  const who = ctx.name || ctx.symbol;
  const items = who
    ? [`${who}最近的走势怎么样？`, `${who}最近有什么重要消息？`]
    : ctx.run_id
      ? ["这个回测结果有哪些需要注意的地方？"]
      : ctx.pm_market_id
        ? ["这个预测市场的概率最近为什么变化？"]
        : ["今天 A 股市场整体怎么样？", "最近哪些板块比较强？"];
  return (
    <div className="flex flex-col items-start gap-1 text-xs">
      <span className="text-fg-muted">试试问：</span>
      {items.map((q) => (
        <Button key={q} variant="outline" size="xs" onClick={() => fillComposer(SIDEBAR_KEY, q)}>
          {q}
        </Button>
      ))}
    </div>
  );
}

function History({ current }: { current: string | null }) {
  const [open, setOpen] = useState(false);
  const list = useConversations();
  const { data: config } = useAiConfig();
  const qc = useQueryClient();
  const remove = useWrite(async (id: string) => {
    if (!(await confirmDialog({ title: "删除这个对话？", description: "删除后不能恢复。", danger: true, confirmText: "删除" }))) return;
    try {
      await deleteConversation(id);
      invalidateKeys([queryKeys.ai.conversations()], qc);
      if (current === id) await resetThread(SIDEBAR_KEY);
    } catch {
      toast.error("删除失败");
    }
  }, (id) => id);
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="ghost" size="icon-xs" aria-label="历史对话">
          <HistoryIcon />
        </Button>
      </PopoverTrigger>
      <PopoverContent className="max-h-[60vh] w-80 overflow-auto p-1 text-[13px]" align="end">
        {list.isLoading ? (
          <p className="p-2 text-fg-muted">加载中…</p>
        ) : !list.data?.length ? (
          <p className="p-2 text-fg-muted">还没有对话</p>
        ) : (
          <ul>
            {list.data.map((c) => (
              <li key={c.id} className={cn("group flex items-center rounded hover:bg-bg-hover", c.id === current && "bg-bg-active")}>
                <button
                  type="button"
                  className="flex min-w-0 flex-1 flex-col items-start px-2 py-1 text-left"
                  onClick={() => {
                    setOpen(false);
                    void openConversation(c.id);
                  }}
                >
                  <span className="w-full truncate">{c.title || "未命名对话"}</span>
                  <span className="text-[11px] text-fg-muted">
                    {c.task !== "chat" ? `${config?.tasks.find((t) => t.task === c.task)?.label ?? c.task} · ` : ""}
                    {fmtRelative(c.updated_at)}
                  </span>
                </button>
                <Button
                  variant="ghost"
                  size="icon-xs"
                  className="opacity-0 group-hover:opacity-100 focus:opacity-100"
                  aria-label="删除对话"
                  onClick={() => void remove(c.id)}
                >
                  <Trash2Icon />
                </Button>
              </li>
            ))}
          </ul>
        )}
      </PopoverContent>
    </Popover>
  );
}

export function AiSidebarPanel() {
  // Only what the header shows is read from the thread: the pieces of a
  // streaming answer then redraw the thread view, not the header and menus.
  const conversationId = useAiThreadStore((s) => (s.threads[SIDEBAR_KEY] ?? getThread(SIDEBAR_KEY)).conversationId);
  const runModel = useAiThreadStore((s) => s.threads[SIDEBAR_KEY]?.run?.model ?? null);
  const runEffort = useAiThreadStore((s) => s.threads[SIDEBAR_KEY]?.run?.effort ?? null);
  const conv = useConversation(conversationId);
  const { data: config } = useAiConfig();
  const setOpen = useUiStore((s) => s.setAiSidebar);
  const chatTask = config?.tasks.find((t) => t.task === "chat");
  // Only the Claude channels keep a conversation on its own model and take an
  // effort; any other channel answers every message with its one model.
  const claude = !config || config.provider === "api" || config.provider === "subscription";
  const model = runModel || (claude ? conv.data?.model : "") || chatTask?.model || "";
  const modelLabel = config?.models.find((m) => m.model === model)?.label ?? model;
  const effort = claude ? (runEffort ?? (!conversationId ? chatTask?.effort : undefined)) : undefined;
  const copy = async () => {
    if (!conv.data || conv.data.id !== conversationId) {
      toast("当前没有可复制的对话");
      return;
    }
    if (await copyText(exportConversation(conv.data))) toast.success("已复制");
    else toast.error("复制失败");
  };
  return (
    <div className="flex h-full min-w-0 flex-1 flex-col" data-ai-panel>
      <div className="flex h-9 shrink-0 items-center gap-1 border-b px-3">
        <span className="text-[13px] font-semibold">AI 助手</span>
        <span className="min-w-0 flex-1 truncate text-xs text-fg-muted">
          {modelLabel}
          {effort ? ` · ${EFFORT_LABEL[effort] ?? effort}` : ""}
        </span>
        <Button variant="ghost" size="icon-xs" aria-label="新对话" onClick={() => void newConversation()}>
          <PlusIcon />
        </Button>
        <History current={conversationId} />
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button variant="ghost" size="icon-xs" aria-label="更多">
              <MoreHorizontalIcon />
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end">
            <DropdownMenuItem onSelect={() => void copy()}>复制对话（Markdown）</DropdownMenuItem>
            <DropdownMenuItem onSelect={() => openAiSettings("models")}>在设置中调整模型</DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
        <Button variant="ghost" size="icon-xs" aria-label="关闭 AI 侧栏" onClick={() => setOpen(false)}>
          <XIcon />
        </Button>
      </div>
      <AiThreadView runKey={SIDEBAR_KEY} empty={<Suggestions />} onNewConversation={() => void newConversation()} />
      <AiComposer runKey={SIDEBAR_KEY} />
      <p className="shrink-0 px-3 pb-1 text-[11px] text-fg-muted">AI 生成，仅供参考，不构成投资建议</p>
    </div>
  );
}

function useWindowWidth(): number {
  const [w, setW] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return w;
}

export default function AiSidebar({ reservedWidth = 0 }: { reservedWidth?: number }) {
  const [width, setWidth] = useState(() => clampWidth(readStored<number>("layout.aiWidth", 1, 400)));
  const windowWidth = useWindowWidth();
  const floating = floats(windowWidth, reservedWidth, width);
  const grab = (e: React.MouseEvent) => {
    e.preventDefault();
    const startX = e.clientX;
    const startW = width;
    let w = startW;
    const move = (ev: MouseEvent) => {
      w = clampWidth(startW + startX - ev.clientX);
      setWidth(w);
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
      writeStored("layout.aiWidth", 1, w);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };
  return (
    <aside
      aria-label="AI 助手"
      data-testid="ai-sidebar"
      data-floating={floating || undefined}
      style={{ width }}
      className={cn(
        "flex shrink-0 border-l bg-bg-elevated",
        floating ? "fixed top-[74px] right-0 bottom-6 z-40 shadow-xl" : "relative h-full",
      )}
    >
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label="调整 AI 侧栏宽度"
        className="w-1 shrink-0 cursor-col-resize hover:bg-brand/40"
        onMouseDown={grab}
      />
      <AiSidebarPanel />
    </aside>
  );
}
