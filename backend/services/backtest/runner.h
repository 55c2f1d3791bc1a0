// One single backtest from a strategy and its settings: build the strategy,
// resolve the settings, load the data, compute the signals (in this thread,
// or in worker processes for code strategies and universes of 200 symbols or
// more), simulate, and give the metrics, the automatic warnings, the
// strategy's log and the four result tables. Writes nothing.
//
// Failures are the QxErrors of each step (settings and data refusals,
// DSL_INVALID, CODE_*); a cancellation is whatever the check throws.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/time.h"
#include "services/backtest/frames.h"
#include "services/backtest/load.h"
#include "services/strategy_code/signals.h"

namespace qx::backtest {

inline constexpr const char* CODE_ENTRY_REASON = "代码策略入场信号";
inline constexpr const char* CODE_EXIT_REASON = "代码策略离场信号";

struct RunResult {
  Json metrics;
  std::vector<std::string> warnings;
  std::vector<std::string> log;
  Frames frames;
};

struct RunOptions {
  std::optional<SysTime> now;                       // for the default end date
  std::optional<bool> use_pool;                     // absent: by mode and universe size
  std::function<void()> check_cancelled;
  std::function<void(int, const std::string&)> progress;  // 1000 scale
};

RunResult run_single(db::DuckDB& duck, const strategy::StrategySpec& spec, const schemas::BacktestSettings& settings,
                     const std::vector<std::string>& universe, const RunOptions& options = {});

}  // namespace qx::backtest
