// The small AI controls every page uses: the cost hint, the link that leads
// to the setting a not-ready channel needs, and the task button.

import type { ReactNode } from "react";
import { fmtUsd } from "@/format";
import { useNavStore } from "@/stores/nav";
import { Button } from "@/widgets/ui/button";
import { Tip } from "@/widgets/ui/popover";
import { captureSelection } from "./context";
import { BILLING_TEXT, channelBilling, costEstimate, NOT_READY_TEXT, useAiConfig, useAiReady, type NotReadyReason } from "./config";
import { runInSidebar } from "./sidebar";
import { useThread } from "./threads";

/** What a task costs on the configured channel: an estimate where this application prices it, else what the channel's bill is. */
export function CostHint({ task, mode, bare = false }: { task: string; mode?: string; bare?: boolean }) {
  const { data: config } = useAiConfig();
  if (!config) return null;
  const billing = channelBilling(config);
  let text: string | null = null;
  if (billing !== "metered") text = BILLING_TEXT[billing];
  else {
    const est = costEstimate(config, task, mode);
    if (est !== null) text = `约 ${fmtUsd(est)}`;
  }
  return text ? <span className="text-xs">{bare ? text : `（${text}）`}</span> : null;
}

/** Opens settings › AI at the section a not-ready reason needs. */
export function openAiSettings(section: string): void {
  useNavStore.getState().navigate({ tab: "settings", sub: "ai", params: { section } });
}

export function ReadinessLink({ reason }: { reason: NotReadyReason | null }) {
  if (reason !== "no_key" && reason !== "budget") return null;
  return (
    <Button variant="link" size="xs" className="h-auto px-0" onClick={() => openAiSettings(reason === "no_key" ? "key" : "budget")}>
      {reason === "no_key" ? "去设置" : "调整预算"}
    </Button>
  );
}

export interface AiTaskButtonProps {
  runKey: string;
  task: string;
  params: unknown;
  label: ReactNode;
  mode?: string;
  target?: "thread" | "sidebar";
  disabled?: boolean;
  disabledReason?: string;
  size?: "xs" | "sm" | "default";
  variant?: "default" | "outline" | "secondary" | "ghost";
  icon?: ReactNode;
}

/** Starts an AI task in a thread (showing "停止" while it runs there) or in the sidebar. */
export function AiTaskButton({
  runKey,
  task,
  params,
  label,
  mode,
  target = "thread",
  disabled,
  disabledReason,
  size = "sm",
  variant = "outline",
  icon,
}: AiTaskButtonProps) {
  const thread = useThread(runKey);
  const { ready, reason } = useAiReady();
  if (target === "thread" && thread.running) {
    return (
      <Button size={size} variant="outline" onClick={() => void thread.abort()}>
        停止
      </Button>
    );
  }
  const off = !ready || !!disabled;
  const tip = !ready && reason ? NOT_READY_TEXT[reason] : disabled ? disabledReason : undefined;
  const button = (
    <Button
      size={size}
      variant={variant}
      disabled={off}
      onMouseDown={captureSelection}
      onClick={() => void (target === "sidebar" ? runInSidebar(task, params) : thread.start(task, params))}
    >
      {icon}
      {label}
      <CostHint task={task} mode={mode} />
    </Button>
  );
  return (
    <span className="inline-flex items-center gap-2">
      {/* A disabled button takes no pointer events: the tooltip sits on a wrapper. */}
      {tip ? (
        <Tip text={tip}>
          <span tabIndex={0}>
            {button}
            <span className="sr-only">{tip}</span>
          </span>
        </Tip>
      ) : (
        button
      )}
      {!ready ? <ReadinessLink reason={reason} /> : null}
    </span>
  );
}
