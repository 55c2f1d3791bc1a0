/*
 * Replays signals day by day over a sparse day-by-symbol view. build_matrices lines up the
 * symbols' arrays as columns and adds a by-day list of entries; simulate then runs one Simulation
 * over them. Decisions pass through pending lists: in next_open mode a day's choices fill at the
 * following open, in close mode at the same day's close. Cash, positions and unfilled exits carry
 * over from day to day, and the previous day's equity sizes new entries. Fills use raw prices,
 * while the risk rules compare prices multiplied by the adjustment factor.
 */
#include "services/backtest/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "data/symbols.h"
#include "services/analysis/primitives.h"
#include "services/backtest/block_text.h"
#include "services/backtest/day_math.h"

namespace qx::backtest {

namespace {
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
// Stands in for a rank that isn't finite: such an entry stays a candidate but sorts last. A NaN
// left in the ranks would break the ordering the sort needs.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The key of a day's rotation period: ISO year and week, or year and month.
std::int64_t period_key(std::int32_t day, bool weekly) {
  // The ISO year can differ from the calendar year: 2024-12-30 gives 202501, the same period as
  // 2025-01-03.
  if (weekly) return iso_week_key(day);
  Civil c = civil(day);
  return static_cast<std::int64_t>(c.y) * 100 + c.m;
}

// An open position: j is its matrix column, entry_d its day row, qty0 the shares bought.
// entry_price is raw and includes slippage, entry_f is that day's factor, and entry_amount leaves
// out fees_in. peak is a factor-adjusted close, unlike the other prices here.
struct Pos {
  std::size_t j;
  double qty0;
  std::size_t entry_d;
  double entry_price, entry_f, entry_amount, fees_in;
  double peak;
  // The last known raw close and factor (a suspended stock keeps them).
  double last_close, last_f;
};

}  // namespace

std::string large_note(std::int64_t n) {
  return "有 " + std::to_string(n) + " 笔成交超过当天成交额的 1%，实际冲击成本可能更高";
}

std::string short_note(std::int64_t n) {
  return "股票池中有 " + std::to_string(n) + " 只股票历史数据不足，未参与回测";
}

bool at_or_above_limit_up(double price, double prev_close, std::optional<double> pct) {
  if (!pct) return false;
  auto limit = data::limit_price_cents(prev_close, *pct, true);
  auto cents = data::price_cents(price);
  // When the limit or the price has no value in cents the test is false, and the callers let the
  // fill go ahead.
  return limit && cents && *cents >= *limit;
}

bool at_or_below_limit_down(double price, double prev_close, std::optional<double> pct) {
  if (!pct) return false;
  auto limit = data::limit_price_cents(prev_close, *pct, false);
  auto cents = data::price_cents(price);
  return limit && cents && *cents <= *limit;
}

Matrices::Bar Matrices::bar(std::size_t d, std::size_t j) const {
  const Column& c = cols_[j];
  const auto day = static_cast<std::int32_t>(d);
  Bar b;
  const std::size_t n = c.idx.size();
  // Besides answering days outside the symbol's range, this keeps day - c.idx[0] from being
  // negative before it is cast to an unsigned index.
  if (n == 0 || day < c.idx[0] || day > c.idx[n - 1]) return b;
  // A symbol's bars mostly follow the axis without gaps: try that row first.
  std::size_t k = static_cast<std::size_t>(day - c.idx[0]);
  // With idx {3, 4, 6}, day 4 guesses k = 1 and hits. Day 6 guesses 3, past the end, and the
  // binary search finds k = 2. The search needs idx in ascending order.
  if (k >= n || c.idx[k] != day) {
    auto it = std::lower_bound(c.idx.begin(), c.idx.end(), day);
    if (it == c.idx.end() || *it != day) return b;
    k = static_cast<std::size_t>(it - c.idx.begin());
  }
  b.found = true;
  b.k = k;
  b.p = static_cast<std::size_t>(c.pos[k]);
  // A bar can be found yet not count as tradable when its open or close isn't finite.
  b.has = std::isfinite(c.open[b.p]) && std::isfinite(c.close[b.p]);
  return b;
}

bool Matrices::E(std::size_t d, std::size_t j) const {
  Bar b = bar(d, j);
  // Signals are indexed by k, the signal row, whereas prices are indexed by p, the row in the
  // symbol's full arrays.
  return b.has && cols_[j].entry[b.k];
}

bool Matrices::X(std::size_t d, std::size_t j) const {
  Bar b = bar(d, j);
  return b.has && cols_[j].exit[b.k];
}

double Matrices::R(std::size_t d, std::size_t j) const {
  Bar b = bar(d, j);
  if (!b.found) return kNegInf;
  const Column& c = cols_[j];
  double r;
  if (c.ranked) {
    r = c.rank[b.k];
  } else {
    const auto listed = entries(d);
    const auto it = std::lower_bound(listed.begin(), listed.end(), static_cast<std::int32_t>(j));
    // The day's entries ascend by column, so a binary search finds the stored rank. For any other
    // row the line below averages the whole amount column again on each call, which is costly
    // inside a loop.
    if (it != listed.end() && *it == static_cast<std::int32_t>(j)) return entry_ranks(d)[it - listed.begin()];
    r = primitives::MA(c.amount, 20)[b.p];
  }
  return std::isfinite(r) ? r : kNegInf;
}

double Matrices::PREV(std::size_t d, std::size_t j) const {
  Bar b = bar(d, j);
  // Steps back one bar, not one day: after a suspension this is the last close before it. The bar
  // may also lie before the first backtest day, so that day can have a previous close too.
  return b.found && b.p > 0 ? cols_[j].close[b.p - 1] : kNoValue;
}

Matrices build_matrices(std::size_t days, std::span<const SymbolBars> bars, std::span<const SymbolSignals> signals,
                        std::shared_ptr<const void> keep) {
  Matrices m;
  m.days = days;
  m.keep = std::move(keep);
  // kept[j] is the position in bars and signals of matrix column j. With the second of three
  // symbols skipped, column 1 is the third symbol.
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < signals.size(); ++k) {
    if (signals[k].skipped) ++m.skipped;
    else kept.push_back(k);
  }
  m.cols = kept.size();
  m.cols_.resize(m.cols);
  m.symbols.reserve(m.cols);
  m.limit_pct.reserve(m.cols);
  // Entries by day: each column's entries found and ranked in one pass over
  // it, counted by day, then placed column by column, so that each day's
  // list ascends by column. A column's amount average is needed only at its
  // entries: it lives while the column is read.
  std::vector<std::size_t> count(days + 1, 0);
  std::vector<std::size_t> first(m.cols + 1, 0);  // each column's range in rows and ranks
  std::vector<std::int32_t> rows;                   // day rows of the entries
  std::vector<double> ranks;
  for (std::size_t j = 0; j < m.cols; ++j) {
    const SymbolBars& b = bars[kept[j]];
    const SymbolSignals& s = signals[kept[j]];
    m.symbols.push_back(b.symbol);
    m.limit_pct.push_back(b.limit_pct);
    Matrices::Column& c = m.cols_[j];
    c.idx = s.idx;
    c.pos = s.pos;
    c.entry = s.entry;
    c.exit = s.exit;
    c.open = b.open;
    c.close = b.close;
    c.f = b.f;
    c.amount = b.amount;
    c.ranked = s.rank.has_value();
    if (c.ranked) c.rank = *s.rank;
    std::vector<double> ma;
    for (std::size_t k = 0; k < s.idx.size(); ++k) {
      if (!s.entry[k]) continue;
      auto p = static_cast<std::size_t>(s.pos[k]);
      // Leaves out entries on bars without a finite open and close, the same condition that E
      // applies.
      if (!std::isfinite(b.open[p]) || !std::isfinite(b.close[p])) continue;
      if (!c.ranked && ma.empty()) ma = primitives::MA(b.amount, 20);
      const double r = c.ranked ? c.rank[k] : ma[p];
      ++count[static_cast<std::size_t>(s.idx[k])];
      rows.push_back(s.idx[k]);
      ranks.push_back(std::isfinite(r) ? r : kNegInf);
    }
    first[j + 1] = rows.size();
  }
  m.entry_start_.assign(days + 1, 0);
  // Running totals turn the counts into ranges: counts 2, 0, 1 give starts 0, 2, 2, 3, so day 1
  // has an empty range.
  for (std::size_t d = 0; d < days; ++d) m.entry_start_[d + 1] = m.entry_start_[d] + count[d];
  m.entry_cols_.resize(m.entry_start_[days]);
  m.entry_rank_.resize(m.entry_start_[days]);
  // The next free slot of each day. It is a copy because placing the entries advances it, while
  // entry_start_ must keep the range starts.
  std::vector<std::size_t> at(m.entry_start_.begin(), m.entry_start_.end() - 1);
  for (std::size_t j = 0; j < m.cols; ++j) {
    for (std::size_t e = first[j]; e < first[j + 1]; ++e) {
      const std::size_t slot = at[static_cast<std::size_t>(rows[e])]++;
      m.entry_cols_[slot] = static_cast<std::int32_t>(j);
      m.entry_rank_[slot] = ranks[e];
    }
  }
  return m;
}

// The order of the tests decides which reason is reported when several rules hold. With entry 100,
// peak 150 and a trailing rule of 10 %, the exit comes at a close of about 135 or lower. days_held
// is counted in day rows, not calendar days.
std::optional<std::string> risk_hit(const RiskValues& risk, double close, double entry, double peak,
                                    std::int64_t days_held) {
  if (risk[0] && close <= entry * (1 - *risk[0] / 100)) return "止损 −" + num_text(*risk[0]) + "%";
  if (risk[1] && close >= entry * (1 + *risk[1] / 100)) return "止盈 +" + num_text(*risk[1]) + "%";
  if (risk[2] && close <= peak * (1 - *risk[2] / 100)) return "跟踪止盈 " + num_text(*risk[2]) + "%";
  if (risk[3] && static_cast<double>(days_held) >= *risk[3]) return "持有满 " + num_text(*risk[3]) + " 天";
  return std::nullopt;
}

namespace {

// The state of one run. It keeps references into the SimInput, which has to outlive it, and run()
// moves the output away, so an object serves a single run.
class Simulation {
 public:
  explicit Simulation(const SimInput& in)
      : in_(in),
        m_(*in.m),
        s_(in.settings),
        cn_(s_.market == "cn"),
        slip_(s_.slippage_bps / 10000),
        cash_(s_.initial_cash),
        prev_equity_(s_.initial_cash) {}

  Output run() {
    const std::size_t first = in_.first;
    const std::size_t last = in_.last ? in_.last : m_.days;
    const bool close_mode = s_.exec_price == "close";
    const bool rotation = s_.rebalance == "weekly" || s_.rebalance == "monthly";
    const bool weekly = s_.rebalance == "weekly";
    // The sizes are unsigned, so an empty or reversed window is caught here before the subtraction
    // could wrap.
    const std::size_t n = last > first ? last - first : 0;
    if (close_mode) out_.warnings.emplace_back(CLOSE_NOTE);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t d = first + k;
      if (k % 50 == 0 && in_.check_cancelled) in_.check_cancelled();
      // Yesterday's orders fill before today's signals are read; the other way round, today's
      // signals would trade at an open that came before them.
      if (!close_mode && k >= 1) execute(d, false);
      // Must run before choose_entries, which counts pending exits as slots coming free, and
      // before value, which uses the closes stored here.
      check_exits(d);
      choose_entries(d, rotation, rotation && is_period_end(d, last, weekly));
      if (close_mode) {
        // The first day's entries are dropped, so nothing fills on the first day in either mode.
        if (k >= 1) execute(d, true);
        else pending_entries_.clear();
      }
      // Runs after the day's fills, so that the recorded equity includes them and becomes the
      // sizing base of the next execute.
      value(d);
      if (k % 100 == 0 && in_.progress) in_.progress(k, n);
    }
    finish(first, last);
    return std::move(out_);
  }

 private:
  double cost(Side side, double amount, std::int32_t date) const {
    return cn_ ? cn_trade_cost(side, amount, date, s_.commission_bps, s_.min_commission, 0)
               : us_trade_cost(side, amount, date, s_.commission_bps, s_.min_commission, 0);
  }

  // Scales the shares by the factor's change since entry, so a split doesn't look like a loss:
  // 1000 shares bought at factor 1 count as 2000 at factor 2, when the raw price has halved.
  // Outside cn the bought count stays.
  double qty_at(const Pos& p, double f) const { return cn_ ? p.qty0 * f / p.entry_f : p.qty0; }

  Pos* held(std::size_t j) {
    for (auto& p : positions_) {
      if (p.j == j) return &p;
    }
    return nullptr;
  }

  bool pending_exit(std::size_t j) const {
    return std::any_of(pending_exits_.begin(), pending_exits_.end(), [j](const auto& e) { return e.first == j; });
  }

  bool is_period_end(std::size_t d, std::size_t last, bool weekly) const {
    if (d + 1 >= last) return !in_.next_day || period_key(in_.days[d], weekly) != period_key(*in_.next_day, weekly);
    // Compares with the next listed day, so a week whose Friday isn't in days ends on its last
    // listed day.
    return period_key(in_.days[d], weekly) != period_key(in_.days[d + 1], weekly);
  }

  void reject(std::size_t d, std::size_t j, Side side, std::string_view reason) {
    // The reason is stored as a string_view, so callers must pass text that outlives the output,
    // as the R_ constants do.
    out_.rejected.push_back({in_.days[d], static_cast<std::int32_t>(j), side, reason});
  }

  void count_large(std::size_t d, std::size_t j, double amount) {
    // A missing turnover is NaN, which makes the comparison false, so such a fill isn't counted.
    if (amount > 0.01 * m_.AMT(d, j)) ++out_.large_trades;
  }

  // Where a held position has a bar today, today's close and factor become
  // its last known ones (only held columns are ever valued).
  void check_exits(std::size_t d) {
    for (auto& p : positions_) {
      // Rules pause during a suspension, but its days still count as held: with a limit of 5 days,
      // entry at row 10 and no bars on rows 14 to 17, the exit is raised at row 18.
      if (!m_.HAS(d, p.j)) continue;
      p.last_close = m_.C(d, p.j);
      p.last_f = m_.F(d, p.j);
      // An exit that couldn't fill keeps its first reason and is retried, rather than being added
      // twice.
      if (pending_exit(p.j)) continue;
      double close = p.last_close * p.last_f;
      p.peak = std::max(p.peak, close);
      std::optional<std::string> reason;
      // The strategy's own exit signal takes precedence over the risk rules as the recorded
      // reason.
      if (m_.X(d, p.j)) reason = in_.exit_reason;
      else reason = risk_hit(in_.risk, close, p.entry_price * p.entry_f, p.peak,
                             static_cast<std::int64_t>(d - p.entry_d));
      if (reason) pending_exits_.emplace_back(p.j, std::move(*reason));
    }
  }

  void choose_entries(std::size_t d, bool rotation, bool period_end) {
    if (rotation && !period_end) {
      pending_entries_.clear();
      return;
    }
    std::vector<std::pair<double, std::size_t>> ranked;
    const auto cols = m_.entries(d);
    const auto ranks = m_.entry_ranks(d);
    ranked.reserve(cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) ranked.emplace_back(ranks[i], static_cast<std::size_t>(cols[i]));
    // Highest rank first. Equal ranks keep ascending column order, which makes the choice
    // repeatable.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::size_t> candidates;
    candidates.reserve(ranked.size());
    for (const auto& [r, j] : ranked) candidates.push_back(j);
    pending_entries_.clear();
    const auto max_pos = static_cast<std::size_t>(s_.max_positions);
    if (!rotation) {
      // Pending exits are treated as already sold: with 10 slots, 10 positions and 2 pending
      // exits, 2 entries are chosen.
      auto free = static_cast<std::int64_t>(s_.max_positions) -
                  (static_cast<std::int64_t>(positions_.size()) - static_cast<std::int64_t>(pending_exits_.size()));
      for (std::size_t j : candidates) {
        if (static_cast<std::int64_t>(pending_entries_.size()) >= free) break;
        if (!held(j) && !pending_exit(j)) pending_entries_.push_back(j);
      }
      return;
    }
    // In rotation the best max_positions candidates are the whole target portfolio. A held stock
    // without an entry signal on this day isn't among them and is rotated out below.
    if (candidates.size() > max_pos) candidates.resize(max_pos);
    for (const auto& p : positions_) {
      if (std::find(candidates.begin(), candidates.end(), p.j) == candidates.end() && !pending_exit(p.j))
        pending_exits_.emplace_back(p.j, std::string(ROTATE_OUT));
    }
    for (std::size_t j : candidates) {
      if (!held(j)) pending_entries_.push_back(j);
    }
  }

  // at_close: the day's raw closes, else its raw opens.
  void execute(std::size_t d, bool at_close) {
    // One base for all of the day's entries, so the target size doesn't shift as earlier fills
    // change cash.
    const double base = prev_equity_;
    auto price = [&](std::size_t j) { return at_close ? m_.C(d, j) : m_.O(d, j); };
    std::vector<std::pair<std::size_t, std::string>> still;
    // Exits go first to free cash and slots for the entries. Those that fail stay queued with
    // their reason for the next execute.
    for (auto& [j, reason] : pending_exits_) {
      if (!held(j)) continue;
      if (!try_exit(d, j, price(j), reason)) still.emplace_back(j, std::move(reason));
    }
    pending_exits_ = std::move(still);
    for (std::size_t j : pending_entries_) {
      // A failed exit still occupies its slot, so entries chosen in the hope of that slot are
      // dropped here.
      if (positions_.size() >= static_cast<std::size_t>(s_.max_positions)) break;
      if (held(j)) continue;
      try_entry(d, j, price(j), base);
    }
    pending_entries_.clear();
  }

  bool try_exit(std::size_t d, std::size_t j, double b, const std::string& reason) {
    if (!m_.HAS(d, j)) {
      reject(d, j, Side::exit, R_SUSPEND);
      return false;
    }
    if (cn_ && at_or_below_limit_down(b, m_.PREV(d, j), m_.limit_pct[j])) {
      reject(d, j, Side::exit, R_LIMIT_DN);
      return false;
    }
    auto it = std::find_if(positions_.begin(), positions_.end(), [j](const Pos& p) { return p.j == j; });
    // Copied before the erase, which ends the element's life. The search can't come up empty,
    // because execute has checked held(j).
    const Pos p = *it;
    positions_.erase(it);
    double fill = b * (1 - slip_);
    double qty = qty_at(p, m_.F(d, j));
    double amount = qty * fill;
    double fee = cost(Side::exit, amount, in_.days[d]);
    cash_ += amount - fee;
    out_.turnover += amount;
    count_large(d, j, amount);
    // Fees of both sides are deducted. With the default cn rates after the stamp cut, buying for
    // 10000 costs 5.10 and selling for 11000 costs 10.61, so pnl is 984.29 and ret_pct about 9.84.
    double pnl = amount - p.entry_amount - p.fees_in - fee;
    Trade t;
    t.symbol = m_.symbols[j];
    t.entry_date = in_.days[p.entry_d];
    t.entry_price = p.entry_price;
    t.exit_date = in_.days[d];
    t.exit_price = fill;
    t.qty = p.qty0;
    t.pnl = pnl;
    t.ret_pct = pnl / p.entry_amount * 100;
    t.holding_days = static_cast<std::int64_t>(d - p.entry_d);
    t.fees = p.fees_in + fee;
    t.entry_reason = in_.entry_reason;
    t.exit_reason = reason;
    t.exit_qty = qty;
    out_.trades.push_back(std::move(t));
    return true;
  }

  void try_entry(std::size_t d, std::size_t j, double b, double base) {
    if (!m_.HAS(d, j)) return reject(d, j, Side::entry, R_SUSPEND);
    if (cn_ && at_or_above_limit_up(b, m_.PREV(d, j), m_.limit_pct[j])) return reject(d, j, Side::entry, R_LIMIT_UP);
    const double p = b * (1 + slip_);
    const double lot = s_.lot;
    const std::int32_t date = in_.days[d];
    // Equal weight under a cap: 10 positions with a 20 % cap give 10 % each, 3 positions give 20 %
    // rather than 33 %.
    double target = base * std::min(1.0 / static_cast<double>(s_.max_positions), s_.max_weight_pct / 100);
    double available = std::min(target, cash_);
    available -= cost(Side::entry, available, date);
    // Rounds down to whole lots: 100000 less a fee of 26 at price 30.015 with lot 100 gives 3300
    // shares. The loop below then removes lots while amount plus fee exceeds cash.
    double qty = std::floor(std::max(available, 0.0) / p / lot) * lot;
    while (qty > 0 && qty * p + cost(Side::entry, qty * p, date) > cash_ + 1e-9) qty -= lot;
    // A budget below one lot leaves the slot empty and isn't recorded as a rejection.
    if (qty <= 0) return;
    double amount = qty * p;
    double fee = cost(Side::entry, amount, date);
    cash_ -= amount + fee;
    out_.turnover += amount;
    count_large(d, j, amount);
    const double close = m_.C(d, j), f = m_.F(d, j);
    // Filled in the field order of Pos. The peak starts from the entry day's adjusted close, not
    // from the fill price.
    positions_.push_back({j, qty, d, p, f, amount, fee, close * f, close, f});
  }

  void value(std::size_t d) {
    double total = 0;
    for (const auto& p : positions_) {
      // A suspended stock is valued at its last known close and factor, so it doesn't drop out of
      // equity.
      double qty = qty_at(p, p.last_f);
      double price = p.last_close;
      double v = qty * price;
      total += v;
      out_.holdings.push_back({in_.days[d], static_cast<std::int32_t>(p.j), qty, price, v});
    }
    double equity = cash_ + total;
    out_.dates.push_back(in_.days[d]);
    out_.equity.push_back(equity);
    out_.cash.push_back(cash_);
    out_.positions.push_back(static_cast<std::int64_t>(positions_.size()));
    out_.exposure_pct.push_back(equity > 0 ? total / equity * 100 : 0.0);
    prev_equity_ = equity;
  }

  void finish(std::size_t first, std::size_t last) {
    // Orders left after the last day are reported by symbol. Entries can remain only in next_open
    // mode, since close mode empties the list each day.
    for (const auto& [j, reason] : pending_exits_) {
      if (held(j)) out_.pending_exits.emplace_back(m_.symbols[j], reason);
    }
    for (std::size_t j : pending_entries_) out_.pending_entries.push_back(m_.symbols[j]);
    // Positions still open become trades without exit fields, pnl or holding days.
    for (const auto& p : positions_) {
      Trade t;
      t.symbol = m_.symbols[p.j];
      t.entry_date = in_.days[p.entry_d];
      t.entry_price = p.entry_price;
      t.qty = p.qty0;
      t.fees = p.fees_in;
      t.entry_reason = in_.entry_reason;
      out_.trades.push_back(std::move(t));
    }
    // Closed trades were appended in exit order and open ones after them, so the list is put in
    // entry order here.
    std::stable_sort(out_.trades.begin(), out_.trades.end(), [](const Trade& a, const Trade& b) {
      if (a.entry_date != b.entry_date) return a.entry_date < b.entry_date;
      return a.symbol < b.symbol;
    });
    const std::size_t n = last > first ? last - first : 0;
    out_.benchmark.assign(n, kNoValue);
    // The benchmark stays NaN unless closes cover the window and the first one is positive; a NaN
    // first close fails this test too.
    if (n > 0 && in_.bench_close.size() >= last && in_.bench_close[first] > 0) {
      for (std::size_t k = 0; k < n; ++k)
        out_.benchmark[k] = in_.bench_close[first + k] / in_.bench_close[first] * s_.initial_cash;
    }
    if (out_.large_trades > 0) out_.warnings.push_back(large_note(out_.large_trades));
    if (m_.skipped > 0) out_.warnings.push_back(short_note(m_.skipped));
  }

  const SimInput& in_;
  const Matrices& m_;
  const SimSettings& s_;
  const bool cn_;
  const double slip_;
  double cash_;
  double prev_equity_;
  std::vector<Pos> positions_;
  std::vector<std::pair<std::size_t, std::string>> pending_exits_;
  std::vector<std::size_t> pending_entries_;
  Output out_;
};

}  // namespace

Output simulate(const SimInput& in) { return Simulation(in).run(); }

}  // namespace qx::backtest
