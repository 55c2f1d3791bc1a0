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
std::int32_t days_from_civil(int y, unsigned m, unsigned d);
// The same day of month `months` later (or earlier), capped at the last day
// of the resulting month: 2023-01-31 plus one month is 2023-02-28.
std::int32_t add_months(std::int32_t day, int months);
// ISO year x 100 + ISO week of the day.
std::int64_t iso_week_key(std::int32_t day);

}  // namespace qx::backtest
