// Overlays the shell layout mounts: the shortcut list, the command palette,
// the AI sidebar's frame and the watchlist panel. The palette, the assistant
// and the watchlist bring their content in their own modules.

import { Suspense, lazy } from "react";
import { platformText } from "@/format";
import { useUiStore } from "@/stores/ui";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/widgets/ui/dialog";

export { CommandPalette } from "./palette";
export { WatchlistPanel } from "./watchlist";

export const SHORTCUT_ROWS: ReadonlyArray<[string, string, string]> = [
  ["⌘K", "打开 / 关闭命令面板", "全局"],
  ["⌘J", "打开 / 关闭 AI 侧栏", "全局"],
  ["⌘1–⌘9", "切换一级 Tab", "全局"],
  ["⌘,", "打开设置", "全局"],
  ["⌘/", "打开快捷键列表", "全局"],
  ["⌘[ / ⌘]", "后退 / 前进", "全局"],
  ["⌘S", "保存策略", "策略工作区"],
  ["字母、数字键", "打开命令面板并填入这个字符", "图表页"],
  ["Shift+← / Shift+→", "K 线左右滚动", "鼠标在图表上"],
  ["Shift+= / Shift+-", "K 线放大 / 缩小", "鼠标在图表上"],
  ["Home", "回到最新的 K 线", "鼠标在图表上"],
  ["Esc", "取消正在画的线；关闭弹窗", "—"],
  ["Delete / Backspace", "删除选中的画线", "图表"],
  ["↑ / ↓、Enter", "移动选中行、等同双击", "表格、自选侧栏"],
  ["Enter / ⌘Enter / ⌥Enter", "打开图表 / 打开个股 / 加入自选", "命令面板"],
  ["Enter / Shift+Enter", "发送 / 换行", "AI 输入框"],
];

export function ShortcutList() {
  const open = useUiStore((s) => s.shortcutsOpen);
  const setOpen = useUiStore((s) => s.setShortcuts);
  return (
    <Dialog open={open} onOpenChange={setOpen}>
      <DialogContent className="sm:max-w-xl">
        <DialogHeader>
          <DialogTitle>快捷键</DialogTitle>
          <DialogDescription className="sr-only">全部快捷键和它们的生效范围</DialogDescription>
        </DialogHeader>
        <table className="w-full text-[13px]">
          <thead>
            <tr className="text-left text-xs text-fg-muted">
              <th className="py-1 font-normal">快捷键</th>
              <th className="py-1 font-normal">作用</th>
              <th className="py-1 font-normal">生效范围</th>
            </tr>
          </thead>
          <tbody>
            {SHORTCUT_ROWS.map(([keys, what, where]) => (
              <tr key={keys} className="border-t">
                <td className="py-1 pr-3 font-mono text-xs whitespace-nowrap">{platformText(keys)}</td>
                <td className="py-1 pr-3">{what}</td>
                <td className="py-1 text-fg-muted">{where}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </DialogContent>
    </Dialog>
  );
}

const AiSidebarLazy = lazy(() => import("@/ai/AiSidebar"));

/** The AI sidebar, loaded the first time it opens. */
export function AiSidebar({ reservedWidth }: { reservedWidth: number }) {
  return (
    <Suspense fallback={<aside className="h-full w-[320px] shrink-0 border-l bg-bg-elevated" aria-label="AI 助手" />}>
      <AiSidebarLazy reservedWidth={reservedWidth} />
    </Suspense>
  );
}
