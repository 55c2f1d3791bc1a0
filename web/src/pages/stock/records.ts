// Records of the stock detail routes (/api/v1/stock/{symbol}/...).
// Written from the routes' documented record shapes because the backend that
// generated web/src/lib/api-types.ts does not serve these routes yet; replace
// each with the generated schema once the types are regenerated.

import type { Meta, Quote, Security } from "@/api/records";

export interface StockOverview {
  security: Partial<Security> & { symbol: string; name?: string | null };
  quote: Quote | null;
  valuation: {
    pe_ttm?: number | null;
    pe_static?: number | null;
    pe_dynamic?: number | null;
    pb?: number | null;
    ps_ttm?: number | null;
    pe_ttm_rank_pct?: number | null;
    pb_rank_pct?: number | null;
    ps_ttm_rank_pct?: number | null;
    rank_years?: number | null;
  } | null;
  range_52w: { high?: number | null; low?: number | null; high_date?: string | null; low_date?: string | null; position_pct?: number | null } | null;
  industry?: string | null;
  concepts?: string[] | null;
  ai_oneliner?: { text: string; model?: string | null; generated_at?: string | null } | null;
  tags?: string[] | null;
}

export type SummaryFmt = "num" | "pct" | "pct_signed" | "pp_signed" | "money" | "money_signed" | "shares" | "price" | "ratio" | "text" | string;

export interface SummaryItem {
  label: string;
  value: number | string | null;
  fmt?: SummaryFmt | null;
  hint?: string | null;
}

export interface SummaryBlock {
  key: string;
  title: string;
  items: SummaryItem[];
  series?: Array<{ date: string; value: number | null }> | null;
  series_label?: string | null;
  series_fmt?: SummaryFmt | null;
  text?: string | null;
  note?: string | null;
}

export interface StockSummary {
  symbol: string;
  blocks: SummaryBlock[];
}

export interface ValuationHistory {
  metric: string;
  dates: string[];
  values: Array<number | null>;
  bands: Partial<Record<"p10" | "p25" | "p50" | "p75" | "p90", number | null>>;
  current?: number | null;
  current_rank_pct?: number | null;
}

export interface IndicatorStateItem {
  id: string;
  name: string;
  category?: string;
  values: Record<string, number | null>;
  state?: string | null;
  state_label?: string | null;
  bias?: string | null;
  text?: string | null;
}

export interface IndicatorStates {
  symbol: string;
  period: string;
  date?: string | null;
  summary?: { bull?: number | null; bear?: number | null; neutral?: number | null } | null;
  categories: Array<{ category: string; name: string; items: IndicatorStateItem[] }>;
}

export interface ChipBin {
  price: number;
  ratio: number;
}

export interface CostRange {
  low: number | null;
  high: number | null;
  concentration_pct?: number | null;
}

export interface Chips {
  symbol: string;
  date: string;
  price: number | null;
  bins: ChipBin[];
  profit_ratio?: number | null;
  avg_cost?: number | null;
  cost90?: CostRange | null;
  cost70?: CostRange | null;
  peaks?: ChipBin[] | null;
  shape?: string | null;
  shape_text?: string | null;
  history?: Array<{ date: string; profit_ratio: number | null; avg_cost: number | null; conc90_pct: number | null }> | null;
  em_compare?: {
    date: string;
    profit_ratio?: number | null;
    avg_cost?: number | null;
    cost90_low?: number | null;
    cost90_high?: number | null;
    conc90_pct?: number | null;
  } | null;
  method_note?: string | null;
}

export interface ChipFrame {
  date: string;
  price: number | null;
  bins: ChipBin[];
}

export interface VolumeBin {
  price_low: number;
  price_high: number;
  volume: number;
  up_volume: number;
  down_volume: number;
}

export interface VolumeProfile {
  symbol: string;
  start?: string | null;
  end?: string | null;
  bins: VolumeBin[];
  poc?: number | null;
  value_area_low?: number | null;
  value_area_high?: number | null;
  vwap: Array<[number, number]>;
  anchored_vwap?: Array<[number, number]> | null;
}

export interface FlowDay {
  date: string;
  main_net: number | null;
  xl_net?: number | null;
  l_net?: number | null;
  m_net?: number | null;
  s_net?: number | null;
  retail_net?: number | null;
  main_pct?: number | null;
  close?: number | null;
  change_pct?: number | null;
}

export interface Flows {
  symbol: string;
  today: FlowDay | null;
  sums: Array<{ days: number; main_net: number | null; retail_net: number | null }>;
  history: FlowDay[];
  caliber_note?: string | null;
}

export interface SouthboundRow {
  date: string;
  close?: number | null;
  hold_shares?: number | null;
  hold_value?: number | null;
  hold_pct?: number | null;
  net_est?: number | null;
}

export interface FinPeriod {
  period: string;
  revenue?: number | null;
  revenue_yoy_pct?: number | null;
  net_profit?: number | null;
  net_profit_yoy_pct?: number | null;
  deducted_net_profit?: number | null;
  gross_margin_pct?: number | null;
  net_margin_pct?: number | null;
  roe_pct?: number | null;
  debt_ratio_pct?: number | null;
  eps?: number | null;
  bvps?: number | null;
  ocfps?: number | null;
}

export interface Fundamentals {
  symbol: string;
  mode: string;
  currency?: string | null;
  periods: FinPeriod[];
  dividends: Array<{ year: string | number; plan?: string | null; ex_date?: string | null; cash_per_share?: number | null; dividend_yield_pct?: number | null }>;
}

export interface PeerRow {
  symbol: string;
  name?: string | null;
  total_mv?: number | null;
  pe_ttm?: number | null;
  pb?: number | null;
  roe_pct?: number | null;
  revenue_yoy_pct?: number | null;
  net_profit_yoy_pct?: number | null;
  gross_margin_pct?: number | null;
  chg_ytd_pct?: number | null;
  is_self?: boolean | null;
}

export interface Peers {
  taxonomy?: string | null;
  group_code?: string | null;
  group_name?: string | null;
  rows: PeerRow[];
  median?: PeerRow | null;
}

export interface StockNewsItem {
  id: string | number;
  kind: "news" | "notice" | "report" | string;
  title: string;
  published_at: string;
  source?: string | null;
  org?: string | null;
  summary?: string | null;
  url?: string | null;
}

export interface StockNewsPage {
  items: StockNewsItem[];
  next_cursor?: string | number | null;
}

export interface LhbRecord {
  date: string;
  reason: string;
  interpretation?: string | null;
  net_buy?: number | null;
  buy_amount?: number | null;
  sell_amount?: number | null;
  net_buy_ratio_pct?: number | null;
  inst_net?: number | null;
  inst_buy_count?: number | null;
  inst_sell_count?: number | null;
  ret_after_1d_pct?: number | null;
  ret_after_5d_pct?: number | null;
  ret_after_10d_pct?: number | null;
}

export interface LhbSeat {
  side: "buyer" | "seller" | string;
  rank: number;
  seat_name: string;
  seat_type?: string | null;
  buy_amount?: number | null;
  sell_amount?: number | null;
  net?: number | null;
}

export interface MarginDay {
  date: string;
  rz_balance?: number | null;
  rz_buy?: number | null;
  rz_repay?: number | null;
  rz_net?: number | null;
  rq_balance_shares?: number | null;
  rzrq_balance?: number | null;
}

export interface Holders {
  counts: Array<{ end_date: string; holders?: number | null; change_pct?: number | null }>;
  top_float: Array<{
    holder_name: string;
    holder_type?: string | null;
    shares?: number | null;
    change_type?: string | null;
    change_shares?: number | null;
    float_mv?: number | null;
  }>;
  latest_report?: string | null;
}

export interface UsOwnership {
  institutions: Array<{ holder: string; shares?: number | null; value?: number | null; pct_held_ratio?: number | null; date_reported?: string | null }>;
  insider: Array<{ date: string; insider: string; position?: string | null; transaction?: string | null; shares?: number | null; value?: number | null }>;
  short: { shares_short?: number | null; short_pct_float?: number | null; short_ratio_days?: number | null; as_of?: string | null } | null;
  gurus: Array<{ guru: string; period?: string | null; shares?: number | null; value?: number | null; change_type?: string | null }>;
  put_call_oi_ratio?: number | null;
  put_call_volume_ratio?: number | null;
  unusual_options: Array<{
    contract: string;
    cp: string;
    strike?: number | null;
    expiry?: string | null;
    volume?: number | null;
    oi?: number | null;
    vol_oi_ratio?: number | null;
    iv?: number | null;
  }>;
}

export type { Meta };
