// Calendar arithmetic on day numbers (days since 1970-01-01, proleptic
// Gregorian) for the engine's rotation periods and the monthly returns.
#pragma once
#include <cstdint>

#include "core/base/time.h"

namespace qx::backtest {

struct Civil {
  int y;
  unsigned m, d;
};

// The calendar date of a day number (core/base/time.h does the arithmetic;
// days_from_civil there is the inverse).
Civil civil(std::int32_t day);
// The same day of month `months` later (or earlier), capped at the last day
// of the resulting month: 2023-01-31 plus one month is 2023-02-28.
std::int32_t add_months(std::int32_t day, int months);
// ISO year x 100 + ISO week of the day.
std::int64_t iso_week_key(std::int32_t day);

}  // namespace qx::backtest
