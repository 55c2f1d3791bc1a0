// Price adjustment: turns stored A-share prices into forward-adjusted (qfq) or
// backward-adjusted (hfq) series with the cumulative backward factors of
// `adj_factors`, and the two tests the end-of-day jobs use to notice corporate
// actions. Storage rule per security (`bar_adjust`): `raw` (unadjusted; A-
// shares with factors) or `qfq_source` (the source's forward-adjusted series;
// no factors, reloaded whole after a corporate action).
//
// Callers: the bar service (apply_adjust on every chart series), screeners and
// backtests (factor_series), the A-share end-of-day job (is_ex_dividend), the
// overseas end-of-day jobs (needs_full_reload).
// Thread-safety: pure functions. Dates are days since 1970-01-01.
// Errors: std::invalid_argument for an empty factor table where one is
// required, or a frame lacking `date` / `ex_date` / `hfq_factor` / `close`.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"  // qx::Adjust
#include "core/base/table.h"

namespace qx {

inline constexpr std::array<std::string_view, 4> PRICE_COLS = {"open", "high", "low", "close"};
inline constexpr double EX_DIV_REL = 0.0005;
inline constexpr double EX_DIV_ABS = 0.005;
inline constexpr double SPLIT_TOLERANCE = 0.005;

// For each date (in the input order, which need not be sorted) the factor in
// force: that of the latest ex_date on or before it; dates before the first
// ex_date take the earliest factor. `factors`: `ex_date` (Date) and
// `hfq_factor`, at least one row, any order.
std::vector<double> factor_series(const std::vector<std::int32_t>& dates, const Table& factors);
// The same for a Date column (missing dates give NaN).
std::vector<double> factor_series(const Column& dates, const Table& factors);
// The factor of the latest ex_date on or before today; the earliest factor
// when every ex_date lies after today.
double latest_factor(const Table& factors, std::int32_t today);
// A copy of the bars with the PRICE_COLS present adjusted (hfq: times f;
// qfq: times f / latest_factor(today)); other columns unchanged. The bars as
// they are for mode none, no or an empty factor table, or no bars. Bars need
// a Date column `date`.
Table apply_adjust(const Table& bars, const Table* factors, Adjust mode, std::int32_t today);
// Whether an ex-date took effect between the stored close and the live
// previous close: |p - c| / c > EX_DIV_REL and |p - c| > EX_DIV_ABS; false
// when either is NaN or c is 0.
bool is_ex_dividend(double prev_close, double last_close);
// Whether on any date both frames share |fetched / stored - 1| >
// SPLIT_TOLERANCE; false when either is empty or no date is shared. Both
// need `date` (Date) and `close`.
bool needs_full_reload(const Table& stored, const Table& fetched);

}  // namespace qx
