// The performance figures of one simulated equity curve: 28 figures in a
// fixed order (null where not defined or not finite), the 8 headline ones,
// the drawdown series, the longest drawdown and the monthly returns. A year
// has 252 trading days and the risk-free rate is 0.
//
// Stateless; safe from any thread. Dates are days since 1970-01-01.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "services/backtest/engine.h"

namespace qx::backtest {

extern const std::array<std::string_view, 28> METRIC_KEYS;
extern const std::array<std::string_view, 8> CORE;

struct MetricsInput {
  std::span<const std::int32_t> dates;
  std::span<const double> equity;
  std::optional<std::span<const double>> bench;  // absent: no benchmark
  double initial = 0;
  std::span<const Trade> trades;
  std::span<const double> exposure;
  double turnover = 0;
  std::int64_t rejected_entries = 0, rejected_exits = 0, large_trades = 0;
};

// The 28 figures, in METRIC_KEYS order.
Json compute_metrics(const MetricsInput& in);
// The 28 figures of one simulation's output.
Json output_metrics(const Output& out, double initial);
// The 8 headline figures of a metrics object (null for each when absent).
Json core(const Json* metrics);

struct MonthRow {
  int year;
  int month;
  double ret_pct;
};
std::vector<MonthRow> monthly(std::span<const std::int32_t> dates, std::span<const double> equity, double initial);
// (equity / running peak - 1) x 100.
std::vector<double> drawdown_pct(std::span<const double> equity);
// The longest drawdown in days; an open drawdown counts to the last day.
std::int64_t max_dd_days(std::span<const double> equity);
// (ratio^(252 / days) - 1) x 100; none when days <= 0 or ratio <= 0.
std::optional<double> ann(double ratio, double days);

}  // namespace qx::backtest
