import { ArrowLeftIcon, ArrowRightIcon, SearchIcon, SettingsIcon, SparklesIcon } from "lucide-react";
import { platformText } from "@/format";
import { cn } from "@/lib/utils";
import { TABS, useNavStore } from "@/stores/nav";
import { useUiStore } from "@/stores/ui";
import { AlertBell } from "@/widgets/alerts";
import { Button } from "@/widgets/ui/button";
import { Tip } from "@/widgets/ui/popover";
import { useSystemStatus } from "@/api/queries";
import { captureSelection } from "@/ai/context";

export function TopBar() {
  const route = useNavStore((s) => s.route);
  const navigate = useNavStore((s) => s.navigate);
  const canBack = useNavStore((s) => s.back.length > 0);
  const canForward = useNavStore((s) => s.forward.length > 0);
  const goBack = useNavStore((s) => s.goBack);
  const goForward = useNavStore((s) => s.goForward);
  const aiOpen = useUiStore((s) => s.aiSidebarOpen);
  const toggleAi = useUiStore((s) => s.toggleAiSidebar);
  const setPalette = useUiStore((s) => s.setPalette);
  const aiReady = useSystemStatus().data?.ai?.ready;
  const aiNotReady = aiReady === false;

  return (
    <header className="flex h-10 items-center gap-1 border-b bg-bg-elevated px-3" data-testid="top-bar">
      <span className="mr-3 text-[13px] font-bold tracking-wide">quibex</span>
      <nav className="flex h-full items-stretch" aria-label="主导航">
        {TABS.filter((t) => t.id !== "settings").map((t) => (
          <button
            key={t.id}
            type="button"
            onClick={() => navigate({ tab: t.id })}
            aria-current={route.tab === t.id ? "page" : undefined}
            className={cn(
              "relative px-3 text-[13px] text-fg-muted hover:text-fg",
              route.tab === t.id && "text-fg after:absolute after:right-2 after:bottom-0 after:left-2 after:h-0.5 after:bg-brand",
            )}
          >
            {t.label}
          </button>
        ))}
      </nav>
      <span className="flex-1" />
      <button
        type="button"
        onClick={() => setPalette(true)}
        className="flex h-7 w-72 items-center gap-2 rounded-md border bg-bg-sunken px-2 text-xs text-fg-muted hover:border-border-strong"
      >
        <SearchIcon className="size-3.5" />
        <span className="flex-1 text-left">搜索代码 / 名称 / 拼音</span>
        <kbd className="font-sans text-[11px]">{platformText("⌘K")}</kbd>
      </button>
      <Button variant="ghost" size="icon-sm" aria-label="后退" disabled={!canBack} onClick={goBack}>
        <ArrowLeftIcon />
      </Button>
      <Button variant="ghost" size="icon-sm" aria-label="前进" disabled={!canForward} onClick={goForward}>
        <ArrowRightIcon />
      </Button>
      <AlertBell />
      <Tip text={aiNotReady ? "AI 通道未就绪" : platformText("AI 助手（⌘J）")}>
        <Button variant="ghost" size="icon-sm" aria-label="AI 助手" className={cn("relative", aiOpen && "bg-bg-active text-brand")} onMouseDown={captureSelection} onClick={toggleAi}>
          <SparklesIcon />
          {aiNotReady && <span className="absolute top-1 right-1 size-1.5 rounded-full bg-warn" />}
        </Button>
      </Tip>
      <Button
        variant="ghost"
        size="icon-sm"
        aria-label="设置"
        className={cn(route.tab === "settings" && "bg-bg-active text-brand")}
        onClick={() => navigate({ tab: "settings" })}
      >
        <SettingsIcon />
      </Button>
    </header>
  );
}
