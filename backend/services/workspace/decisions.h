// Recorded market views: the user writes down a view (bull, bear, neutral)
// on one stock, fund or index over 5, 20 or 60 trading days; once the horizon
// has passed, evaluate_due compares it with the price path and keeps score.
// Views only: nothing here touches a trade.
//
// Dates are market-local ISO dates (cn, hk, us by the symbol's prefix).
// Prices: the stored close of the view's date, else the live quote, else the
// latest stored close; a provisional price is replaced once the close is
// stored. A-share returns use back-adjusted closes, so a bonus issue or a
// dividend is no loss.
//
// Errors: QxError BAD_REQUEST ("只支持股票、ETF 或指数", "判断记录不合法" with
// every problem in detail.errors, "取不到这个代码的日线"), SYMBOL_NOT_FOUND,
// NOT_FOUND for unknown ids. Thread-safety: free functions over the runtime's
// databases; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/decisions.h"

namespace qx {
struct Runtime;
}

namespace qx::decisions {

inline constexpr int MAX_DAYS_BACK = 3;
inline constexpr std::int64_t MIN_EVALUATED = 5;
inline constexpr std::int64_t MIN_GROUP = 3;
inline constexpr std::size_t MAX_TAGS = 10;
inline constexpr std::string_view EVAL_TASK = "decisions_eval";

// Flat band of a horizon in percent (1, 2, 3), 0 for another horizon.
double flat_band(std::int64_t horizon_days);
// "up", "down" or "flat": the return rounded to 1e-9 first, so that a move
// of exactly the band in decimal (10.00 to 10.10) is flat in binary too.
std::string outcome(double ret_pct, std::int64_t horizon_days);
bool view_correct(std::string_view view, std::string_view outcome);
// Trimmed, empty ones dropped, first of each kept, at most 10.
std::vector<std::string> clean_tags(const std::vector<std::string>& tags);
// The default comparison index of a market.
std::string default_benchmark(std::string_view market);

schemas::Decision create(Runtime& rt, const schemas::DecisionIn& in);
schemas::Decision update(Runtime& rt, std::int64_t id, const schemas::DecisionPatch& patch);
void remove(Runtime& rt, std::int64_t id);
schemas::Decision get(Runtime& rt, std::int64_t id);
std::vector<schemas::Decision> list_decisions(Runtime& rt, std::string_view status = "all");
schemas::DecisionStats stats(Runtime& rt);

struct EvalCounts {
  std::int64_t evaluated = 0;
  std::int64_t correct = 0;
  std::int64_t prices_fixed = 0;
};
// Judges every open view whose due date has a session behind it; notifies
// the desktop once when any was judged. The stored bars of all views are read
// in one batch and every verdict is written in one transaction.
EvalCounts evaluate_due(Runtime& rt);

// Fills the hand-over callee of the decisions_eval job.
void install_decisions();

}  // namespace qx::decisions
