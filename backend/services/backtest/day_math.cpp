#include "services/backtest/day_math.h"

namespace qx::backtest {

Civil civil(std::int32_t z0) {
  std::int64_t z = static_cast<std::int64_t>(z0) + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(y + (m <= 2)), m, d};
}

std::int32_t days_from_civil(int y0, unsigned m, unsigned d) {
  std::int64_t y = static_cast<std::int64_t>(y0) - (m <= 2);
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int32_t>(era * 146097 + static_cast<std::int64_t>(doe) - 719468);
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
