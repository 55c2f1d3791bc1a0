// Money-flow signal detection: the day's hits among listed, non-ST A-share
// stocks (S1, S3, S6 from back-adjusted daily bars; S2, S4 from the feature
// table; S5 from the dragon-tiger institutional seats), a cooldown of
// COOLDOWN trading days per signal and stock, the stored events of
// signal_events, their forward returns once later bars exist, and the
// ten-year history backfill.
//
// Every window of the bar indicators is strict (all its bars present and
// numeric); a comparison with a missing or non-finite value is false.
// Missing inputs give no events, never errors; storage failures and the
// job's cancellation (jobs::JobCancelled) pass through.
//
// Thread-safety: runs on job threads; each call reads through the calling
// thread's database cursor; every write is its own transaction.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace qx {
struct Runtime;
class Table;
}  // namespace qx

namespace qx::screener {

// One stock's back-adjusted daily bars, ascending by date: prices are the
// stored unadjusted price times the factor of that date; raw_* as stored.
struct PriceFrame {
  std::vector<std::int32_t> date;
  std::vector<double> open, high, low, close, volume, turnover_pct;
  std::vector<double> raw_open, raw_high, raw_low, raw_close;
  std::size_t size() const { return date.size(); }
  // The row dated `d`, or nullopt.
  std::optional<std::size_t> row_of(std::int32_t d) const;
};

struct SignalEvent {
  std::string signal_id;
  std::string symbol;
  std::int32_t date = 0;
  double score = 0;
  std::string reason;
};

struct BarHit {
  std::string signal_id;
  std::size_t i = 0;  // row position in the frame
  double score = 0;
  std::string reason;
};

struct Forward {
  std::optional<double> ret5, ret20, dd20;
  bool blocked = false;
};

// Board and ST flag of a stock for its price limit.
struct LimitInfo {
  std::optional<std::string> board;
  bool is_st = false;
};

using SignalProgress = std::function<void(double done, double total, const std::string& text)>;
using SignalCancelled = std::function<bool()>;

// Money as the signals' reasons print it: "2.50 亿", "4 万", "9999 元".
std::string signal_money(double v);

// Listed cn stocks (without ST ones unless told), ascending.
std::vector<std::string> cn_stocks(Runtime& rt, bool exclude_st = true);

// Which bar columns load_hfq fills: every one, or only the dates, opens and
// closes (adjusted and raw) that pricing trades needs.
enum class HfqColumns { all, open_close };

// Adjusted frames of the symbols from the bars dated on or before end (and on
// or after start when given); symbols without bars are absent. With
// open_close the other columns stay empty.
std::map<std::string, PriceFrame> load_hfq(Runtime& rt, const std::vector<std::string>& symbols,
                                           std::optional<std::int32_t> start, std::int32_t end,
                                           HfqColumns columns = HfqColumns::all);

// S1, S3 and S6 at rows from start_i on, before the cooldown, per row in that
// order. list_base: the stock's stored bars before the frame's first row.
std::vector<BarHit> bar_hits(const PriceFrame& f, std::int64_t list_base = 0, std::size_t start_i = 0);

// S2 and S4 of feature rows (columns symbol, date and the signal fields).
std::vector<SignalEvent> feature_hits(const Table& rows);
// S5 of lhb_inst_daily rows.
std::vector<SignalEvent> lhb_hits(const Table& rows);

// Each cn trading day from start to end (both included) -> its position.
std::map<std::int32_t, int> day_index(std::int32_t start, std::int32_t end);

// The events surviving the cooldown, ordered by signal id, symbol and date.
std::vector<SignalEvent> apply_cooldown(std::vector<SignalEvent> events, const std::map<std::int32_t, int>& index,
                                        const std::vector<SignalEvent>& existing = {});

// Forward figures of the events at the given rows.
std::vector<Forward> forward_returns(const PriceFrame& f, const std::vector<std::size_t>& rows,
                                     const std::optional<LimitInfo>& info = std::nullopt);

// Fills the forward columns of stored events still lacking them; the number
// of events updated. end: the last closed cn session when absent.
std::int64_t fill_forward(Runtime& rt, std::optional<std::int32_t> since = std::nullopt,
                          std::optional<std::int32_t> end = std::nullopt);

// Detects, cools down and stores the events of trading day d (the stored
// events of d are replaced only after everything was computed); returns them
// ordered by signal id, then symbol.
std::vector<SignalEvent> compute_daily(Runtime& rt, std::int32_t d, const SignalCancelled& cancelled = {});

// Recomputes the events from end - 365 x years days to end with their forward
// returns; the number of events written.
std::int64_t backfill(Runtime& rt, std::int32_t end, int years = 10, const SignalProgress& progress = {},
                      const SignalCancelled& cancelled = {});

// Events as records of EVENT_COLS (dates as ISO text).
Json events_json(const std::vector<SignalEvent>& events);

}  // namespace qx::screener

namespace qx::screener {
// Fills the signal and preset-performance slots of the hand-over jobs and
// the watchlist's signal look-up; called at start with the feature slots.
void install_signal_callees();
}  // namespace qx::screener
