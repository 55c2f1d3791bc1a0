// Which cached views finished background work makes stale. A finished job (a
// `job` message), a finished scheduled task (`sync_done`) and a data update
// (`data_updated`) name the work by its kind; the views that show its results
// are listed here once, so no page has to know which jobs feed it.

import type { QueryKey } from "./keys";

type Keys = QueryKey[];

const EOD: Keys = [["market"], ["stock"], ["chart", "rating"], ["watchlists"]];
const GROUPS: Keys = [["market"], ["screener", "sectors"]];
const FLOWS: Keys = [["stock"], ["screener", "sector-flows"], ["watchlists"]];
const MARKET: Keys = [["market"]];
const EVENTS: Keys = [["screener", "calendar"], ["watchlists"]];
const HOT: Keys = [["screener", "hot"], ["stock"]];
const SCREENER: Keys = [["screener"], ["watchlists"]];
const FUTURES: Keys = [["futures"], ["market", "index-futures"]];

const KIND_TARGETS: Record<string, Keys> = {};
function add(kinds: string[], keys: Keys) {
  for (const k of kinds) KIND_TARGETS[k] = keys;
}
add(["cn_eod", "cn_index_eod", "cn_backfill", "cn_valuation", "us_eod", "hk_eod", "gl_eod"], EOD);
add(["cn_symbols", "cn_groups", "us_groups"], GROUPS);
add(["cn_flows", "cn_lhb", "cn_margin", "cn_holders", "cn_cyq_em", "cn_fin"], FLOWS);
add(["cn_zt", "sentiment_backfill"], MARKET);
add(["cn_events"], EVENTS);
add(["hot_snap"], HOT);
add(["features", "signals", "signal_stats", "features_backfill", "perf_backfill", "signals_backfill"], SCREENER);
add(["cf_eod", "cf_basis", "cot"], FUTURES);
add(["us13f"], [["screener", "gurus"]]);
add(["options_snap"], [["options"]]);
add(["pm_snap"], [["pm"]]);
add(["paper"], [["strategy", "versions"]]);
add(["report_pre", "report_post"], [["news", "reports"]]);
add(["decisions_eval"], [["mine", "decisions"]]);
add(["alerts_eod"], [["alerts"]]);

/** Keys made stale when work of this kind (a job or a scheduled task) finishes. */
export function jobKindTargets(kind: string): Keys {
  return KIND_TARGETS[kind] ?? [];
}

/**
 * Keys for a `job` message that succeeded. A job started by hand can differ
 * from the scheduled task of the same name: a one-symbol backfill job touches
 * that symbol's market and stock views only, while the scheduled task also
 * moves ratings and watchlist rows.
 */
export function jobEventTargets(kind: string): Keys {
  switch (kind) {
    case "backtest":
      return [["strategy", "backtests"]];
    case "report":
      return [["news", "reports"]];
    case "cn_backfill":
    case "us_backfill":
      return [["market"], ["stock"]];
    default:
      return jobKindTargets(kind);
  }
}

/** Keys for a `system` message. */
export function systemEventTargets(event: Record<string, unknown> | null | undefined): Keys {
  if (!event) return [];
  switch (event.kind) {
    case "settings_changed": {
      const keys = Array.isArray(event.keys) ? event.keys.filter((k): k is string => typeof k === "string") : [];
      const out: Keys = [["settings"]];
      if (keys.includes("news.sources")) out.push(["news"]);
      if (keys.some((k) => k.startsWith("ai."))) out.push(["ai"]);
      if (keys.some((k) => k.startsWith("network."))) out.push(["system"]);
      return out;
    }
    case "sync_done":
      if (event.ok === false || typeof event.task_id !== "string") return [];
      return jobKindTargets(event.task_id);
    case "data_updated": {
      const scope = typeof event.scope === "string" ? event.scope : "";
      if (scope === "news") return [["news"]];
      if (scope === "pm") return [["pm"]];
      return jobKindTargets(scope);
    }
    case "source_state":
    case "backfill_progress":
      return [["system"]];
    default:
      return [];
  }
}
