// The sell-put screen and the sell-put pool. The screen reads the latest
// stored chain snapshot of every underlying in the pool and/or the
// watchlist (never a live chain), keeps the out-of-the-money puts that fit
// the window of days, delta, liquidity, spread and IV Rank, and gives each
// its premium, capital, yield, cushion, model probability, nearest support
// below the strike, events before expiry and warning flags. It reads set-wise:
// one query for each underlying's latest snapshot date, one for the
// snapshots' summaries on those dates, one for the rows pre-filtered by
// side, expiry window and strike, one each for IV history, events and
// features, and one of daily bars for the support levels of the underlyings
// whose rows are returned (a support never decides a row's place). Support
// levels are kept between screens, per underlying, until a write of its daily
// bars (the bars repository's write generation) or a new day.
// The pool is a small SQLite list (sellput_pool). Nothing here trades.
//
// Thread-safety: plain functions over the runtime; safe from any thread (the
// kept support levels are shared under a lock).
// Errors: the pool's BAD_REQUEST / SYMBOL_NOT_FOUND / NOT_FOUND; missing data
// never fails the screen (the underlying is listed as skipped).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/options.h"

namespace qx {
struct Runtime;
}

namespace qx::options {

extern const std::string_view RISK_NOTE;
extern const std::string_view MARGIN_NOTE;
extern const std::string_view CASH_NOTE;

std::vector<std::string> universe(Runtime& rt, const schemas::SellPutParams& p);

// The first failing quality rule's reason, or null when the underlying passes.
std::optional<std::string> quality_reason(Runtime& rt, std::string_view symbol, std::string_view quality);

// Support levels per underlying for one request (filled from the kept ones
// where the bars have not changed).
struct SupportCache {
  std::map<std::string, std::vector<std::pair<double, double>>, std::less<>> levels;  // (price, strength)
};
std::optional<schemas::SupportInfo> support_below(Runtime& rt, std::string_view symbol, double strike,
                                                  SupportCache& cache);
std::vector<schemas::EventFlag> events_until(Runtime& rt, std::string_view symbol, std::string_view market,
                                             std::int32_t first, std::int32_t last);
std::vector<std::string> flags_for(const std::vector<schemas::EventFlag>& events, std::optional<double> oi,
                                   std::optional<double> volume, std::optional<double> spread_pct,
                                   std::optional<double> ivr, double min_oi);

std::pair<schemas::SellPutResult, PartMeta> screen(Runtime& rt, const schemas::SellPutParams& p);

// Pool.
void check_symbol(Runtime& rt, std::string_view symbol);
std::vector<schemas::PoolItem> pool_list(Runtime& rt);
schemas::PoolItem pool_upsert(Runtime& rt, std::string_view symbol, std::optional<std::int64_t> max_contracts,
                              std::optional<double> max_capital, std::optional<std::string> note);
void pool_delete(Runtime& rt, std::string_view symbol);

}  // namespace qx::options
