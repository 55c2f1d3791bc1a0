// Records of the market overview routes, written from the routes' description
// until the backend describes them in its API description.

export interface IndexCard {
  symbol: string;
  name: string;
  market: string;
  price: number | null;
  change: number | null;
  change_pct: number | null;
  spark: Array<number | null>;
  phase: string | null;
}

export interface HeatLeaf {
  symbol: string;
  name: string;
  size: number | null;
  value: number | null;
  change_pct: number | null;
  price: number | null;
  extra: Record<string, number | string | null> | null;
}

export interface HeatGroup {
  code: string;
  name: string;
  size: number;
  value: number | null;
  count: number;
  leaves: HeatLeaf[];
}

export interface ColourScale {
  kind: "diverging" | "sequential";
  min: number;
  max: number;
  mid?: number | null;
  log?: boolean | null;
}

export interface HeatmapData {
  market: string;
  universe: string | null;
  period: string;
  metric: string;
  taxonomy: string | null;
  unit: string;
  color_scale: ColourScale;
  groups: HeatGroup[];
  total_count: number;
  missing_size_count: number;
  unavailable_metrics: string[];
  as_of_date: string | null;
}

export interface Breadth {
  market: string;
  date: string | null;
  phase: string | null;
  up: number;
  down: number;
  flat: number;
  limit_up: number | null;
  limit_down: number | null;
  broken: number | null;
  histogram: Array<{ label: string; lo: number | null; hi: number | null; count: number }>;
  amount: number | null;
  amount_prev: number | null;
  amount_est: number | null;
}

export interface Sentiment {
  market: string;
  date: string | null;
  temperature: number | null;
  level: string | null;
  components: Array<{ key: string; name: string; raw: number | null; score: number | null; weight: number | null }>;
  history: Array<{ date: string; temperature: number | null }>;
}

export interface IndexFutureCard {
  symbol: string;
  name: string;
  price: number | null;
  change_pct: number | null;
  underlying: string | null;
  underlying_price: number | null;
  basis: number | null;
  basis_pct: number | null;
  oi: number | null;
}

export interface SectorFlowItem {
  name: string;
  change_pct: number | null;
  net?: number | null;
  inflow?: number | null;
  outflow?: number | null;
  amount?: number | null;
  share_pct?: number | null;
  count?: number | null;
  leader?: string | null;
  leader_change_pct?: number | null;
}

export interface SectorFlow {
  market: string;
  kind: string;
  period: string;
  basis: "net" | "amount";
  currency: string | null;
  items: SectorFlowItem[];
  total_net: number | null;
}

export interface MiniKline {
  symbol: string;
  name: string;
  dates: string[];
  closes: Array<number | null>;
  change_pct: number | null;
}
