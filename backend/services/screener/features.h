// The nightly feature table features_daily: compute_features writes one row
// per stock and trading day of the given dates (stocks without a bar that day
// get none), latest_date and ensure_ready tell screens which day they can read.
//
// A run deletes its dates of the market first, then writes the stocks in
// chunks of CHUNK symbols (each read of a table is one query per chunk), and
// last fills the cross-section fields (rs_rank_120, mkt_above_ma50). Every
// delete, chunk write and update is its own write transaction, so readers
// see a date partly written while a run goes on; a cancelled or failed run
// keeps what it wrote until the next run over the same dates.
//
// Thread-safety: runs on a job thread; reads use that thread's cursor and hold
// no transaction between statements.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"

namespace qx {
struct Runtime;
}

namespace qx::screener {

inline constexpr int BARS_LOOKBACK_DAYS = 520;
inline constexpr int METRICS_LOOKBACK_DAYS = 1150;
inline constexpr int FLOW_LOOKBACK_DAYS = 60;
inline constexpr int MARGIN_LOOKBACK_DAYS = 30;
inline constexpr std::size_t CHUNK = 300;

// The market's index for mkt_above_ma50.
std::string_view mkt_index(std::string_view market);

struct FeatureRun {
  bool events = false;  // fill the event fields; honoured for a single date
  std::function<void(double done, double total, const std::string& text)> progress;
  std::function<bool()> cancelled;  // true: stop before the next chunk
  std::optional<SysTime> now;       // computed_at (UTC); the runtime's clock when absent
};

// The stocks whose rows a market gets: cn every listed stock; us the gics
// members and every US: symbol on a watchlist. Sorted.
std::vector<std::string> target_symbols(Runtime& rt, std::string_view market);

// Computes and writes the market's rows for the dates; the number of rows
// written. Throws jobs::JobCancelled when the cancellation check answers true
// before a chunk, or the failing read's or write's error
// (rows already written stay).
std::int64_t compute_features(Runtime& rt, std::string_view market, std::vector<std::int32_t> dates,
                              const FeatureRun& run = {});

// How far back from the table's newest day latest_date looks first.
inline constexpr int RECENT_DAYS = 40;

// The greatest date among the market's rows (cheap: it does not scan the
// whole table when the market has a row within RECENT_DAYS of the newest).
std::optional<std::int32_t> latest_date(Runtime& rt, std::string_view market);

// latest_date, or 409 DATA_NOT_READY naming the job filling the table (the
// first features_backfill, cn_backfill or us_backfill among the 50 newest
// queued or running jobs; nulls when none) when the market has no row.
std::int32_t ensure_ready(Runtime& rt, std::string_view market);

// Fills the screener's slots of the end-of-day hand-over jobs
// (sync::handover::callees()); called at start before they are installed.
void install_handover_callees();

}  // namespace qx::screener
