// Volatility statistics and unusual option activity. hv gives annualised
// historical volatility from daily closes; iv_history gives an underlying's
// stored 30-day IV series with its IV Rank and IV percentile over the latest
// WINDOW values; analyze finds the day's US contracts whose volume stands far
// above their open interest and the put/call ratios; options_activity wraps
// that for the stock views and never raises.
// Thread-safety: plain functions; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/options.h"
#include "schemas/stock.h"

namespace qx {
struct Runtime;
}

namespace qx::options {

inline constexpr std::size_t IV_WINDOW = 252;
inline constexpr std::size_t IV_MIN_DAYS = 60;
inline constexpr std::int64_t ACTIVITY_MAX_DTE = 60;
inline constexpr std::size_t ACTIVITY_TOP_N = 10;
inline constexpr std::string_view DIRECTION_NOTE =
    "成交量大不代表方向：可能是买方开仓，也可能是卖方开仓，还可能是组合策略的一部分。";

// Sample standard deviation of the last n log returns of the positive closes x sqrt(252).
std::optional<double> hv(std::span<const double> closes, std::size_t n);

struct IvRank {
  std::optional<double> ivr, ivp;
  std::optional<std::string> note;
};
// The rank of `current` within `n` window values spanning lo..hi: null under
// IV_MIN_DAYS values or without a range.
std::optional<double> ivr_of(std::size_t n, double lo, double hi, double current);
// history: (date, iv30 or null) in ascending date order.
IvRank iv_rank(std::span<const std::pair<std::int32_t, std::optional<double>>> history, std::optional<double> current);

// The IV history; the lists cover the rows dated on or after today - days.
schemas::IvHistory iv_history(Runtime& rt, std::string_view underlying, std::int64_t days,
                              std::optional<std::int32_t> today = std::nullopt);
std::optional<double> ivr_now(Runtime& rt, std::string_view underlying);

bool is_unusual(std::optional<double> volume, std::optional<double> oi, std::optional<double> mid);

struct Activity {
  std::vector<schemas::UnusualOption> unusual_options;
  std::optional<double> put_call_oi_ratio, put_call_volume_ratio;
};
Activity analyze(std::span<const schemas::OptionRow> rows);
// Never raises for a missing chain: empty values with a stale noted part.
std::pair<Activity, PartMeta> options_activity(Runtime& rt, std::string_view symbol);

}  // namespace qx::options
