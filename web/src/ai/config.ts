// The AI configuration and the readiness rule that enables or disables every
// AI button.

import { useQuery } from "@tanstack/react-query";
import { apiGet } from "@/api/client";
import { queryKeys } from "@/api/keys";
import type { components } from "@/lib/api-types";

export type AiConfig = components["schemas"]["AiConfig"];

export function useAiConfig() {
  return useQuery({
    queryKey: queryKeys.ai.config(),
    queryFn: async ({ signal }) => (await apiGet<AiConfig>("/ai/config", undefined, signal)).data,
    staleTime: 60_000,
  });
}

export type NotReadyReason = "loading" | "no_key" | "budget";

export const NOT_READY_TEXT: Record<NotReadyReason, string> = {
  loading: "正在读取 AI 设置",
  no_key: "AI 通道未就绪（未设置 API Key 或找不到 Claude Code）",
  budget: "本月 AI 费用已达到预算",
};

/** Whether AI runs may start, and if not, why. */
export function aiReadiness(config: AiConfig | undefined): { ready: boolean; reason: NotReadyReason | null } {
  if (!config) return { ready: false, reason: "loading" };
  if (!config.ready) return { ready: false, reason: "no_key" };
  if (config.budget_usd <= 0 || config.month_cost_usd >= config.budget_usd) return { ready: false, reason: "budget" };
  return { ready: true, reason: null };
}

export function useAiReady() {
  return aiReadiness(useAiConfig().data);
}

/** The estimated cost of a task, for the mode when the task prices modes apart. */
export function costEstimate(config: AiConfig | undefined, task: string, mode?: string): number | null {
  const t = config?.tasks.find((x) => x.task === task);
  if (!t) return null;
  const byMode = (t as { est_cost_usd_by_mode?: Record<string, number> | null }).est_cost_usd_by_mode;
  if (mode && byMode && typeof byMode[mode] === "number") return byMode[mode];
  const est = (t as { est_cost_usd?: number | null }).est_cost_usd;
  return typeof est === "number" ? est : null;
}
