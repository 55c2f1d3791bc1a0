// The option snapshot job (task options_snap): once a day it stores the
// chains of the followed underlyings up to MAX_DTE days to expiry in
// options_chain_snap and a row of 30-day implied and 20/60-day historical
// volatility per underlying in iv_daily; the first run that touches the
// Shanghai underlyings backfills a year of their iv30 from the exchange's
// daily risk figures (task options_iv_backfill). Each underlying fails alone;
// the rows of one underlying and date are replaced in one transaction, so an
// interrupted run leaves either the old rows or the new.
//
// Thread-safety: runs on a job thread; the functions take the runtime.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace qx {
struct Runtime;
}
namespace qx::jobs {
class JobContext;
}

namespace qx::options {

inline constexpr std::string_view SNAP_TASK = "options_snap";
inline constexpr std::string_view IV_BACKFILL_TASK = "options_iv_backfill";

// The US earnings and dividend refresh of the snapshotted US underlyings
// (the event calendar's update_us, with today in New York). Empty until the
// event calendar installs it; the job then skips the refresh.
using UsCalendarUpdate = std::function<void(Runtime&, const std::vector<std::string>&, std::int32_t)>;
UsCalendarUpdate& us_calendar_update();

// Stored daily closes (date, close) in date order, up to last_date when given.
// Without a date and with fewer than 61 closes the daily bars are fetched once
// (US:, USI: and ETF sources), stored, and read again; a failure is logged.
std::vector<std::pair<std::int32_t, double>> underlying_closes(Runtime& rt, std::string_view symbol,
                                                               std::optional<std::int32_t> last_date = std::nullopt);

struct SnapOne {
  std::int64_t rows = 0;
  std::optional<double> iv30;
};
SnapOne snapshot_one(Runtime& rt, std::string_view underlying, std::int32_t snap_date);

// {done, failed: [{underlying, error}], underlyings}.
Json snapshot(Runtime& rt, const std::vector<std::string>& underlyings, jobs::JobContext* ctx = nullptr);
std::int64_t backfill_sse_iv(Runtime& rt, jobs::JobContext* ctx = nullptr, int days = 365,
                             std::optional<std::int32_t> end = std::nullopt);
// The task body.
Json run(Runtime& rt, jobs::JobContext& ctx);

}  // namespace qx::options
