// Breadth and sentiment history derived from the stored daily bars, written
// into market_breadth_daily: A-share breadth and limit-board columns of past
// days (limit prices recomputed from each stock's previous close), and for
// the US and Hong Kong the day counts with the raw sentiment inputs (members
// above their 50-day average, new 250-day highs against lows, rising share,
// the index against its 200-day average, the US volatility index).
//
// Callers: the sentiment_backfill task, the sentiment (refresh after the US
// and Hong Kong end-of-day jobs, on-demand derivation).
// Thread-safety: stateless; one query per table, each write one transaction
// under the database's write lock. Database errors (db::DuckError) pass on.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "services/market/sentiment.h"

namespace qx {
struct Runtime;
}

namespace qx::market {

inline constexpr int BACKFILL_DAYS = 500;
inline constexpr double MIN_COVERAGE = 0.9;
inline constexpr std::int64_t NEW_LISTING_BARS = 5;

// Derives up to `days` A-share days ending at the latest stored bar day and
// upserts them, never touching a day whose stored row has limit_up or
// components; returns the rows written.
std::int64_t backfill_cn(Runtime& rt, int days = BACKFILL_DAYS);

// US ("us") or Hong Kong ("hk") rows of up to `days` days (not written):
// market, date, up, down, flat and components in raw form.
std::vector<BreadthRow> rows_from_bars(Runtime& rt, std::string_view market, int days = BACKFILL_DAYS);
// rows_from_bars, then one upsert of their six columns; returns the rows.
std::int64_t backfill_bars_market(Runtime& rt, std::string_view market, int days = BACKFILL_DAYS);
inline std::int64_t backfill_us(Runtime& rt, int days = BACKFILL_DAYS) { return backfill_bars_market(rt, "us", days); }

// Rewrites the last 5 days of a market's bar-derived rows and rescores from
// the earliest of them (nothing when none is derived).
void update_bars_latest(Runtime& rt, std::string_view market);
inline void update_us_latest(Runtime& rt) { update_bars_latest(rt, "us"); }

}  // namespace qx::market
