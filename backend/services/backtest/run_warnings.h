// The automatic warnings of a finished single backtest: known traps of its
// data, trades, positions and fills, worded in Chinese, in a fixed order and
// without repeats. Stateless; safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/backtest/block_lang.h"
#include "services/backtest/engine.h"

namespace qx::backtest {

inline constexpr std::int64_t FEW_TRADES = 30;
inline constexpr double REJECT_RATIO = 0.1;
inline constexpr double STUCK_EXPOSURE_PCT = 90;
inline constexpr std::int64_t STUCK_TRADES_PER_SLOT = 2;
inline constexpr std::string_view ST_NOTE = "ST 状态按当前名单判断";

struct RunFacts {
  const std::vector<std::string>* data_warnings = nullptr;
  const Output* out = nullptr;
  const SimSettings* settings = nullptr;
  bool exclude_st = true;      // the strategy's entry filter
  std::int64_t mv_missing = 0;  // stock-days without total market value under a band filter
};

std::vector<std::string> auto_warnings(const RunFacts& facts);

}  // namespace qx::backtest
