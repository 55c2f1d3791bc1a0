/*
 * Fills feature blocks with values from tables other than the stock's bars. A join queries its
 * table for the whole chunk, cuts the sorted result into one row range per stock, derives windowed
 * figures on that range and writes them into the block. Values land either on the row of the same
 * date or, for reports and other slow data, on the rows from their announcement onwards. The
 * blocks in rows are the shared state: join_flows divides by a column that join_metrics writes, so
 * the call order in join_cn matters. The event join fills just the row of one day.
 */
#include "services/screener/feature_joins.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "core/app/runtime.h"
#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/tz.h"
#include "core/db/duck.h"

namespace qx::screener {
namespace {

// NaN stands for a missing value in these joins. Comparisons with it are false and arithmetic
// carries it on, so most formulas below need no separate null check.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Also turns the infinities of a division by zero into missing, so a ratio can be computed first
// and checked here.
double fin(double v) { return std::isfinite(v) ? v : kMissing; }

std::vector<std::string> symbols_of(const std::vector<StockRows>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.symbol);
  return out;
}

// One stock's rows of a table read in symbol order: [begin, end).
struct Span {
  // The default is an empty range, which lets a stock without rows go through the same code as the
  // others.
  std::size_t begin = 0, end = 0;
  std::size_t size() const { return end - begin; }
};

// Needs the table sorted by symbol: a range is closed whenever the symbol changes, and emplace
// would keep just the first range of a symbol that came back later. Symbols A, A, B give A [0, 2)
// and B [2, 3).
std::map<std::string, Span, std::less<>> by_symbol(const Table& t) {
  std::map<std::string, Span, std::less<>> out;
  if (t.empty()) return out;
  const Column& sym = t.col("symbol");
  std::size_t start = 0;
  for (std::size_t i = 1; i <= t.rows(); ++i) {
    // The end test comes first: it closes the last range and keeps text(i) from reading past the
    // table.
    if (i == t.rows() || sym.text(i) != sym.text(start)) {
      out.emplace(std::string(sym.text(start).value_or("")), Span{start, i});
      start = i;
    }
  }
  return out;
}

std::int32_t day_at(const Column& c, std::size_t i) { return static_cast<std::int32_t>(c.integer(i).value_or(0)); }

// Index of the last key <= d in ascending keys, or -1.
std::ptrdiff_t asof(const std::vector<std::int32_t>& keys, std::int32_t d) {
  // upper_bound finds the first key after d, so the entry before it is the last one not later than
  // d. With keys 10, 20, 20 a d of 20 gives index 2, the later of the equal keys, and a d of 5
  // gives -1.
  return std::upper_bound(keys.begin(), keys.end(), d) - keys.begin() - 1;
}

// A rank of v within the finite values of window (below + half the equal
// ones) in percent; missing with fewer than min_count finite values.
double rank_in(const double* window, std::size_t n, double v, std::size_t min_count) {
  if (!std::isfinite(v)) return kMissing;
  std::size_t count = 0;
  double below = 0, equal = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double x = window[j];
    if (!std::isfinite(x)) continue;
    ++count;
    below += x < v;
    equal += x == v;
  }
  // Besides asking for enough history, this keeps an empty window from dividing by zero when
  // min_count is above zero.
  if (count < min_count) return kMissing;
  // For the window 10, 20, 20, 40 and v = 20, one value is below and two are equal: (1 + 0.5 * 2)
  // / 4 * 100 = 50.
  return (below + 0.5 * equal) / static_cast<double>(count) * 100.0;
}

// Same-date values: key -> column of the other table.
void same_date(FeatureBlock& b, const Table& t, Span s, const std::vector<std::pair<const char*, const char*>>& map,
               const std::vector<std::pair<const char*, const std::vector<double>*>>& computed = {}) {
  const Column& dates = t.col("date");
  std::map<std::int32_t, std::size_t> at;
  // If a date occurs twice in the range, the later row replaces the earlier one.
  for (std::size_t i = s.begin; i < s.end; ++i) at[day_at(dates, i)] = i;
  std::vector<const Column*> sources;
  for (const auto& [key, column] : map) sources.push_back(&t.col(column));
  for (std::size_t r = 0; r < b.rows(); ++r) {
    const auto it = at.find(b.date[r]);
    if (it == at.end()) continue;
    for (std::size_t m = 0; m < map.size(); ++m) b.col(map[m].first)[r] = fin(sources[m]->number(it->second));
    // Computed vectors start at the stock's first row, while it->second is a row of the whole
    // table, hence the subtraction of s.begin.
    for (const auto& [key, values] : computed) b.col(key)[r] = fin((*values)[it->second - s.begin]);
  }
  // The results are dropped on purpose: the calls are there for the columns themselves, which the
  // loop above does not touch when no date matches.
  for (const auto& [key, column] : map) b.col(key);
  for (const auto& [key, values] : computed) b.col(key);
}

// Reads 1150 calendar days before d0, about 820 weekdays, so that the 750-row rank window can also
// be full on the first date of the run. The ranks are worked out on the stock's own metric rows
// and then copied over by date.
void join_metrics(Runtime& rt, std::vector<StockRows>& rows, const std::vector<std::string>& symbols, std::int32_t d0,
                  std::int32_t d1) {
  const Table t = rt.duck->df(
      "SELECT symbol, date, total_mv, float_mv, pe_ttm, pb, ps_ttm FROM daily_metrics "
      "WHERE symbol = ANY(?) AND date BETWEEN ? AND ? ORDER BY symbol, date",
      {db::Value(symbols), db::DateDays{d0 - 1150}, db::DateDays{d1}});
  const auto groups = by_symbol(t);
  const Column& dates = t.col("date");
  const Column &pe_col = t.col("pe_ttm"), &pb_col = t.col("pb");
  for (auto& r : rows) {
    const auto g = groups.find(r.symbol);
    if (g == groups.end()) continue;
    const Span s = g->second;
    // Three-year ranks: values <= 0 count as missing; only rows of the run's
    // dates are ranked.
    std::vector<double> pe(s.size()), pb(s.size()), pe_rank(s.size(), kMissing), pb_rank(s.size(), kMissing);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double a = pe_col.number(s.begin + i), b = pb_col.number(s.begin + i);
      pe[i] = a > 0 ? a : kMissing;
      pb[i] = b > 0 ? b : kMissing;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
      const std::int32_t d = day_at(dates, s.begin + i);
      // Each rank scans up to 750 values, so rows that same_date would not copy are skipped. The
      // binary search relies on the block's dates being ascending.
      if (d < d0 || !std::binary_search(r.block.date.begin(), r.block.date.end(), d)) continue;
      // The window ends at row i and includes it: row 749 uses rows 0 to 749, row 1000 uses rows
      // 251 to 1000. Fewer than 250 usable values in it leave the rank missing.
      const std::size_t from = i + 1 >= 750 ? i + 1 - 750 : 0;
      pe_rank[i] = rank_in(pe.data() + from, i + 1 - from, pe[i], 250);
      pb_rank[i] = rank_in(pb.data() + from, i + 1 - from, pb[i], 250);
    }
    same_date(r.block, t, s,
              {{"total_mv", "total_mv"}, {"float_mv", "float_mv"}, {"pe_ttm", "pe_ttm"}, {"pb", "pb"}, {"ps_ttm", "ps_ttm"}},
              {{"pe_rank_3y_pct", &pe_rank}, {"pb_rank_3y_pct", &pb_rank}});
  }
}

// The day's own flow is copied by equal date, while the 5 and 20 row figures are taken as of the
// last flow row on or before the date. The 60 extra days leave room for 20 trading rows before d0.
void join_flows(Runtime& rt, std::vector<StockRows>& rows, const std::vector<std::string>& symbols, std::int32_t d0,
                std::int32_t d1) {
  const Table t = rt.duck->df(
      "SELECT symbol, date, main_net, main_pct FROM fund_flow_daily "
      "WHERE symbol = ANY(?) AND date BETWEEN ? AND ? ORDER BY symbol, date",
      {db::Value(symbols), db::DateDays{d0 - 60}, db::DateDays{d1}});
  const auto groups = by_symbol(t);
  const Column& dates = t.col("date");
  const Column& net = t.col("main_net");
  for (auto& r : rows) {
    auto& b = r.block;
    auto& sum5 = b.col("main_net_5d");
    auto& sum20 = b.col("main_net_20d");
    auto& pos5 = b.col("main_pos_days_5");
    const auto g = groups.find(r.symbol);
    if (g == groups.end()) {
      // An empty range copies nothing but still passes through the column calls at the end of
      // same_date.
      same_date(b, t, Span{}, {{"main_net", "main_net"}, {"main_pct", "main_pct"}});
      continue;
    }
    const Span s = g->second;
    same_date(b, t, s, {{"main_net", "main_net"}, {"main_pct", "main_pct"}});
    std::vector<std::int32_t> keys;
    std::vector<double> v;
    for (std::size_t i = s.begin; i < s.end; ++i) {
      keys.push_back(day_at(dates, i));
      v.push_back(net.number(i));
    }
    // Sums the n rows that end at j. With n = 5, j = 4 adds rows 0 to 4 and j = 3 is missing,
    // because a partial sum would look like a full one. One missing flow makes the whole sum
    // missing.
    const auto sum_last = [&](std::size_t j, std::size_t n) {
      if (j + 1 < n) return kMissing;
      return fin(std::accumulate(v.begin() + static_cast<std::ptrdiff_t>(j + 1 - n),
                                 v.begin() + static_cast<std::ptrdiff_t>(j + 1), 0.0));
    };
    for (std::size_t k = 0; k < b.rows(); ++k) {
      const auto j = asof(keys, b.date[k]);
      if (j < 0) continue;
      const auto u = static_cast<std::size_t>(j);
      sum5[k] = sum_last(u, 5);
      sum20[k] = sum_last(u, 20);
      double pos = 0;
      // Unlike the sums, the count accepts a short history: at u = 2 it looks at rows 0 to 2. A
      // missing flow does not count as positive.
      for (std::size_t i = u + 1 >= 5 ? u + 1 - 5 : 0; i <= u; ++i) pos += v[i] > 0;
      pos5[k] = pos;
    }
  }
  // Runs over all stocks, including those without flow rows that left the loop above early. It
  // reads float_mv as join_metrics filled it; a sum of 30 against a float value of 1000 gives 3
  // percent, and a zero or missing float value gives missing.
  for (auto& r : rows) {
    auto& b = r.block;
    auto& out = b.col("main_net_5d_float_pct");
    const auto& fmv = b.col("float_mv");
    const auto& s5 = b.col("main_net_5d");
    for (std::size_t k = 0; k < b.rows(); ++k) out[k] = fin(s5[k] / fmv[k] * 100.0);
  }
}

// The change is taken between rows of the margin table, not between calendar days, so 30 earlier
// days are read to give the first date its five preceding rows.
void join_margin(Runtime& rt, std::vector<StockRows>& rows, const std::vector<std::string>& symbols, std::int32_t d0,
                 std::int32_t d1) {
  const Table t = rt.duck->df(
      "SELECT symbol, date, rz_balance FROM margin_daily WHERE symbol = ANY(?) AND date BETWEEN ? AND ? "
      "ORDER BY symbol, date",
      {db::Value(symbols), db::DateDays{d0 - 30}, db::DateDays{d1}});
  const auto groups = by_symbol(t);
  for (auto& r : rows) {
    const auto g = groups.find(r.symbol);
    const Span s = g == groups.end() ? Span{} : g->second;
    std::vector<double> chg(s.size(), kMissing);
    // The first five rows have no row to compare with and stay missing. A balance of 110 against
    // 100 five rows earlier gives 10.
    for (std::size_t i = 5; i < s.size(); ++i) {
      chg[i] = fin((t.col("rz_balance").number(s.begin + i) / t.col("rz_balance").number(s.begin + i - 5) - 1) * 100);
    }
    same_date(r.block, t, s, {}, {{"rz_balance_chg_5d_pct", &chg}});
  }
}

// Two reads: the list itself becomes a 0 or 1 flag, and the institutions' net amount is copied by
// equal date. DISTINCT folds several list rows of one stock and day into one.
void join_lhb(Runtime& rt, std::vector<StockRows>& rows, const std::vector<std::string>& symbols, std::int32_t d0,
              std::int32_t d1) {
  const Table listed = rt.duck->df(
      "SELECT DISTINCT symbol, date FROM lhb_daily WHERE symbol = ANY(?) AND date BETWEEN ? AND ? ORDER BY symbol, date",
      {db::Value(symbols), db::DateDays{d0}, db::DateDays{d1}});
  const Table inst = rt.duck->df(
      "SELECT symbol, date, inst_net FROM lhb_inst_daily WHERE symbol = ANY(?) AND date BETWEEN ? AND ? "
      "ORDER BY symbol, date",
      {db::Value(symbols), db::DateDays{d0}, db::DateDays{d1}});
  const auto on_list = by_symbol(listed);
  const auto inst_groups = by_symbol(inst);
  for (auto& r : rows) {
    auto& today = r.block.col("lhb_today");
    // A day without a list row is 0, not missing, so the flag can be tested on every row of the
    // block.
    std::fill(today.begin(), today.end(), 0.0);
    if (const auto g = on_list.find(r.symbol); g != on_list.end()) {
      for (std::size_t i = g->second.begin; i < g->second.end; ++i) {
        const auto d = day_at(listed.col("date"), i);
        const auto it = std::lower_bound(r.block.date.begin(), r.block.date.end(), d);
        // lower_bound may stop at a later date, or at the end, when the block has no row for d;
        // such list days are passed over.
        if (it != r.block.date.end() && *it == d) today[static_cast<std::size_t>(it - r.block.date.begin())] = 1.0;
      }
    }
    const auto g = inst_groups.find(r.symbol);
    same_date(r.block, inst, g == inst_groups.end() ? Span{} : g->second, {{"lhb_inst_net", "inst_net"}});
  }
}

// Takes, per feature row, the values of the latest entry whose key date is on
// or before the row's date. keys ascending; values[k][entry].
void asof_fill(FeatureBlock& b, const std::vector<std::int32_t>& keys,
               const std::vector<std::pair<const char*, std::vector<double>>>& values) {
  for (const auto& [key, v] : values) b.col(key);
  for (std::size_t k = 0; k < b.rows(); ++k) {
    const auto j = asof(keys, b.date[k]);
    // Rows before the first key have nothing known yet and are left alone.
    if (j < 0) continue;
    // The latest entry is used even where its value is missing; an older entry does not fill the
    // gap.
    for (const auto& [key, v] : values) b.col(key)[k] = fin(v[static_cast<std::size_t>(j)]);
  }
}

// Entry order for an as-of join on `on`: by that date, ties by the entry's
// own order (the later period wins).
std::vector<std::size_t> order_by(const std::vector<std::int32_t>& on) {
  std::vector<std::size_t> idx(on.size());
  std::iota(idx.begin(), idx.end(), 0);
  // Stability keeps equal dates in their original order, and asof picks the last of equal keys.
  // Dates 30, 10, 30 give the order 1, 0, 2, so on day 30 entry 2 is used.
  std::stable_sort(idx.begin(), idx.end(), [&](auto a, auto b) { return on[a] < on[b]; });
  return idx;
}

// Works in two orders. Figures that look back over periods are computed in period order; then the
// entries are sorted by announcement date, so a row sees a report from the day it was published
// and not from the period's end.
void join_periods(Runtime& rt, std::vector<StockRows>& rows, const std::vector<std::string>& symbols) {
  const Table t = rt.duck->df(
      "SELECT symbol, period, announce_date, revenue_yoy_pct, net_profit_yoy_pct, net_profit_qoq_pct, eps, roe_pct, "
      "gross_margin_pct, ocfps FROM fin_periods WHERE symbol = ANY(?) ORDER BY symbol, period",
      {db::Value(symbols)});
  const auto groups = by_symbol(t);
  const std::vector<const char*> copied = {"revenue_yoy_pct", "net_profit_yoy_pct", "net_profit_qoq_pct",
                                           "eps", "roe_pct", "gross_margin_pct"};
  for (auto& r : rows) {
    const auto g = groups.find(r.symbol);
    const Span s = g == groups.end() ? Span{} : g->second;
    // Per period in period order, then the announced ones by announcement.
    std::vector<double> pos_q(s.size()), roe_ann(s.size()), ocf(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      const std::size_t row = s.begin + i;
      double n = 0;
      // Counts growth above zero over the last four stored periods including this one, or over
      // fewer at the start of the history. A missing growth figure counts as not positive.
      for (std::size_t j = i + 1 >= 4 ? i + 1 - 4 : 0; j <= i; ++j) n += t.col("net_profit_yoy_pct").number(s.begin + j) > 0;
      pos_q[i] = n;
      int y = 0;
      unsigned m = 0, d = 0;
      civil_from_days(day_at(t.col("period"), row), y, m, d);
      // Scales a year-to-date figure to twelve months by the period's month: 6 percent at the end
      // of June becomes 6 * 12 / 6 = 12, and a December figure is unchanged.
      roe_ann[i] = t.col("roe_pct").number(row) * 12.0 / m;
      const double eps = t.col("eps").number(row);
      // With zero or negative earnings per share the ratio would have no useful sign, so it is
      // left missing.
      ocf[i] = eps > 0 ? t.col("ocfps").number(row) / eps : kMissing;
    }
    std::vector<std::int32_t> on;
    std::vector<std::size_t> announced;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // A period without an announcement date cannot be placed in time and is left out of the
      // as-of entries.
      if (t.col("announce_date").is_null(s.begin + i)) continue;
      announced.push_back(i);
      on.push_back(day_at(t.col("announce_date"), s.begin + i));
    }
    std::vector<std::int32_t> keys;
    std::vector<std::pair<const char*, std::vector<double>>> values;
    for (const char* c : copied) values.push_back({c, {}});
    // The three derived columns follow the copied ones, and the loop below addresses them as
    // copied.size(), + 1 and + 2. A change of order here has to be made there too.
    values.push_back({"np_yoy_pos_q", {}});
    values.push_back({"roe_ann_pct", {}});
    values.push_back({"ocf_to_eps", {}});
    for (const std::size_t k : order_by(on)) {
      // Two numberings meet here: k counts the announced entries and indexes on, while i is the
      // stock's period and indexes the figures.
      const std::size_t i = announced[k];
      keys.push_back(on[k]);
      for (std::size_t c = 0; c < copied.size(); ++c) values[c].second.push_back(t.col(copied[c]).number(s.begin + i));
      values[copied.size()].second.push_back(pos_q[i]);
      values[copied.size() + 1].second.push_back(roe_ann[i]);
      values[copied.size() + 2].second.push_back(ocf[i]);
    }
    asof_fill(r.block, keys, values);
  }
}

// Same scheme as join_periods: the run of decreases is counted in end-date order before the
// entries are sorted by the date they became known.
void join_holders(Runtime& rt, std::vector<StockRows>& rows, const std::vector<std::string>& symbols) {
  const Table t = rt.duck->df(
      "SELECT symbol, end_date, announce_date, holders_change_pct FROM holder_counts WHERE symbol = ANY(?) "
      "ORDER BY symbol, end_date",
      {db::Value(symbols)});
  const auto groups = by_symbol(t);
  for (auto& r : rows) {
    const auto g = groups.find(r.symbol);
    const Span s = g == groups.end() ? Span{} : g->second;
    std::vector<double> chg(s.size()), run(s.size());
    std::vector<std::int32_t> on(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      const std::size_t row = s.begin + i;
      chg[i] = t.col("holders_change_pct").number(row);
      // Length of the current run of falling counts: changes of -1, -2, 3, -4 give 1, 2, 0, 1. A
      // missing change ends the run like a rise does.
      run[i] = chg[i] < 0 ? (i > 0 ? run[i - 1] : 0.0) + 1.0 : 0.0;
      // A count without an announcement date is placed at its end date instead of being dropped,
      // so on has one entry per row and order_by's indexes can be used directly.
      on[i] = t.col("announce_date").is_null(row) ? day_at(t.col("end_date"), row) : day_at(t.col("announce_date"), row);
    }
    std::vector<std::int32_t> keys;
    std::vector<std::pair<const char*, std::vector<double>>> values = {{"holders_chg_pct", {}},
                                                                       {"holders_dec_periods", {}}};
    for (const std::size_t i : order_by(on)) {
      keys.push_back(on[i]);
      values[0].second.push_back(chg[i]);
      values[1].second.push_back(run[i]);
    }
    asof_fill(r.block, keys, values);
  }
}

}  // namespace

void join_cn(Runtime& rt, std::vector<StockRows>& rows, std::int32_t d0, std::int32_t d1) {
  const auto symbols = symbols_of(rows);
  // Has to run before join_flows, which divides by the float_mv filled here.
  join_metrics(rt, rows, symbols, d0, d1);
  join_flows(rt, rows, symbols, d0, d1);
  join_margin(rt, rows, symbols, d0, d1);
  join_lhb(rt, rows, symbols, d0, d1);
  join_periods(rt, rows, symbols);
  join_holders(rt, rows, symbols);
}

// The query has no lower date bound because the as-of lookup takes the latest metric row however
// old it is. The bar close of the metric's own date comes along as the reference price; the left
// join keeps metric rows that have no bar.
void join_us(Runtime& rt, std::vector<StockRows>& rows, std::int32_t d1) {
  const Table t = rt.duck->df(
      "SELECT m.symbol, m.date, m.total_mv, m.pe_ttm, b.close FROM daily_metrics m "
      "LEFT JOIN bars_daily b ON b.symbol = m.symbol AND b.date = m.date "
      "WHERE m.symbol = ANY(?) AND m.date <= ? ORDER BY m.symbol, m.date",
      {db::Value(symbols_of(rows)), db::DateDays{d1}});
  const auto groups = by_symbol(t);
  for (auto& r : rows) {
    auto& b = r.block;
    auto& mv = b.col("total_mv");
    auto& pe = b.col("pe_ttm");
    const auto g = groups.find(r.symbol);
    if (g == groups.end()) continue;
    std::vector<std::int32_t> keys;
    for (std::size_t i = g->second.begin; i < g->second.end; ++i) keys.push_back(day_at(t.col("date"), i));
    const auto& close = b.col("close");
    for (std::size_t k = 0; k < b.rows(); ++k) {
      const auto j = asof(keys, b.date[k]);
      if (j < 0) continue;
      const std::size_t row = g->second.begin + static_cast<std::size_t>(j);
      // A market value of 1000 stored at a close of 50 becomes 1100 on a day that closes at 55.
      // Without a usable reference close the stored value is taken unscaled.
      const double ref = t.col("close").number(row);
      const double value = t.col("total_mv").number(row);
      // Market values are refreshed about weekly: carry them to the day's price.
      mv[k] = fin(ref > 0 ? value * close[k] / ref : value);
      pe[k] = fin(t.col("pe_ttm").number(row));
    }
  }
}

// Looks up the one row of today in each block and writes into it; a stock without a bar that day
// gets no event values. All five columns are requested before the first early return.
void join_events(Runtime& rt, std::string_view market, std::vector<StockRows>& rows, std::int32_t today) {
  const auto symbols = symbols_of(rows);
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < rows.size(); ++i) at[rows[i].symbol] = i;
  // The row of `today` of a stock, if it has one.
  const auto row_of = [&](const std::string& symbol) -> std::optional<std::pair<FeatureBlock*, std::size_t>> {
    const auto it = at.find(symbol);
    if (it == at.end()) return std::nullopt;
    // The answer holds a pointer into rows, which stays valid because rows is not resized in this
    // function.
    auto& b = rows[it->second].block;
    const auto d = std::find(b.date.begin(), b.date.end(), today);
    if (d == b.date.end()) return std::nullopt;
    return std::pair{&b, static_cast<std::size_t>(d - b.date.begin())};
  };
  for (auto& r : rows) {
    for (const char* key : {"days_to_earnings", "days_to_unlock", "unlock_ratio_pct", "days_to_ex_div", "hot_rank_em"})
      r.block.col(key);
  }
  if (rt.duck->table_exists("events_calendar")) {
    const Table t = rt.duck->df(
        "SELECT symbol, type, date, payload FROM events_calendar WHERE date >= ? AND symbol = ANY(?) "
        "AND type IN ('earnings', 'unlock', 'dividend') ORDER BY symbol, type, date",
        {db::DateDays{today}, db::Value(symbols)});
    std::string last_key;
    for (std::size_t i = 0; i < t.rows(); ++i) {
      const std::string symbol(t.col("symbol").text(i).value_or(""));
      const std::string type(t.col("type").text(i).value_or(""));
      // Works because the query sorts by symbol, type and date: the first row of a pair is its
      // nearest event, and further ones carry the same key.
      if (symbol + "|" + type == last_key) continue;  // the earliest of each stock and type
      last_key = symbol + "|" + type;
      const auto row = row_of(symbol);
      if (!row) continue;
      auto& [b, k] = *row;
      // An event of today gives 0, one a week ahead gives 7. The query excludes past events, so
      // the number is not negative.
      const double days = day_at(t.col("date"), i) - today;
      if (type == "earnings") b->col("days_to_earnings")[k] = days;
      if (type == "dividend") b->col("days_to_ex_div")[k] = days;
      if (type == "unlock") {
        b->col("days_to_unlock")[k] = days;
        const auto payload = t.col("payload").text(i);
        // The days are already written at this point, so an unlock without a payload keeps them
        // and just lacks the ratio.
        if (!payload) continue;
        try {
          const Json j = parse_json(*payload);
          if (j.is_object() && j.contains("ratio_pct") && j["ratio_pct"].is_number())
            b->col("unlock_ratio_pct")[k] = fin(j["ratio_pct"].get<double>());
        } catch (const std::exception&) {
          // A payload that is not JSON carries no ratio.
        }
      }
    }
  }
  if (market != "cn" || !rt.duck->table_exists("hot_snapshots")) return;
  // Snapshots are stamped in UTC; "today" is the China date of the stamp.
  const std::int64_t start = std::chrono::duration_cast<std::chrono::microseconds>(
                                  tz::at_local(today, std::chrono::microseconds(0), tz::Zone::Shanghai).time_since_epoch())
                                  .count();
  const auto latest = rt.duck->scalar("SELECT max(ts) FROM hot_snapshots WHERE source = 'em' AND ts >= ? AND ts < ?",
                                      {db::InstantUs{start}, db::InstantUs{start + 86'400'000'000LL}});
  if (latest.is_null()) return;
  // Reads the ranks at exactly the latest stamp, so they all come from one snapshot. A stock
  // beyond rank 100 or absent from it stays missing.
  const Table t = rt.duck->df(
      "SELECT symbol, rank FROM hot_snapshots WHERE source = 'em' AND ts = ? AND symbol = ANY(?) AND rank <= 100",
      {latest, db::Value(symbols)});
  for (std::size_t i = 0; i < t.rows(); ++i) {
    if (const auto row = row_of(std::string(t.col("symbol").text(i).value_or("")))) {
      row->first->col("hot_rank_em")[row->second] = fin(t.col("rank").number(i));
    }
  }
}

}  // namespace qx::screener
