// The seeded folder of the derivatives pages' end-to-end program and their
// benchmark: a CSI 300 member with a new high, a US stock whose option chain
// the own upstream folder answers, and the Shanghai IV history marked done.

import { writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { weekdays } from "./harness.mjs";

const LAST_BAR = "2026-10-16";
export const MEMBER = "SH:600519";
export const US = "US:AAPL";
export const OWN_UPSTREAM = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures", "derivatives-upstream");

/** One CSI 300 member with a year of flat bars and a new high on the last day, and a US stock with a month of bars. */
export function seedFile(tmp) {
  const days = weekdays(LAST_BAR, 260);
  const bars = days.map((date, i) => {
    const c = i === days.length - 1 ? 1800 : 1500;
    return { symbol: MEMBER, date, open: c, high: c, low: c - 10, close: c, volume: 1e5, source: "seed" };
  });
  const usBars = days.slice(-30).map((date) => ({ symbol: US, date, open: 230, high: 232, low: 228, close: 231.4, volume: 1e6, source: "seed" }));
  const seed = {
    securities: [
      { symbol: MEMBER, market: "cn", code: "600519", exchange: "SH", type: "stock", name: "贵州茅台", board: "main", is_st: false, delisted: false, currency: "CNY", lot_size: 100, bar_adjust: "raw" },
      { symbol: US, market: "us", code: "AAPL", exchange: "NASDAQ", type: "stock", name: "Apple", board: "main", is_st: false, delisted: false, currency: "USD", lot_size: 1, bar_adjust: "raw" },
    ],
    bars_daily: [...bars, ...usBars],
    index_members: [{ index_symbol: "SH:000300", symbol: MEMBER, weight: 5, as_of: LAST_BAR }],
    // The folder has done its one-time year of Shanghai IV history, so a
    // snapshot refresh takes seconds rather than a year of daily requests.
    sync_state: [{ task: "options_iv_backfill", scope: "cn", last_success_at: "2026-10-16 08:00:00" }],
  };
  const file = path.join(tmp, "derivatives_seed.json");
  writeFileSync(file, JSON.stringify(seed));
  return file;
}
