// The money-flow signals' track record and hit lists: signal_stats (per
// signal, universe and horizon, the stored events' forward returns next to
// the unconditional baseline of every A-share stock-day of the same period),
// the definitions with their statistics, one day's hits with filters, and the
// watchlist's set of symbols that hit a signal on the last closed session.
//
// Thread-safety: compute_stats runs on a job thread (its delete and insert
// are separate writes); the rest only read.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"

namespace qx {
struct Runtime;
namespace schemas {
struct SignalDef;
struct SignalHits;
}  // namespace schemas
}  // namespace qx

namespace qx::screener {

// The statistics' universes in order, and their horizons in bars.
inline constexpr std::string_view STAT_UNIVERSES[] = {"all", "hs300", "zz500", "zz1000"};
inline constexpr int STAT_HORIZONS[] = {5, 20};

// Recomputes and replaces signal_stats; the number of rows written (48).
std::int64_t compute_stats(Runtime& rt, std::optional<SysTime> now = std::nullopt);

// The six definitions with their statistics (by universe as text, then horizon).
std::vector<schemas::SignalDef> defs_with_stats(Runtime& rt);

// The latest event date, or nothing when there are no events.
std::optional<std::int32_t> signal_latest_date(Runtime& rt);

// Signal ids of a request: pieces separated by commas, trimmed and upper-cased,
// unknown and empty ones dropped; all six when none is given.
std::vector<std::string> requested_ids(const std::optional<std::string>& ids);

// The hit list of one day (the latest event day when absent).
schemas::SignalHits hits(Runtime& rt, std::optional<std::int32_t> on, const std::optional<std::string>& ids,
                         std::string_view combine = "any", std::string_view universe = "all");

// The given cn symbols with an event on the last closed session at call time.
std::set<std::string> hit_symbols(Runtime& rt, const std::vector<std::string>& symbols);

}  // namespace qx::screener
