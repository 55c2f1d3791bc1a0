/*
 * Turns raw settings into the concrete range, benchmark, lot and commission of a run, then copies
 * what the engine needs into its own struct. The end is fixed first because a missing start is
 * counted back from it.
 */
#include "services/backtest/resolve.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/base/errors.h"
#include "data/store/calendar.h"
#include "data/symbols.h"
#include "services/backtest/day_math.h"

namespace qx::backtest {

Resolved resolve(const schemas::BacktestSettings& settings, std::optional<SysTime> now) {
  Resolved r;
  r.s = settings;
  const bool cn = settings.market == "cn";
  r.end = settings.end ? settings.end->days : last_session_date(settings.market, now);
  if (settings.start) {
    r.start = settings.start->days;
  } else {
    Civil c = civil(r.end);
    // Every month has 28 days, so the capped date exists in any year: an end of 2024-02-29 gives a
    // start of 2021-02-28.
    r.start = days_from_civil(c.y - 3, c.m, std::min(c.d, 28u));
  }
  if (r.start >= r.end) throw bad_request("start 应早于 end", Json{{"field", "start"}});
  r.benchmark = settings.benchmark ? *settings.benchmark : std::string(cn ? DEFAULT_BENCH_CN : DEFAULT_BENCH_US);
  // Named before the run is queued, rather than as a run without benchmark bars.
  if (!data::is_well_formed_symbol(r.benchmark))
    throw bad_request(data::bad_symbol_message(r.benchmark), Json{{"field", "benchmark"}});
  r.lot = settings.lot_size ? static_cast<double>(*settings.lot_size) : (cn ? 100 : 1);
  r.min_commission = cn || settings.gave_min_commission() ? settings.min_commission : 0;
  return r;
}

SimSettings sim_settings(const Resolved& r) {
  SimSettings s;
  s.market = r.s.market;
  s.initial_cash = r.s.initial_cash;
  s.max_positions = r.s.max_positions;
  s.max_weight_pct = r.s.max_weight_pct;
  s.rebalance = r.s.rebalance;
  s.exec_price = r.s.exec_price;
  s.commission_bps = r.s.commission_bps;
  // The minimum commission and the lot come from the resolved fields, not from r.s, which still
  // holds the values as given.
  s.min_commission = r.min_commission;
  s.slippage_bps = r.s.slippage_bps;
  s.lot = r.lot;
  return s;
}

}  // namespace qx::backtest
