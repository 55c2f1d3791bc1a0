// The application's settings live in the backend. The interface keeps its own
// copy of the defaults and lays the backend's answer over it, so every key has
// a value even while loading or when an older backend omits a key.

import { useQuery } from "@tanstack/react-query";
import { useWriteMutation } from "@/lib/write";
import { call } from "@/api/client";
import { queryKeys } from "@/api/keys";
import { invalidateKeys, queryClient } from "@/api/queryClient";

export const SETTING_DEFAULTS = {
  "ai.background.daily_summary": false,
  "ai.background.news_scoring": false,
  "ai.channels": {
    antigravity: { model: "" },
    codex: { model: "" },
    deepseek: { model: "" },
    zhipu: { model: "" },
    local: { base_url: "http://127.0.0.1:11434/v1", model: "" },
  },
  "ai.effort": {},
  "ai.models": {},
  "ai.monthly_budget_usd": 50,
  "ai.provider": "api",
  "ai.tools_personal_data": false,
  "alerts.channel_feishu": false,
  "alerts.channel_mac": true,
  "alerts.quiet_hours": { start: "23:00", end: "07:30" },
  "backtest.defaults": {},
  "backtest.deviation_threshold_pct": 3,
  "data.cn_backfill_scope": "all",
  "data.sec_user_agent": "",
  "network.proxy_mode": "auto",
  "network.proxy_url": "",
  "network.routes": {},
  "news.sources": { cls: true, em: true, futu: false, sina: true, ths: false, wscn: false },
  "options.risk_free_cn": 0.015,
  "options.risk_free_us": 0.04,
  "pm.relations_seed_version": 0,
  "quotes.poll_sec": 5,
  "quotes.poll_sec_delayed": 60,
  "reports.auto_push": { cn_post: [], cn_pre: [], us_post: [] },
  "ui.heatmap_refresh_sec": 30,
  "ui.theme": "dark",
  "ui.updown": "red_up",
  "ui.watchlist_panel": true,
} as const;

export type SettingKey = keyof typeof SETTING_DEFAULTS;
export type SettingsMap = { [K in SettingKey]: unknown } & Record<string, unknown>;

export function withDefaults(data: unknown): SettingsMap {
  const out: Record<string, unknown> = { ...SETTING_DEFAULTS };
  if (data && typeof data === "object") {
    for (const [k, v] of Object.entries(data as Record<string, unknown>)) if (v !== undefined) out[k] = v;
  }
  return out as SettingsMap;
}

export async function fetchSettings({ signal }: { signal?: AbortSignal } = {}): Promise<SettingsMap> {
  return withDefaults((await call((api) => api.GET("/api/v1/settings", { signal }))).data);
}

export function useSettings() {
  return useQuery({
    queryKey: queryKeys.settings(),
    queryFn: fetchSettings,
    // Settings change only through this page or a settings_changed event,
    // which invalidates the key.
    staleTime: Infinity,
  });
}

export function useSetting<K extends SettingKey>(key: K): unknown {
  const { data } = useSettings();
  return data ? data[key] : SETTING_DEFAULTS[key];
}

export async function patchSettings(patch: Record<string, unknown>): Promise<SettingsMap> {
  const { data } = await call((api) => api.PATCH("/api/v1/settings", { body: patch }));
  const merged = withDefaults(data);
  queryClient.setQueryData(queryKeys.settings(), merged);
  if ("ai.provider" in patch || "ai.channels" in patch) invalidateKeys([queryKeys.ai.all(), queryKeys.system.status()]);
  return merged;
}

export function usePatchSettings() {
  return useWriteMutation({ mutationFn: patchSettings });
}
