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

/**
 * How the configured channel is paid for: `metered` is priced per task by this
 * application (the Anthropic key); `subscription` spends a command-line tool's
 * own quota; `provider` is billed by the provider at its own price; `local`
 * runs on this machine and costs nothing.
 */
export type ChannelBilling = "metered" | "subscription" | "provider" | "local";

const SUBSCRIPTION_CHANNELS = new Set(["subscription", "codex", "antigravity"]);

export function channelBilling(config: Pick<AiConfig, "provider" | "metered">): ChannelBilling {
  if (SUBSCRIPTION_CHANNELS.has(config.provider)) return "subscription";
  if (config.provider === "local") return "local";
  return config.metered ? "metered" : "provider";
}

/** What a task costs on a channel this application does not price: shown in place of an estimate. */
export const BILLING_TEXT: Record<Exclude<ChannelBilling, "metered">, string> = {
  subscription: "订阅额度",
  provider: "按服务商计费",
  local: "本地模型，不计费",
};

// The tool or provider whose own bill or quota pays on each channel.
const PAYER: Record<string, string> = {
  subscription: "Claude Code",
  codex: "Codex",
  antigravity: "Antigravity",
  deepseek: "DeepSeek",
  zhipu: "智谱",
};

/** The budget panel's note on the channel's cost. */
export function billingNote(config: Pick<AiConfig, "provider" | "metered">): string {
  const off = "预算设为 0 会停用全部 AI 功能。";
  const payer = PAYER[config.provider] ?? config.provider;
  switch (channelBilling(config)) {
    case "metered":
      return "预算是软上限：每次 AI 调用开始前检查，进行中的调用不会被打断，所以可能略微超出。用到 80% 和 100% 时各提醒一次。费用是本应用按 token 估算的，以 Anthropic 控制台账单为准。" + off;
    case "subscription":
      return `当前通道用的是 ${payer} 自己的订阅额度，不按 token 收费，不计入月度预算，费用以 ${payer} 的账户为准。` + off;
    case "provider":
      return `当前通道的费用按 ${payer} 自己的价格计，本应用不统计，月度预算不适用。` + off;
    case "local":
      return "当前通道是本机运行的本地模型，不产生费用，也没有费用估算。" + off;
  }
}
