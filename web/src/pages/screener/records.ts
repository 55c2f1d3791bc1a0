// Answers of the screener routes. Shapes the API description carries come from
// the generated types; the rest are written as the routes answer them.

import type { components } from "@/lib/api-types";

type S = components["schemas"];

export type FieldDef = S["FieldDef"];
export type PresetDef = S["PresetDef"];
export type ScreenResult = S["ScreenResult"];
export type ScreenRow = S["ScreenRow"];
export type HotList = S["HotList"];
export type HotRow = S["HotRow"];
export type SectorRow = S["SectorRow"];
export type SectorFlowRow = S["SectorFlowRow"];
export type RrgData = S["RrgData"];
export type RrgSeries = S["RrgSeries"];
export type CalendarEvent = S["CalendarEvent"];
export type Guru = S["Guru"];
export type GuruHoldings = S["GuruHoldings"];
export type GuruHolding = S["GuruHolding"];
export type GuruSuggestion = S["GuruSuggestion"];
export type ConsensusRow = S["ConsensusRow"];
export type CnHolderType = S["CnHolderType"];
export type CnHolderRow = S["CnHolderRow"];

/** A sector member: the member's quote. */
export interface SectorMember {
  symbol: string;
  name: string | null;
  price: number | null;
  change_pct: number | null;
  amount: number | null;
  turnover_pct: number | null;
  total_mv: number | null;
}

export interface SignalStatRow {
  universe: string;
  horizon: number;
  n: number;
  win_ratio: number | null;
  mean_ret_pct: number | null;
  median_ret_pct?: number | null;
  mean_max_dd_pct?: number | null;
  base_win_ratio: number | null;
  base_mean_ret_pct: number | null;
  start_date?: string | null;
  end_date?: string | null;
}

export interface SignalDef {
  id: string;
  name: string;
  description: string;
  rules_text: string[];
  params?: unknown;
  stats: SignalStatRow[];
}

export interface SignalHit {
  signal_id: string;
  score: number | null;
  reason: string;
}

export interface SignalRow {
  symbol: string;
  name: string;
  close: number | null;
  change_pct: number | null;
  total_mv: number | null;
  industry: string | null;
  hits: SignalHit[];
  score: number | null;
}

export interface SignalHits {
  date: string | null;
  rows: SignalRow[];
}

export interface PerfRow {
  id: string;
  kind: string;
  name: string;
  ret_1m_pct: number | null;
  ret_3m_pct: number | null;
  ret_ytd_pct: number | null;
  max_dd_pct: number | null;
  sharpe: number | null;
  picks_today: number | null;
  updated_at: string | null;
}

export interface PerfPoint {
  date: string;
  value: number | null;
}

export interface PerfDetail {
  id: string;
  kind: string;
  name: string;
  method_note: string;
  equity: PerfPoint[];
  benchmark: PerfPoint[];
  metrics: Record<string, number | null>;
  recent: Array<{ date: string; symbols: string[]; ret_5d_pct: number | null; ret_20d_pct: number | null }>;
}

export interface StrategyBrief {
  id: number | string;
  name: string;
}

export interface StrategyHits {
  strategy_id: number | string;
  name: string;
  market: string;
  date: string;
  universe: string;
  checked: number;
  total: number;
  rows: Array<{ symbol: string; name: string; close: number | null; rank: number | null }>;
}
