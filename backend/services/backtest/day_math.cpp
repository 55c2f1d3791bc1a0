#include "services/backtest/day_math.h"

#include "core/base/time.h"

namespace qx::backtest {

Civil civil(std::int32_t day) {
  Civil c{};
  civil_from_days(day, c.y, c.m, c.d);
  return c;
}

std::int32_t add_months(std::int32_t day, int months) {
  Civil c = civil(day);
  int total = c.y * 12 + static_cast<int>(c.m) - 1 + months;
  int y = total >= 0 ? total / 12 : (total - 11) / 12;
  auto m = static_cast<unsigned>(total - y * 12 + 1);
  static constexpr unsigned kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  unsigned last = kLength[m - 1] + (m == 2 && leap ? 1 : 0);
  return days_from_civil(y, m, c.d < last ? c.d : last);
}

std::int64_t iso_week_key(std::int32_t day) {
  // ISO weeks start on Monday (1970-01-01 was a Thursday); a week belongs to
  // the year of its Thursday and is numbered from that year's first Thursday.
  int weekday = static_cast<int>(((static_cast<std::int64_t>(day) % 7) + 7 + 3) % 7);  // 0 = Monday
  std::int32_t thursday = day - weekday + 3;
  Civil c = civil(thursday);
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (c.y % 4 == 0 && c.y % 100 != 0) || c.y % 400 == 0;
  int day_of_year = kDaysBefore[c.m - 1] + (leap && c.m > 2 ? 1 : 0) + static_cast<int>(c.d) - 1;
  return static_cast<std::int64_t>(c.y) * 100 + day_of_year / 7 + 1;
}

}  // namespace qx::backtest
