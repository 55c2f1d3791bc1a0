// A backtest's settings with their market- and date-dependent defaults
// filled in, as every later step of a run sees them, and the engine's view
// of them. Refusals are QxError BAD_REQUEST with detail.field.
//
// Reads the installed trading calendar; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/time.h"
#include "schemas/backtests.h"
#include "services/backtest/engine.h"

namespace qx::backtest {

inline constexpr const char* DEFAULT_BENCH_CN = "SH:000300";
inline constexpr const char* DEFAULT_BENCH_US = "USI:SPX";

struct Resolved {
  schemas::BacktestSettings s;
  std::int32_t start = 0, end = 0;  // days since 1970-01-01, both inclusive
  std::string benchmark;
  double lot = 100;
  double min_commission = 5;
};

// end: the settings' end, else the market's last completed session at now;
// start: the settings' start, else three years before end with the day of
// month capped at 28 ("start 应早于 end", field start, when not before end);
// benchmark, lot and the minimum commission by market (a US run pays the
// minimum only when its settings gave the key). A benchmark that is no
// well-formed symbol is refused with bad_symbol_message (field benchmark).
Resolved resolve(const schemas::BacktestSettings& settings, std::optional<SysTime> now = std::nullopt);

// What the engine reads of resolved settings.
SimSettings sim_settings(const Resolved& r);

}  // namespace qx::backtest
