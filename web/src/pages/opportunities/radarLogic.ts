// The radar page's pure rules: the news-alert presets and whether an existing
// rule already covers one, and where each section's "详情" leads.

import type { Route } from "@/stores/nav";

export interface NewsPreset {
  key: string;
  name: string;
  match: "watchlist" | "important";
  important_only: boolean;
  sentiment: "positive" | "negative";
  description: string;
}

export const NEWS_PRESETS: readonly NewsPreset[] = [
  {
    key: "watch_pos",
    name: "自选股重要利好",
    match: "watchlist",
    important_only: true,
    sentiment: "positive",
    description: "自选股相关的新闻被判定为重要、且 AI 判断偏利好时",
  },
  {
    key: "all_pos",
    name: "重要利好新闻",
    match: "important",
    important_only: false,
    sentiment: "positive",
    description: "任何被判定为重要、且 AI 判断偏利好的新闻（每小时最多 20 条）",
  },
  {
    key: "watch_neg",
    name: "自选股重要利空",
    match: "watchlist",
    important_only: true,
    sentiment: "negative",
    description: "自选股相关的重要新闻、且 AI 判断偏利空时，方便及时留意风险",
  },
];

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});

/** A news rule with the same match, sentiment (missing: any) and important_only (missing: false). */
export function presetOn(preset: NewsPreset, rules: readonly unknown[] | undefined): boolean {
  return (rules ?? []).some((r) => {
    const rule = obj(r);
    if (rule.type !== "news") return false;
    const body = obj(rule.rule);
    const sentiment = typeof body.sentiment === "string" ? body.sentiment : "any";
    const importantOnly = body.important_only === true;
    return body.match === preset.match && sentiment === preset.sentiment && importantOnly === preset.important_only;
  });
}

/** The alert rule a preset creates. */
export function presetBody(preset: NewsPreset) {
  return {
    name: preset.name,
    type: "news",
    symbol: null,
    rule: { match: preset.match, keywords: [], important_only: preset.important_only, sentiment: preset.sentiment },
    channels: ["mac"],
    cooldown_sec: 60,
    enabled: true,
  };
}

export const SECTION_TIPS: Record<string, string> = {
  stocks:
    "自选股和沪深 300 成分股里，最近一个交易日创一年新高、跌破一年低点或放量突破 60 日高点的（按复权价比较）。自选排在前面",
  futures: "国内期货最近一个交易日持仓量变化 5% 以上的品种。价涨仓增通常说明新资金在推动上涨，价涨仓减更多是空头离场",
  cot: "CFTC 每周持仓报告里，投机资金净多处于过去三年最高或最低 10% 的市场",
  pm: "Polymarket 上一天内概率变化 10 个百分点以上、3 天后才结算的市场（不含体育和电竞）",
  sentiment: "情绪温度 ≥ 80 或 ≤ 20 时列出（0–100，由涨跌家数、涨停跌停、成交额等综合计算）",
};

const TARGETS: Record<string, Route> = {
  futures: { tab: "opportunities", sub: "futures" },
  cot: { tab: "opportunities", sub: "cot" },
  pm: { tab: "opportunities", sub: "pm" },
  sentiment: { tab: "market", sub: "cn" },
};

/** Where a section's "详情" leads; the stock section has none. */
export function sectionTarget(key: string): Route | null {
  return TARGETS[key] ?? null;
}

/** The title's colour class: rises for new highs, breakouts and long builds, falls for new lows and short builds. */
export function kindTone(kind: string): string {
  if (kind === "high_1y" || kind === "breakout" || kind === "long_build") return "text-up";
  if (kind === "low_1y" || kind === "short_build") return "text-down";
  return "";
}
