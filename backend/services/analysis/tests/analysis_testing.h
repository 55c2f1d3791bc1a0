// Hand-built bar series for the analysis tests: daily bars stamped at 00:00
// UTC of consecutive calendar days (or given days), with prices from a list
// of closes.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "services/analysis/analyzer.h"
#include "services/analysis/bar_frame.h"

namespace qx::analysis::testing {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::int64_t kDayMs = 86'400'000;
// 2024-01-01 (a Monday) in days since 1970-01-01.
inline constexpr std::int32_t kStartDay = 19723;

inline std::int64_t day_ms(std::int64_t day) { return day * kDayMs; }

// Bars with the given closes: open = previous close (the first: close),
// high/low = max/min(open, close) +/- spread, volume `volume`, one a day.
inline OwnedBars bars_of(const std::vector<double>& closes, double spread = 0.1, double volume = 1000,
                         std::int32_t start_day = kStartDay) {
  OwnedBars b;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    double c = closes[i];
    double o = i == 0 ? c : closes[i - 1];
    if (std::isnan(o)) o = c;
    b.open.push_back(o);
    b.close.push_back(c);
    b.high.push_back(std::max(o, c) + spread);
    b.low.push_back(std::min(o, c) - spread);
    b.volume.push_back(volume);
    b.ts.push_back(day_ms(start_day + static_cast<std::int64_t>(i)));
  }
  return b;
}

// A context over `bars` (daily, precision `precision`).
inline AnalysisContext context_of(const OwnedBars& bars, int precision = 2, std::string period = "1d") {
  AnalysisContext ctx;
  ctx.symbol = "SH600000";
  ctx.name = "测试";
  ctx.period = std::move(period);
  ctx.bars = bars.frame();
  ctx.daily = bars.frame();
  ctx.price_precision = precision;
  return ctx;
}

}  // namespace qx::analysis::testing
