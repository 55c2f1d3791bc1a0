// A button that starts an AI task in the sidebar: it opens the sidebar and
// runs the task on the sidebar's thread. While the AI is not ready it stays
// disabled with the reason; a run this button started that ended in an error
// (a route the backend does not serve, a refused budget) shows that error
// beside it.

import { useState } from "react";
import { costEstimate, NOT_READY_TEXT, useAiConfig, aiReadiness } from "@/ai/config";
import { startTask, useAiThreadStore } from "@/ai/threads";
import { fmtUsd } from "@/format";
import { useUiStore } from "@/stores/ui";
import { Button } from "./ui/button";
import { Tip } from "./ui/popover";

const SIDEBAR = "sidebar";

export function AiTaskButton({
  task,
  params,
  disabled = false,
  tip,
  onStart,
}: {
  task: string;
  params: unknown;
  disabled?: boolean;
  tip?: string;
  onStart?: () => void;
}) {
  const config = useAiConfig().data;
  const { ready, reason } = aiReadiness(config);
  const cost = costEstimate(config, task);
  const running = useAiThreadStore((s) => s.threads[SIDEBAR]?.run ?? null);
  const last = useAiThreadStore((s) => s.threads[SIDEBAR]?.last ?? null);
  const [started, setStarted] = useState(false);
  const error = started && !running && last?.task === task && last.runStatus === "error" ? last.error : null;
  const busy = running !== null && running.task === task;
  const button = (
    <Button
      variant="outline"
      size="sm"
      disabled={disabled || !ready || busy}
      onClick={() => {
        onStart?.();
        setStarted(true);
        useUiStore.getState().setAiSidebar(true);
        void startTask(SIDEBAR, task, params);
      }}
    >
      AI 解读
      {cost !== null && <span className="text-fg-subtle">约 {fmtUsd(cost)}</span>}
    </Button>
  );
  const text = !ready && reason ? NOT_READY_TEXT[reason] : tip;
  return (
    <span className="inline-flex items-center gap-2">
      {text ? (
        <Tip text={text}>
          <span>{button}</span>
        </Tip>
      ) : (
        button
      )}
      {error && (
        <span className="text-xs text-danger" role="alert" data-testid="ai-task-error">
          {error.message}
        </span>
      )}
    </span>
  );
}
