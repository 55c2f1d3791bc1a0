// The simulation engine: replays a strategy's signals over the backtest days
// as one long-only portfolio of at most max_positions stocks, at the stored
// raw prices, with A-share lots, price limits, suspensions and costs (or US
// costs), the strategy's risk rules, and either day-by-day signal trading
// or rotation into the top ranks at each week's or month's end.
//
// The engine knows nothing of databases, jobs or files. It is deterministic:
// no hash order and no parallel sum reaches its output, so the same
// matrices and settings give the same bits (paper trading replays runs day
// by day and relies on it). Stateless; safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/backtest/block_lang.h"
#include "services/backtest/costs.h"

namespace qx::backtest {

inline constexpr std::string_view CLOSE_NOTE = "按收盘价成交，实际难以做到，结果偏乐观";
inline constexpr std::string_view ROTATE_OUT = "轮动调出";
inline constexpr std::string_view R_LIMIT_UP = "涨停未能入场";
inline constexpr std::string_view R_LIMIT_DN = "跌停未能离场";
inline constexpr std::string_view R_SUSPEND = "停牌";
// "有 {n} 笔成交超过当天成交额的 1%，实际冲击成本可能更高"
std::string large_note(std::int64_t n);
// "股票池中有 {n} 只股票历史数据不足，未参与回测"
std::string short_note(std::int64_t n);

// What the engine reads of the resolved settings.
struct SimSettings {
  std::string market = "cn";  // cn or us
  double initial_cash = 1000000;
  std::int64_t max_positions = 10;
  double max_weight_pct = 20;
  std::string rebalance = "signal";  // signal, weekly, monthly
  std::string exec_price = "next_open";
  double commission_bps = 2.5;
  double min_commission = 5;  // the resolved minimum
  double slippage_bps = 5;
  double lot = 100;
};

// One symbol of the loaded data as the engine needs it: raw columns in date
// order (dates as days since 1970-01-01), back-adjustment factors, and the
// daily limit percentage of its board (A-shares; none: no limits).
struct SymbolBars {
  std::string symbol;
  std::span<const std::int32_t> date;
  std::span<const double> open, close, amount, f;
  std::optional<double> limit_pct;
};

// One symbol's signals at the bars that fall on backtest days: idx are the
// day rows, pos the positions in the symbol's own arrays.
struct SymbolSignals {
  std::span<const std::int32_t> idx, pos;
  std::span<const std::uint8_t> entry, exit;
  std::optional<std::span<const double>> rank;
  bool skipped = false;
};

// The day-by-symbol matrices, held column by column over the symbols' own
// arrays rather than as dense day x symbol tables: a whole-market run has
// some twelve million cells, and laying them out densely cost most of a
// run. Every accessor answers as the dense table would: the empty value
// (false, NaN, -inf for R) where the symbol has no bar that day, E and X
// false where HAS is false. entries(d) lists the columns that can enter on
// day d, so that a day's work follows its signals and positions only, and
// entry_ranks(d) their R in the same order. Without a strategy rank, R is
// kept only at those entry rows (each column's average is computed once,
// sampled there and dropped); R of any other row computes it again.
//
// A Matrices keeps views into the bars and signals it was built from: they
// must outlive it, unless `keep` holds them.
class Matrices {
 public:
  std::vector<std::string> symbols;
  std::size_t days = 0, cols = 0;
  std::vector<std::optional<double>> limit_pct;  // per column
  std::int64_t skipped = 0;
  std::shared_ptr<const void> keep;  // owner of the viewed arrays, when they need one

  bool HAS(std::size_t d, std::size_t j) const { return bar(d, j).has; }
  bool E(std::size_t d, std::size_t j) const;
  bool X(std::size_t d, std::size_t j) const;
  double R(std::size_t d, std::size_t j) const;  // -inf where missing or not finite
  double O(std::size_t d, std::size_t j) const { return value(d, j, &Column::open); }
  double C(std::size_t d, std::size_t j) const { return value(d, j, &Column::close); }
  double F(std::size_t d, std::size_t j) const { return value(d, j, &Column::f); }
  double AMT(std::size_t d, std::size_t j) const { return value(d, j, &Column::amount); }
  // The previous loaded bar's raw close: limits are computed from it only
  // when a fill consults them.
  double PREV(std::size_t d, std::size_t j) const;
  // The columns whose entry signal is set on day d, ascending.
  std::span<const std::int32_t> entries(std::size_t d) const {
    return {entry_cols_.data() + entry_start_[d], entry_start_[d + 1] - entry_start_[d]};
  }
  // R of those columns on day d, in the order of entries(d).
  std::span<const double> entry_ranks(std::size_t d) const {
    return {entry_rank_.data() + entry_start_[d], entry_start_[d + 1] - entry_start_[d]};
  }

  // Where column j's bar of day d lies: k in the signal arrays, p in the
  // bar arrays; found false when the symbol has no bar that day.
  struct Bar {
    bool found = false, has = false;
    std::size_t k = 0, p = 0;
  };
  Bar bar(std::size_t d, std::size_t j) const;

 private:
  friend Matrices build_matrices(std::size_t, std::span<const SymbolBars>, std::span<const SymbolSignals>,
                                 std::shared_ptr<const void>);
  struct Column {
    std::span<const std::int32_t> idx, pos;
    std::span<const std::uint8_t> entry, exit;
    std::span<const double> open, close, f, amount;
    bool ranked = false;  // the strategy ranks (rank, at the signal rows)
    std::span<const double> rank;
  };
  double value(std::size_t d, std::size_t j, std::span<const double> Column::*field) const {
    Bar b = bar(d, j);
    return b.found ? (cols_[j].*field)[b.p] : std::numeric_limits<double>::quiet_NaN();
  }
  std::vector<Column> cols_;
  std::vector<std::size_t> entry_start_;  // days + 1
  std::vector<std::int32_t> entry_cols_;
  std::vector<double> entry_rank_;  // R at each entry, parallel to entry_cols_
};

// Drops the skipped symbols and lays the rest side by side. Without a
// strategy rank, R is the 20-bar average of the raw amount over the loaded
// bars (warm-up included; the same bits wherever it is read). bars and signals are parallel; the matrices view
// their arrays (see Matrices), and `keep` becomes the matrices' owner of them.
Matrices build_matrices(std::size_t days, std::span<const SymbolBars> bars, std::span<const SymbolSignals> signals,
                        std::shared_ptr<const void> keep = {});

// Limit-up / limit-down tests of a price against the previous close, exact
// in integer cents; false when no limit applies.
bool at_or_above_limit_up(double price, double prev_close, std::optional<double> pct);
bool at_or_below_limit_down(double price, double prev_close, std::optional<double> pct);

struct Trade {
  std::string symbol;
  std::int32_t entry_date = 0;
  double entry_price = 0;
  std::optional<std::int32_t> exit_date;
  std::optional<double> exit_price;
  double qty = 0;  // shares bought
  std::optional<double> pnl, ret_pct;
  std::optional<std::int64_t> holding_days;
  double fees = 0;
  std::string entry_reason;
  std::optional<std::string> exit_reason;
  std::optional<double> exit_qty;  // shares sold (not stored in the trades table)
};

struct HoldingRow {
  std::int32_t date;
  std::int32_t col;  // column of Matrices::symbols
  double qty, price, value;
};

struct Rejection {
  std::int32_t date;
  std::int32_t col;
  Side side;
  std::string_view reason;
};

struct Output {
  std::vector<std::int32_t> dates;
  std::vector<double> equity, cash, benchmark, exposure_pct;
  std::vector<std::int64_t> positions;
  std::vector<Trade> trades;
  std::vector<HoldingRow> holdings;
  std::vector<Rejection> rejected;
  double turnover = 0;
  std::int64_t large_trades = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> pending_entries;
  std::vector<std::pair<std::string, std::string>> pending_exits;  // symbol, reason
};

struct SimInput {
  const Matrices* m = nullptr;
  std::span<const std::int32_t> days;     // all backtest days (rows of m)
  std::span<const double> bench_close;    // per day
  SimSettings settings;
  RiskValues risk;
  std::string entry_reason, exit_reason;  // joined texts written into trades
  std::function<void()> check_cancelled;  // may be empty; throws to cancel
  std::function<void(std::size_t, std::size_t)> progress;  // days done, days
  // Rows [first, last) of the matrices (a walk-forward window); last 0: all.
  std::size_t first = 0, last = 0;
  // The trading day after the slice's last day, when known (paper trading):
  // that last day then ends a rotation period only when this day lies in
  // another week or month. Without it the last day always ends one.
  std::optional<std::int32_t> next_day;
};

Output simulate(const SimInput& in);

// The reason of the first risk rule hit (stop loss, take profit, trailing
// stop, holding days), or none. Prices are back-adjusted.
std::optional<std::string> risk_hit(const RiskValues& risk, double close, double entry, double peak,
                                    std::int64_t days_held);

}  // namespace qx::backtest
