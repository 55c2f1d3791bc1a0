// The rotation chart: each Shenwan level-1 industry (against one of three
// A-share indices) or US sector ETF (against US:SPY) placed by its relative
// strength normalised to 100 (RS-Ratio) and that ratio's momentum (RS-
// Momentum), on weekly or daily closes, with a short tail and the quadrant
// of its latest point. A public approximation of the JdK indicators.
//
// Missing data never fails the chart: sectors without enough closes are left
// out and named in the note. 400 BAD_REQUEST only for a taxonomy, benchmark
// or frequency outside its set, a malformed benchmark with bad_symbol's words
// before any other check. Thread-safety: read-only; safe from any thread.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/table.h"
#include "schemas/screener_market.h"

namespace qx {
struct Runtime;
}

namespace qx::screener::rotation {

inline constexpr int WINDOW_WEEKLY = 10;
inline constexpr int WINDOW_DAILY = 20;
inline constexpr std::string_view US_BENCH = "US:SPY";
inline constexpr double ZERO_STD = 1e-9;
inline constexpr std::string_view APPROX_NOTE =
    "RRG 为 JdK RS-Ratio / RS-Momentum 的公开近似实现，数值与商业软件不同";

// One close series, dates ascending.
struct Closes {
  std::vector<std::int32_t> dates;
  std::vector<double> closes;
};
// The last close of each ISO week, in date order.
Closes to_weekly(const Closes& daily);

struct RrgPoint {
  std::int32_t date = 0;
  double rs_ratio = 0, rs_momentum = 0;
};
// Complete points only (both values finite), dates ascending; `common` is
// set to the number of dates the two series share.
std::vector<RrgPoint> rrg_series(const Closes& sector, const Closes& bench, int w, std::size_t* common = nullptr);
std::string quadrant(double rs_ratio, double rs_momentum);

// The close table (group_code, date, close) and code -> name of the
// taxonomy ("sw_l1" or "us_sector_etf").
std::pair<Table, std::map<std::string, std::string>> _closes(Runtime& rt, std::string_view taxonomy);

struct RrgAnswer {
  schemas::RrgData data;
  Meta meta;
};
RrgAnswer build_rrg(Runtime& rt, std::string_view taxonomy = "sw_l1", std::string_view benchmark = "SH:000300",
                    std::string_view freq = "weekly", int tail = 8);

}  // namespace qx::screener::rotation
