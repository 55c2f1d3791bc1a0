// The head of a stock page (security, live quote or one built from the last
// bars, current valuation with its five-year percentile or the profile
// snapshot, 52-week range, composite rating, a cached AI one-liner, row
// tags), the indicator states of one bar period, and a US stock's ownership
// (institutions, insiders, short interest, tracked filers, option activity).
//
// Callers: the stock routes, the assistant's data pack.
// Thread-safety: safe from any thread. The overview keeps, per symbol and
// day, what it read from the stored metrics and dragon-tiger rows until the
// sync state or the symbol's bars are written again, in the runtime's
// overview cache (under its lock, never held while reading; a runtime without
// one reads every time); the quote is looked up on every call.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "schemas/stock.h"
#include "services/market/stock_flows.h"

namespace qx {

struct Runtime;

inline constexpr int RANK_YEARS = 5;
inline constexpr std::size_t INSIDER_LIMIT = 50;
inline constexpr std::string_view GURUS_NOTE = "13F 为季度披露，最多延迟 45 天，不代表当前持仓";

// The 52-week range of a daily frame (date, high, low, close) at the price
// (the window's last close when none).
schemas::Range52w range_52w(const Table& daily, std::optional<double> price);

// A quote from the last two bars of a daily frame (price the last close,
// prev_close the one before, open/high/low/volume/amount/turnover of the
// last bar, ts null).
Quote quote_from_bars(const Table& daily, const std::string& symbol, const std::string& name, Phase phase);

// The stock's current multiples and their percentiles among the last five
// years' values (A-shares), and its part.
struct ValuationNowResult {
  schemas::ValuationNow values;
  PartMeta part;
};
ValuationNowResult valuation_now(Runtime& rt, std::string_view symbol, std::int32_t today);

// Bar-service failures pass through; everything else degrades.
View<schemas::StockOverview> build_overview(Runtime& rt, std::string_view symbol,
                                            std::optional<SysTime> now = std::nullopt);
// Raises UNSUPPORTED_PERIOD for a period outside the value set and the bar
// service's errors.
View<schemas::IndicatorStates> build_states(Runtime& rt, std::string_view symbol, std::string_view period = "1d",
                                            std::optional<SysTime> now = std::nullopt);
// Only a wrong market fails (UNSUPPORTED_MARKET "该数据只支持美股").
View<schemas::UsOwnership> build_us_ownership(Runtime& rt, std::string_view symbol);

// Insider rows with a date, newest first, at most INSIDER_LIMIT.
std::vector<schemas::InsiderTx> insider_rows(const Table& t);

// What the overview keeps of its stored reads (see above). One per runtime,
// so each runtime starts empty and no two share entries.
class OverviewCache;

// Runtime builder: rt.overview_cache.
void build_overview_cache(Runtime& rt);

}  // namespace qx
