// Market sentiment: a 0-100 temperature per market (cn, us, hk) that ranks
// each component's raw value of a day among the same component's values of
// the trailing 250 stored days and averages the scores with fixed weights.
// Stored per day in market_breadth_daily (temperature, components) by
// recompute; build_sentiment serves the latest temperature with its history,
// scoring a live A-share row during trading hours (never stored).
//
// Callers: GET /market/sentiment, the limit-pool job (recompute), the
// sentiment backfill task, the US and Hong Kong end-of-day jobs.
// Thread-safety: stateless but for the set of markets whose history has been
// derived on demand (tested and marked under one lock); every write is one
// transaction under the database's write lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/time.h"
#include "schemas/market.h"

namespace qx {
struct Runtime;
}

namespace qx::market {

struct Comp {
  std::string_view key;
  std::string_view name;
  bool positive;
  double weight;
};
extern const std::vector<Comp> CN_COMPS;
extern const std::vector<Comp> US_COMPS;
extern const std::vector<Comp> HK_COMPS;
const std::vector<Comp>& comps_of(std::string_view market);

inline constexpr std::size_t WINDOW = 250;
inline constexpr std::size_t MIN_HISTORY = 60;
inline constexpr std::string_view NOT_ENOUGH_NOTE = "历史数据不足，情绪温度将在数据积累后可用";

// (values below x + half the values equal to x) ÷ count × 100.
double pct_rank(double x, const std::vector<double>& values);
// "freezing" < 20 ≤ "cold" < 40 ≤ "neutral" < 60 ≤ "warm" < 80 ≤ "hot".
std::optional<std::string> level_of(std::optional<double> temperature);
// x rounded to `digits` decimals, a tie to the even digit, judged on the
// exact binary value (12.25 -> 12.2).
double round_half_even(double x, int digits);

// One stored (or live) row of market_breadth_daily.
struct BreadthRow {
  std::string market;
  std::int32_t date = 0;
  std::optional<double> up, down, flat, limit_up, limit_down, broken, max_streak, amount, prev_zt_avg_change_pct,
      temperature;
  std::optional<std::string> components;
};

// Raw values by date: one column per component of the list (NaN missing).
struct RawTable {
  std::vector<std::int32_t> dates;
  std::vector<std::vector<double>> cols;
};
RawTable cn_raws(const std::vector<BreadthRow>& rows);
RawTable us_raws(const std::vector<BreadthRow>& rows, const std::vector<Comp>& comps);
RawTable raws_for(std::string_view market, const std::vector<BreadthRow>& rows);

// Scores row i over the window of at most WINDOW rows ending there.
struct Scored {
  std::optional<double> temperature;
  std::vector<schemas::SentimentComponent> components;
};
Scored score_at(const RawTable& raws, std::size_t i, const std::vector<Comp>& comps);
// The scored components as stored JSON text.
std::string components_json(const std::vector<schemas::SentimentComponent>& comps);

// Every stored row of the market ordered by date. Throws db::DuckError.
std::vector<BreadthRow> load_rows(Runtime& rt, std::string_view market);
// Rescores the rows dated on or after `from` (all when nullopt) and stores
// their temperature and components in one write; returns their number.
std::int64_t recompute(Runtime& rt, std::string_view market, std::optional<std::int32_t> from = std::nullopt);

// The live A-share row at `now` and its parts ("spot", "pool_zt", "pool_zb",
// "pool_dt", "pool_prev_zt"); without a row the one stale part "live".
struct LiveRow {
  std::optional<BreadthRow> row;
  NamedMap<PartMeta> parts;
};
LiveRow live_cn_row(Runtime& rt, SysTime now);

// The note shown while too little history exists.
std::string not_enough_note(Runtime& rt, std::string_view market);

// For us and hk with fewer than MIN_HISTORY rows, derives history from the
// stored bars once per market per process, then reloads; otherwise `rows`.
std::vector<BreadthRow> ensure_history(Runtime& rt, std::string_view market, std::vector<BreadthRow> rows);
// Forgets which markets were tried (tests).
void reset_tried_markets();

struct SentimentAnswer {
  schemas::Sentiment data;
  Meta meta;
};
// The view. Raises QxError 400 "market 取值应为 cn、us、hk" for other markets.
SentimentAnswer build_sentiment(Runtime& rt, std::string_view market = "cn", int days = 60,
                                std::optional<SysTime> now = std::nullopt);

}  // namespace qx::market
