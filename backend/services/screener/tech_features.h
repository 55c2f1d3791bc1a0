// One stock's technical feature values at the requested dates, computed from
// its stored daily bars: every registry field that depends only on the
// stock's own prices, volumes and turnover, and for A-shares the price-limit
// flags and the four chip fields.
//
// Every series is computed over the whole bar series in vectorised passes and
// then read at the requested positions. Prices are back-adjusted by the
// day's factor for the computation; price levels (close, the averages, the
// MACD lines) are divided by the row's own factor again so that a row stays
// valid after later dividends. Windows count bars and need every value of the
// window; a short history or a zero division gives a missing value, never a
// failure.
//
// Stateless; safe to call from any thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx::screener {

// One stock's stored daily bars in ascending date order, unadjusted, with the
// back-adjustment factor in force each day (1 for US stocks).
struct TechSeries {
  std::vector<std::int32_t> date;
  std::vector<double> open, high, low, close;  // as stored
  std::vector<double> factor;
  std::vector<double> volume, amount, turnover_pct;
  std::size_t size() const { return date.size(); }
};

struct TechOptions {
  std::string market = "cn";       // "cn" or "us"
  std::optional<double> limit_pct;  // cn: today's board and ST flag; none: no limit fields
  std::int64_t list_base = 0;       // stored bars before the series starts
  bool chips = false;               // compute the four chip fields (cn)
  std::string symbol;               // for the log line of a failed chip model
};

// Feature values of some rows: one column per field key, each as long as
// `date`; NaN is missing, booleans are 0 and 1.
struct FeatureBlock {
  std::vector<std::int32_t> date;
  std::map<std::string, std::vector<double>, std::less<>> cols;

  std::size_t rows() const { return date.size(); }
  // The column `key`, created all missing when absent.
  std::vector<double>& col(std::string_view key);
  const std::vector<double>* find(std::string_view key) const;
};

// The rows of the requested dates (any order) that have a bar, in date order.
FeatureBlock tech_rows(const TechSeries& s, std::span<const std::int32_t> dates, const TechOptions& o);

}  // namespace qx::screener
