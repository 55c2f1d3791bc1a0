// Period inputs shared by the market views and the stock pages: the base
// trading day of a period, price changes since that day (A-shares through
// their back-adjustment factors), and the main-force net inflow of A-shares
// over a number of trading days.
//
// Callers: the heat map (market overview), the stock views' flows, peers and
// valuation history. Thread-safety: pure functions, or reads on the calling
// thread's market-database cursor through the runtime's repositories; no
// state of their own, safe from any thread.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/table.h"

namespace qx {

struct Runtime;

// Trading days back to the base date: "5d" 5, "1m" 21.
inline constexpr int PERIOD_BARS_5D = 5;
inline constexpr int PERIOD_BARS_1M = 21;

// The base trading day of a period at a reference date: "ytd" the last
// trading day before 1 January of the reference year; "5d"/"1m" the trading
// day 5 or 21 trading days before the reference date. The calendar is the
// market's own for "us" and "hk", the A-share calendar for every other board.
// Throws std::invalid_argument for any other period ("1d" has no base).
std::int32_t base_date(std::string_view market, std::string_view period, std::int32_t ref);

// Per symbol the `hfq_factor` of its latest ex-date on or before its date;
// before its first ex-date its first factor; without factor rows 1.
// `factors`: columns symbol, ex_date, hfq_factor ordered by symbol and ex_date.
std::map<std::string, double> factors_at(const Table& factors, const std::map<std::string, std::int32_t>& dates);

// The change in percent from each symbol's latest stored close on or before
// `base` to its current price (same order as `symbols`; NaN where the price
// or the base close is missing). adjusted (A-shares, raw stored prices): both
// prices are scaled by the factor at their dates, the current one at
// `today`. One query for the closes and one for the factors, whatever the
// number of symbols. Throws db::DuckError on a database failure.
std::vector<double> period_returns(Runtime& rt, const std::vector<std::string>& symbols,
                                   const std::vector<double>& prices, std::int32_t base, bool adjusted,
                                   std::int32_t today);

// Main-force net inflow per A-share over `period` trading days ending on the
// reference date, in the order asked (NaN unknown), and its part meta.
struct MainNetMap {
  std::vector<double> values;
  PartMeta part;
};
// period 1: today's whole-market ranking from the source router (its error
// passes through, QxError SOURCE_UNAVAILABLE). Longer: sums of the stored
// daily rows of the window; a symbol with fewer rows than the period is
// unknown; no stored row in the window at all raises QxError DATA_NOT_READY
// "资金流历史还没有积累" (detail job_id and progress null).
MainNetMap main_net_map(Runtime& rt, const std::vector<std::string>& symbols, int period, std::int32_t ref);

}  // namespace qx
