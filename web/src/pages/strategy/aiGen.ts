// Pure rules of AI strategy generation: the generated strategy read from the
// task's result, the suggested backtest settings as texts, the name and the
// settings it is saved with, and when "生成" may start.

import { label } from "@/format/labels";
import { type BacktestSettings, overDefaults } from "./logic";

export const DESCRIPTION_LIMIT = 2000;
export const NAME_LIMIT = 50;
export const MODIFIED_SUFFIX = "（AI 修改）";

export interface GenWarning {
  line: number | null;
  message: string;
}

export interface GenResult {
  name: string;
  mode: "blocks" | "code";
  definition: unknown;
  code: string | null;
  explanation: string[];
  assumptions: string[];
  unsupported: string[];
  warnings: GenWarning[];
  settingsHint: Record<string, unknown>;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** A `strategy` result's data read defensively; null when it is not one. */
export function readGenResult(data: unknown): GenResult | null {
  if (!isObj(data) || (data.mode !== "blocks" && data.mode !== "code")) return null;
  return {
    name: typeof data.name === "string" ? data.name : "",
    mode: data.mode,
    definition: data.definition ?? null,
    code: typeof data.code === "string" ? data.code : null,
    explanation: texts(data.explanation),
    assumptions: texts(data.assumptions),
    unsupported: texts(data.unsupported),
    warnings: (Array.isArray(data.warnings) ? data.warnings : []).filter(isObj).map((w) => ({
      line: typeof w.line === "number" ? w.line : null,
      message: String(w.message ?? ""),
    })),
    settingsHint: isObj(data.settings_hint) ? data.settings_hint : {},
  };
}

export const HINT_LABELS: Record<string, string> = {
  market: "市场",
  universe: "股票池",
  start: "开始日期",
  end: "结束日期",
  initial_cash: "初始资金",
  benchmark: "基准",
  max_positions: "最多持仓",
  max_weight_pct: "单只上限",
  rebalance: "调仓方式",
  exec_price: "成交价",
  commission_bps: "佣金",
  min_commission: "最低佣金",
  slippage_bps: "滑点",
  lot_size: "每手股数",
  params: "参数",
};

function hintValue(key: string, v: unknown): string {
  if (v === null || v === undefined) return "默认";
  const n = typeof v === "number" ? v : null;
  switch (key) {
    case "rebalance":
      return label("rebalance", String(v));
    case "exec_price":
      return label("execPrice", String(v));
    case "max_weight_pct":
      if (n !== null) return `${Math.round(n)}%`;
      break;
    case "commission_bps":
    case "slippage_bps":
      if (n !== null) return `万分之 ${n.toFixed(2)}`;
      break;
    case "max_positions":
      if (n !== null) return `${n} 只`;
      break;
    case "lot_size":
      if (n !== null) return `${n} 股`;
      break;
    case "params":
      if (isObj(v))
        return Object.entries(v)
          .map(([k, x]) => `${k} = ${typeof x === "object" ? JSON.stringify(x) : String(x)}`)
          .join("，");
      break;
  }
  return typeof v === "object" ? JSON.stringify(v) : String(v);
}

/** The suggested settings as "<label>：<value>" lines, in the hint's order. */
export function hintLines(hint: Record<string, unknown>): string[] {
  return Object.entries(hint).map(([k, v]) => `${HINT_LABELS[k] ?? k}：${hintValue(k, v)}`);
}

/** The name a generated strategy is saved under; a modified copy of the base carries the suffix, 50 characters in all. */
export function saveName(name: string, fromBase: boolean): string {
  const full = fromBase ? name + MODIFIED_SUFFIX : name;
  return Array.from(full).slice(0, NAME_LIMIT).join("");
}

/**
 * The settings a generated strategy is saved with: the stored defaults over
 * their market's, with every suggested setting laid over them except the
 * market and the universe; null when none is suggested or they are not
 * to be applied.
 */
export function genSettings(hint: Record<string, unknown>, apply: boolean, storedDefaults: unknown): BacktestSettings | null {
  const keys = Object.keys(hint).filter((k) => k in HINT_LABELS && k !== "market" && k !== "universe");
  if (!apply || Object.keys(hint).length === 0) return null;
  const base = { ...overDefaults(storedDefaults), params: {} } as BacktestSettings;
  const over = Object.fromEntries(keys.map((k) => [k, hint[k]]));
  return { ...base, ...over } as BacktestSettings;
}

/** Whether "生成" may start: the assistant ready and a description of at most 2000 characters. */
export function canGenerate(ready: boolean, text: string): boolean {
  return ready && text.trim().length > 0 && text.length <= DESCRIPTION_LIMIT;
}
