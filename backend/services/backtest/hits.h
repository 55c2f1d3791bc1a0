// Today's signal hits of a saved strategy: the stocks whose entry condition
// holds on the last closed session, computed with the backtest's own signal
// pipeline over a short window (the session and the 10 trading days before
// it) with the universe, parameters and filters of the strategy's saved
// settings (else the `backtest.defaults` setting, else the defaults). Bars
// after the session are never read.
//
// Failures: 404 (resource "strategy"); 400 "策略还不完整，无法选股：…" for a
// strategy that fails its check; the runner's data refusals; the code
// strategies' CODE_* failures. Blocks until the signals are computed; a
// worker pool started here is stopped before returning. Safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "schemas/strategies.h"

namespace qx {
struct Runtime;
}

namespace qx::backtest {

inline constexpr int HITS_LOOKBACK_DAYS = 10;
inline constexpr int HITS_MIN_DAYS = 5;
inline constexpr std::size_t HITS_MAX_ROWS = 200;

// "指数成分（SH:000300）", "自选", "自定义列表" or "全部股票".
std::string universe_text(const schemas::UniverseSpec& u);

schemas::StrategyHits today_hits(Runtime& rt, std::int64_t strategy_id, std::size_t limit = HITS_MAX_ROWS);

}  // namespace qx::backtest
