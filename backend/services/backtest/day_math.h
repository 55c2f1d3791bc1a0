// Calendar arithmetic on day numbers (days since 1970-01-01, proleptic
// Gregorian) for the engine's rotation periods and the monthly returns.
#pragma once
#include <cstdint>

namespace qx::backtest {

struct Civil {
  int y;
  unsigned m, d;
};

Civil civil(std::int32_t day);
// ISO year x 100 + ISO week of the day.
std::int64_t iso_week_key(std::int32_t day);

}  // namespace qx::backtest
