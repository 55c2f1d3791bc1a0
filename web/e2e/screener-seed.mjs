// The screener pages' seeded data folder, shared by their end-to-end checks and
// their benchmark: A-shares in two Shenwan industries with 300 weekday bars
// ending on the session before the test clock's day (Friday 2026-10-16), the
// indices the sectors and rotation compare against, index members, fund flows,
// a watchlist's stocks, and a popularity snapshot of the day before.

import { writeFileSync } from "node:fs";
import path from "node:path";
import { weekdays } from "./harness.mjs";

export const LAST_BAR = "2026-10-15";
/** Friday 2026-10-16, 10:00 China time: inside the session. */
export const SESSION_NOW = "2026-10-16T02:00:00Z";

const SW = { "801120": "食品饮料", "801780": "银行", "801730": "电力设备" };

// symbol, name, Shenwan code, base price, daily amount in yuan, total shares
export const STOCKS = [
  ["SH:600519", "贵州茅台", "801120", 1800, 8e9, 1.256e9],
  ["SZ:000858", "五粮液", "801120", 150, 3e9, 3.88e9],
  ["SZ:000568", "泸州老窖", "801120", 160, 1.2e9, 1.47e9],
  ["SH:600036", "招商银行", "801780", 35, 2.5e9, 2.52e10],
  ["SZ:000001", "平安银行", "801780", 11, 9e8, 1.94e10],
  ["SH:601398", "工商银行", "801780", 6, 4e8, 3.56e11],
  ["SZ:300750", "宁德时代", "801730", 220, 6e9, 4.4e9],
  ["SZ:300014", "亿纬锂能", "801730", 45, 2e8, 2.04e9],
];
const INDICES = [
  ["SH:000300", "沪深300", 3900],
  ["SH:000001", "上证指数", 3200],
  ["SH:000905", "中证500", 5800],
];

// US sector funds and the S&P 500 fund: the rotation graph of US sectors.
const US_ETFS = [
  ["US:SPY", "标普500ETF", 560, 0.0003],
  ["US:XLK", "科技行业ETF", 230, 0.0009],
  ["US:XLF", "金融行业ETF", 45, 0.0001],
  ["US:XLE", "能源行业ETF", 90, -0.0004],
  ["US:XLV", "医疗行业ETF", 150, 0.0002],
];

const round = (v) => Math.round(v * 1000) / 1000;

/** Writes the seed file into dir; answers its path. */
export function writeScreenerSeed(dir) {
  const days = weekdays(LAST_BAR, 300);
  const securities = [
    ...STOCKS.map(([symbol, name, sw, , , shares]) => ({
      symbol,
      market: "cn",
      code: symbol.slice(3),
      exchange: symbol.slice(0, 2),
      type: "stock",
      name,
      board: symbol.startsWith("SZ:300") ? "gem" : "main",
      is_st: false,
      delisted: false,
      currency: "CNY",
      lot_size: 100,
      bar_adjust: "raw",
      sw_l1_code: sw,
      sw_l1_name: SW[sw],
      total_shares: shares,
      float_shares: shares,
      list_date: "2010-01-04",
    })),
    ...INDICES.map(([symbol, name]) => ({ symbol, market: "cn", code: symbol.slice(3), exchange: "SH", type: "index", name, currency: "CNY", is_st: false, delisted: false })),
  ];
  securities.push(
    ...US_ETFS.map(([symbol, name]) => ({ symbol, market: "us", code: symbol.slice(3), exchange: "ARCA", type: "etf", name, currency: "USD", is_st: false, delisted: false })),
  );
  const bars = [];
  const metrics = [];
  const flows = [];
  STOCKS.forEach(([symbol, , , base, amount, shares], k) => {
    days.forEach((date, i) => {
      // A drift per stock so that sectors differ; on the last day every other
      // stock trades 3.5 times its usual amount in a narrow range near its
      // lows, the pattern of a bottom volume surge.
      const c = base * (1 + 0.04 * Math.sin((i + 3 * k) / 8) + (0.0004 + 0.0002 * (k % 3)) * i);
      const surge = i === days.length - 1 && k % 2 === 0 ? 3.5 : 1;
      bars.push({ symbol, date, open: round(c * 0.995), high: round(c * 1.015), low: round(c * 0.985), close: round(c), volume: round((amount * surge) / c), amount: round(amount * surge), turnover_pct: 1.2 * surge, source: "seed" });
      if (i >= days.length - 30) {
        metrics.push({ symbol, date, total_mv: round(c * shares), float_mv: round(c * shares), pe_ttm: 10 + 4 * k, pb: 1 + k / 4, turnover_pct: 1.2 * surge });
        flows.push({ symbol, date, main_net: round(amount * 0.02 * Math.sin(i + k)), main_pct: round(2 * Math.sin(i + k)), source: "seed" });
      }
    });
  });
  INDICES.forEach(([symbol, , base]) => {
    days.forEach((date, i) => {
      const c = base * (1 + 0.02 * Math.sin(i / 10) + 0.0002 * i);
      bars.push({ symbol, date, open: round(c), high: round(c * 1.01), low: round(c * 0.99), close: round(c), volume: 1e9, amount: 1e11, source: "seed" });
    });
  });
  US_ETFS.forEach(([symbol, , base, drift], k) => {
    days.forEach((date, i) => {
      const c = base * (1 + 0.05 * Math.sin((i + 7 * k) / 11) + drift * i);
      bars.push({ symbol, date, open: round(c), high: round(c * 1.01), low: round(c * 0.99), close: round(c), volume: 1e7, amount: round(c * 1e7), source: "seed" });
    });
  });
  const seed = {
    securities,
    bars_daily: bars,
    daily_metrics: metrics,
    fund_flow_daily: flows,
    trade_calendar: days.map((date) => ({ market: "cn", date, is_open: true })),
    groups: Object.entries(SW).map(([code, name]) => ({ taxonomy: "sw_l1", code, name })),
    group_members: STOCKS.map(([symbol, , sw]) => ({ taxonomy: "sw_l1", group_code: sw, symbol })),
    index_members: STOCKS.slice(0, 6).map(([symbol]) => ({ index_symbol: "SH:000300", symbol, weight: 1, as_of: LAST_BAR })),
    sync_state: [...STOCKS, ...INDICES].map(([symbol]) => ({ task: "cn_backfill", scope: symbol, last_success_at: `${LAST_BAR}T08:00:00Z` })),
  };
  const file = path.join(dir, "screener_seed.json");
  writeFileSync(file, JSON.stringify(seed));
  return file;
}
