/*
 * Simulates an equally weighted portfolio for each preset from its stored daily selections and
 * turns the resulting curve into performance figures. simulate replays a whole list of days, while
 * advance_day adds one day to a saved state; both go through step, which trades at the open,
 * records new targets and values the holdings at the close. Days must be fed in ascending order
 * without gaps, because targets set on one day are filled on the next. The curve goes to
 * preset_equity and the state to the sync state, from which the next advance_day resumes.
 * summaries and detail read the stored curves and add the frozen strategies supplied through the
 * hooks in frozen_versions.
 */
#include "services/screener/preset_perf.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/table.h"
#include "core/db/duck.h"
#include "core/jobs/job.h"
#include "data/store/calendar.h"
#include "data/store/sync_state_repo.h"
#include "data/symbols.h"
#include "data/sync/cn_backfill.h"
#include "schemas/screener.h"
#include "services/backtest/costs.h"
#include "services/screener/screen_runs.h"
#include "services/screener/signals.h"

namespace qx::screener {

// The rebalancing interval and the number of holdings are written out in this text, so it has to
// change together with REBALANCE_EVERY and TOP_N.
const char* const METHOD_NOTE =
    "净值按以下规则模拟：每 5 个交易日用收盘后的选股结果调仓，等权持有前 20 只，下一交易日开盘价成交；开盘涨停买不进，"
    "跌停或停牌卖不出；扣除佣金、印花税、过户费和滑点。这是用今天的规则回看过去：股票范围不含已退市的股票，指数成分用的是当前"
    "名单，因此结果会偏乐观。只能作参考，不代表未来表现。";
const char* const FROZEN_NOTE =
    "定版策略的模拟盘：从定版那天起，每天按策略规则模拟成交（规则见回测设置），不是回测，也没有真实下单。";

// One symbol's bars as parallel vectors: index i means the same day in each of them. Dates must
// ascend, as at and last_close search them by bisection.
struct Prices::Series {
  std::vector<std::int32_t> date;
  // open and close drive fills and valuation; the raw pair serves the price limit check alone,
  // since limits are set on unadjusted prices.
  std::vector<double> open, close, raw_open, raw_close;
  // Empty when the symbol has no securities row or no limit is known; tradable then lets any day
  // with an earlier bar pass.
  std::optional<double> limit;
  // Matches the exact date. A day without a bar gives null rather than a neighbouring day, which
  // is how a suspension shows up.
  std::optional<std::size_t> at(std::int32_t d) const {
    const auto it = std::lower_bound(date.begin(), date.end(), d);
    if (it == date.end() || *it != d) return std::nullopt;
    return static_cast<std::size_t>(it - date.begin());
  }
};

namespace {

db::DuckDB& perf_db(Runtime& rt) {
  if (!rt.duck) throw internal_error();
  return *rt.duck;
}

std::optional<double> usable(double v) {
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

double trade_cost(backtest::Side side, double amount, std::int32_t d) {
  return backtest::cn_trade_cost(side, amount, d, COMMISSION_BPS, 0, SLIPPAGE_BPS);
}

// One simulated day's trading.
class Day {
 public:
  Day(SimState& s, std::int32_t d, const Prices& p) : s_(s), d_(d), p_(p) {}
  // Sum of sold and bought amounts; step divides it by the value before trading to get the
  // turnover.
  double traded = 0;

  // The pointer goes stale once a sell erases an entry or a buy appends one, so look it up again
  // after each trade.
  double* shares(const std::string& sym) {
    for (auto& [k, v] : s_.holdings)
      if (k == sym) return &v;
    return nullptr;
  }
  // Values a holding that may have no open today: a missing or zero open falls back to the last
  // close before d, and to 0 if there is none. Today's close is kept out because it isn't known at
  // the open.
  double price_open(const std::string& sym) const {
    if (auto o = p_.open(sym, d_); o && *o != 0) return *o;
    return p_.last_close(sym, d_ - 1).value_or(0);
  }
  // Unlike price_open, the fallback may include d itself, though a suspended stock still ends up
  // with its last earlier close.
  double price_close(const std::string& sym) const {
    if (auto c = p_.close(sym, d_); c && *c != 0) return *c;
    return p_.last_close(sym, d_).value_or(0);
  }
  double value(bool at_open) const {
    double v = s_.cash;
    for (const auto& [sym, n] : s_.holdings) v += n * (at_open ? price_open(sym) : price_close(sym));
    return v;
  }
  // v is the value to sell at today's open; an empty v sells the whole position. Without an open
  // price or a holding nothing happens, so callers that need the sale must check the position
  // afterwards.
  void sell(const std::string& sym, std::optional<double> v) {
    const auto price = p_.open(sym, d_);
    double* n = shares(sym);
    if (!price || *price <= 0 || n == nullptr) return;
    // With 100 shares at 10, a v of 300 sells 30 shares and a v of 5000 is capped at all 100.
    const double qty = v ? std::min(*n, *v / *price) : *n;
    const double amount = qty * *price;
    s_.cash += amount - trade_cost(backtest::Side::exit, amount, d_);
    traded += amount;
    *n -= qty;
    // A remainder this small is rounding noise. Erasing it keeps it out of the holdings count and
    // the exit retries; n must not be used afterwards.
    if (*n <= 1e-12) std::erase_if(s_.holdings, [&](const auto& h) { return h.first == sym; });
  }
  // v is the cash to spend with costs included. If v is 1000 and the cost 2, cash drops by 1000,
  // shares worth 998 are added and traded grows by 998.
  void buy(const std::string& sym, double v) {
    const auto price = p_.open(sym, d_);
    if (!price || *price <= 0 || v <= 0) return;
    // Capping at the cash left keeps cash from going negative when unsellable positions still tie
    // up money.
    v = std::min(v, s_.cash);
    const double net = v - trade_cost(backtest::Side::entry, v, d_);
    if (net <= 0) return;
    s_.cash -= v;
    if (double* n = shares(sym)) *n += net / *price;
    else s_.holdings.emplace_back(sym, net / *price);
    traded += net;
  }

 private:
  SimState& s_;
  std::int32_t d_;
  const Prices& p_;
};

std::optional<double> bench_close(Runtime& rt, std::int32_t d) {
  return perf_db(rt).scalar("SELECT close FROM bars_daily WHERE symbol = ? AND date = ?",
                            {std::string(BENCH), db::DateDays{d}}).opt_double();
}

// Days without a stored close are missing from the map, and simulate passes them to step as null.
std::map<std::int32_t, double> bench_closes(Runtime& rt, std::int32_t start, std::int32_t end) {
  std::map<std::int32_t, double> out;
  for (const auto& r : perf_db(rt).rows("SELECT date, close FROM bars_daily WHERE symbol = ? AND date BETWEEN ? AND ? "
                                        "AND close IS NOT NULL",
                                        {std::string(BENCH), db::DateDays{start}, db::DateDays{end}}))
    out[static_cast<std::int32_t>(r[0].as_int())] = r[1].as_double();
  return out;
}

// The JSON state is stored as the task's cursor, which advance_day loads again. The time of this
// success is also what summaries shows as the update time.
void save_state(Runtime& rt, std::string_view id, const SimState& s) {
  if (rt.sync_state) rt.sync_state->mark_success(PERF_TASK, id, s.dump());
}

Table equity_frame(std::string_view id, const std::vector<EquityRow>& rows) {
  Table t({Column("screen_id", ColType::Text), Column("date", ColType::Date), Column("equity", ColType::F64),
           Column("bench", ColType::F64), Column("n_holdings", ColType::I64), Column("turnover_ratio", ColType::F64)});
  // The indices below follow the column order declared above; change both together.
  auto& c = t.columns();
  for (const auto& r : rows) {
    c[0].push_text(std::string(id));
    c[1].push_int(r.date);
    c[2].push(r.equity);
    if (r.bench) c[3].push(*r.bench);
    else c[3].push_null();
    c[4].push_int(r.n_holdings);
    c[5].push(r.turnover_ratio);
  }
  return t;
}

// Ascending dates matter to the callers: metrics and the selection positions both count rows from
// either end.
std::vector<EquityRow> preset_rows(Runtime& rt, std::string_view id) {
  std::vector<EquityRow> out;
  for (const auto& r : perf_db(rt).rows("SELECT date, equity, bench, n_holdings, turnover_ratio FROM preset_equity "
                                        "WHERE screen_id = ? ORDER BY date",
                                        {std::string(id)}))
    out.push_back({static_cast<std::int32_t>(r[0].as_int()), r[1].opt_double().value_or(0), r[2].opt_double(),
                   r[3].opt_int().value_or(0), r[4].opt_double().value_or(0)});
  return out;
}

std::vector<EquityRow> since(const std::vector<EquityRow>& rows, std::int32_t first) {
  std::vector<EquityRow> out;
  for (const auto& r : rows)
    if (r.date >= first) out.push_back(r);
  return out;
}

// Returns the whole list for the date, or an empty one when nothing was selected.
std::vector<std::string> first_picks(const std::map<std::int32_t, std::vector<std::string>>& picks, std::int32_t d) {
  const auto it = picks.find(d);
  return it == picks.end() ? std::vector<std::string>{} : it->second;
}

// A version id is a 64-bit row id: more than 18 digits can name no version
// (and would not convert), so such an id is simply not a frozen one.
bool is_frozen_id(std::string_view id) {
  // 19 characters are the "v" and 18 digits; the largest such number is below 2^63, so the stoll
  // in detail can't overflow.
  return id.size() > 1 && id.size() <= 19 && id[0] == 'v' &&
         std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

schemas::PerfSummary summary_of(std::string id, std::string kind, std::string name, const std::vector<EquityRow>& rows) {
  schemas::PerfSummary s;
  s.id = std::move(id);
  s.kind = std::move(kind);
  s.name = std::move(name);
  if (!rows.empty()) {
    // The figures are read by position, so this depends on the order in which metrics emits them.
    // All of them, drawdown and Sharpe ratio included, cover the last 365 calendar days of the
    // curve.
    const auto m = metrics(since(rows, rows.back().date - 365));
    s.ret_1m_pct = m[0].second;
    s.ret_3m_pct = m[1].second;
    s.ret_ytd_pct = m[2].second;
    s.max_dd_pct = m[3].second;
    s.sharpe = m[4].second;
  }
  return s;
}

std::vector<schemas::RecentPick> recent_of(const std::vector<PickGroup>& groups) {
  std::vector<schemas::RecentPick> out;
  for (const auto& g : groups) out.push_back({IsoDate{g.date}, g.symbols, g.ret_5d_pct, g.ret_20d_pct});
  return out;
}

// A preset's recent selections over its whole curve, newest first.
std::vector<PickGroup> recent_selections(Runtime& rt, std::string_view id, const std::vector<EquityRow>& rows) {
  std::vector<std::size_t> sel;
  // Steps through the same positions on which step sets new targets, counted from the first day of
  // the curve. Rows cut to a later start would pick the wrong days.
  for (std::size_t i = 0; i < rows.size(); i += REBALANCE_EVERY) sel.push_back(i);
  if (sel.size() > 10) sel.erase(sel.begin(), sel.end() - 10);
  if (sel.empty()) return {};
  const auto picks = picks_of(rt, id, rows[sel.front()].date, rows[sel.back()].date);
  std::set<std::string> all;
  for (const auto& [_, list] : picks) all.insert(list.begin(), list.end());
  const Prices prices(rt, {all.begin(), all.end()}, rows[sel.front()].date, rows.back().date + 40);
  std::vector<PickGroup> out;
  for (auto it = sel.rbegin(); it != sel.rend(); ++it) {
    const std::size_t i = *it;
    PickGroup g{rows[i].date, first_picks(picks, rows[i].date), std::nullopt, std::nullopt};
    // Entry is the open one row after the selection and exit the close h rows after it. For a
    // selection at row 10 and h = 5 that is the open of row 11 to the close of row 15, five
    // trading days.
    for (const std::size_t h : {std::size_t{5}, std::size_t{20}}) {
      // A selection too recent for the horizon keeps a null return.
      if (i + h >= rows.size() || i + 1 >= rows.size()) continue;
      const std::int32_t entry = rows[i + 1].date, exit = rows[i + h].date;
      double sum = 0;
      int n = 0;
      for (const auto& s : g.symbols) {
        const auto o = prices.open(s, entry);
        const auto c = prices.close(s, exit);
        // Stocks that couldn't be bought at the entry open, or lack a price on either day, are
        // left out of the mean instead of counting as zero.
        if (!prices.can_buy(s, entry) || !o || !c || *o == 0) continue;
        sum += *c / *o - 1;
        ++n;
      }
      // The plain mean without trading costs: +3% and -1% give 1.
      if (n > 0) (h == 5 ? g.ret_5d_pct : g.ret_20d_pct) = sum / n * 100;
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

// ---- state ----

std::string SimState::dump() const {
  // Each key is written, with null for an absent value, because load refuses a state that lacks
  // one.
  Json j = Json::object();
  j["last_date"] = last_date ? Json(iso_date(*last_date)) : Json();
  j["k"] = k;
  j["cash"] = cash;
  Json h = Json::object();
  for (const auto& [s, n] : holdings) h[s] = n;
  j["holdings"] = std::move(h);
  j["pending_targets"] = pending_targets ? Json(*pending_targets) : Json();
  j["pending_exits"] = pending_exits;
  j["bench0"] = bench0 ? Json(*bench0) : Json();
  return dump_json(j);
}

// Anything it can't read fully gives null, which advance_day answers with a full replay. No
// half-read state gets into the simulation.
std::optional<SimState> SimState::load(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const Json j = parse_json(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  static const std::set<std::string> keys = {"last_date", "k", "cash", "holdings", "pending_targets", "pending_exits",
                                             "bench0"};
  // Unknown keys are refused as well as missing ones, so a state saved with a different set of
  // fields is rebuilt rather than misread. Adding a field to SimState therefore forces one replay
  // per preset.
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!keys.contains(it.key())) return std::nullopt;
  for (const auto& k : keys)
    if (!j.contains(k)) return std::nullopt;
  SimState s;
  // The get calls throw on a wrong JSON type; the catch turns that into null too.
  try {
    if (!j["last_date"].is_null()) {
      const auto d = parse_iso_date(j["last_date"].get<std::string>());
      if (!d) return std::nullopt;
      s.last_date = *d;
    }
    s.k = j["k"].get<std::int64_t>();
    s.cash = j["cash"].get<double>();
    for (auto it = j["holdings"].begin(); it != j["holdings"].end(); ++it)
      s.holdings.emplace_back(it.key(), it.value().get<double>());
    if (!j["pending_targets"].is_null()) s.pending_targets = j["pending_targets"].get<std::vector<std::string>>();
    s.pending_exits = j["pending_exits"].get<std::vector<std::string>>();
    if (!j["bench0"].is_null()) s.bench0 = j["bench0"].get<double>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return s;
}

// ---- prices ----

Prices::Prices(Runtime& rt, const std::vector<std::string>& symbols, std::int32_t start, std::int32_t end) {
  // Loads everything up front; the lookups afterwards work from memory. With no symbols all of
  // them return null.
  if (symbols.empty()) return;
  // The lead-in gives the first day a previous bar, which tradable needs for the limit and
  // last_close for valuation.
  const std::int32_t from = start - 15;
  auto frames = load_hfq(rt, symbols, from, end, HfqColumns::open_close);
  // A symbol without a bar in the 15 days before start is loaded from its
  // last stored bar before them, so it keeps a last close.
  std::vector<db::Value> missing;
  for (const auto& s : symbols) {
    const auto it = frames.find(s);
    if (it == frames.end() || it->second.date.front() >= start) missing.emplace_back(s);
  }
  if (!missing.empty()) {
    // Looks up the last bar before the window; symbols that have none, such as new listings, get
    // no row and keep the frame they have.
    for (const auto& r : perf_db(rt).rows("SELECT symbol, max(date) FROM bars_daily WHERE symbol IN "
                                          "(SELECT unnest(?::VARCHAR[])) AND date < ? GROUP BY symbol",
                                          {db::Value(std::move(missing)), db::DateDays{from}})) {
      const std::string s = r[0].as_text();
      // Reloaded from that old bar through to the end and swapped in whole, so the series stays
      // one ascending run.
      auto more = load_hfq(rt, {s}, static_cast<std::int32_t>(r[1].as_int()), end, HfqColumns::open_close);
      if (auto m = more.find(s); m != more.end()) frames[s] = std::move(m->second);
    }
  }
  std::map<std::string, std::pair<std::optional<std::string>, bool>> info;
  std::vector<db::Value> list(symbols.begin(), symbols.end());
  for (const auto& r : perf_db(rt).rows("SELECT symbol, board, is_st FROM securities WHERE symbol IN "
                                        "(SELECT unnest(?::VARCHAR[]))",
                                        {db::Value(std::move(list))}))
    info[r[0].as_text()] = {r[1].opt_text(), !r[2].is_null() && r[2].as_int() != 0};
  for (auto& [s, f] : frames) {
    auto series = std::make_shared<Series>();
    series->date = std::move(f.date);
    series->open = std::move(f.open);
    series->close = std::move(f.close);
    series->raw_open = std::move(f.raw_open);
    series->raw_close = std::move(f.raw_close);
    // One limit per symbol, from the board and ST flag stored in securities now, applies to every
    // day of the series.
    if (const auto i = info.find(s); i != info.end())
      series->limit = data::limit_pct(i->second.first ? std::optional<std::string_view>(*i->second.first) : std::nullopt,
                                      i->second.second);
    series_[s] = std::move(series);
  }
}

const Prices::Series* Prices::find(const std::string& s) const {
  const auto it = series_.find(s);
  return it == series_.end() ? nullptr : it->second.get();
}

// Null when the symbol wasn't loaded, has no bar on d or has a price that isn't finite; the three
// cases look the same to the caller.
std::optional<double> Prices::open(const std::string& s, std::int32_t d) const {
  const Series* x = find(s);
  if (x == nullptr) return std::nullopt;
  const auto i = x->at(d);
  return i ? usable(x->open[*i]) : std::nullopt;
}

std::optional<double> Prices::close(const std::string& s, std::int32_t d) const {
  const Series* x = find(s);
  if (x == nullptr) return std::nullopt;
  const auto i = x->at(d);
  return i ? usable(x->close[*i]) : std::nullopt;
}

std::optional<double> Prices::last_close(const std::string& s, std::int32_t d) const {
  const Series* x = find(s);
  if (x == nullptr) return std::nullopt;
  // upper_bound finds the first bar after d, so the walk back starts with d itself if it has a
  // bar. Closes that aren't finite are skipped until a usable one turns up.
  auto it = std::upper_bound(x->date.begin(), x->date.end(), d);
  while (it != x->date.begin()) {
    --it;
    const auto v = usable(x->close[static_cast<std::size_t>(it - x->date.begin())]);
    if (v) return v;
  }
  return std::nullopt;
}

namespace {
// Whether the day's unadjusted open clears the limit on the given side.
bool tradable(const Prices::Series* x, std::int32_t d, bool buying) {
  if (x == nullptr) return false;
  const auto i = x->at(d);
  // No bar on the day means a suspension, so nothing trades. The first bar of a series is refused
  // as well, because there is no previous close to derive a limit from.
  if (!i || *i == 0) return false;
  if (!x->limit) return true;
  // The previous bar's close is the base. After a raw close of 10.00 with a 10% limit the upper
  // limit is 11.00: an open at 11.00 can't be bought, one at 10.99 can. Comparing whole cents
  // avoids floating-point noise right at the limit.
  const auto limit = data::limit_price_cents(x->raw_close[*i - 1], *x->limit, buying);
  const auto open = data::price_cents(x->raw_open[*i]);
  // If either price can't be worked out, the limit is treated as not reached.
  if (!limit || !open) return true;
  // Each side is checked against its own limit: an open at the upper limit blocks buying but not
  // selling, and the reverse at the lower one.
  return buying ? *open < *limit : *open > *limit;
}
}  // namespace

bool Prices::can_buy(const std::string& s, std::int32_t d) const { return tradable(find(s), d, true); }
bool Prices::can_sell(const std::string& s, std::int32_t d) const { return tradable(find(s), d, false); }

// ---- simulation ----

EquityRow step(SimState& s, std::int32_t d, const std::vector<std::string>& picks, const Prices& prices,
               std::optional<double> bench) {
  // The order below is the trading rule: yesterday's targets are filled at today's open, today's
  // picks become targets for tomorrow, and the close values the result. Setting targets before
  // trading would let a day trade on picks known only after its close.
  Day day(s, d, prices);
  // Becomes 0 on the first day, which makes that day a rebalancing day.
  s.k += 1;
  // The portfolio's value at the open before any trade. It sizes the target weights and is the
  // base of the turnover ratio.
  const double pre = s.k > 0 ? day.value(true) : s.cash;
  if (s.pending_targets) {
    // Taken out and cleared so that targets are tried on one day only. A target that couldn't be
    // bought stays in cash until the next rebalancing.
    const std::vector<std::string> targets = std::move(*s.pending_targets);
    s.pending_targets.reset();
    // Split over the actual number of targets: a value of 1.0 gives 0.05 each for 20 targets and
    // 0.125 each for 8. An empty list sells everything that can be sold.
    const double w = targets.empty() ? 0 : pre / static_cast<double>(targets.size());
    auto is_target = [&](const std::string& sym) { return std::find(targets.begin(), targets.end(), sym) != targets.end(); };
    // Rebuilt from the current holdings, so an old exit that is a target again is no longer sold.
    s.pending_exits.clear();
    // A copy, because sell erases entries from the list being walked.
    const auto held = s.holdings;
    for (const auto& [sym, _] : held) {
      if (is_target(sym)) continue;
      if (prices.can_sell(sym, d)) day.sell(sym, std::nullopt);
      else s.pending_exits.push_back(sym);
    }
    // Oversized targets are trimmed before the buys, which need the cash this frees.
    for (const auto& sym : targets) {
      const double* n = day.shares(sym);
      if (n == nullptr || !prices.can_sell(sym, d)) continue;
      const double cur = *n * day.price_open(sym);
      // The margin of 0.01% stops tiny trades over rounding. With a weight of 0.05 nothing happens
      // between 0.049995 and 0.050005.
      if (cur > w * 1.0001) day.sell(sym, cur - w);
    }
    // Runs in the order of the picks, best first, so when cash runs short it is the lowest-ranked
    // targets that get less.
    for (const auto& sym : targets) {
      if (!prices.can_buy(sym, d)) continue;
      const double* n = day.shares(sym);
      const double cur = n != nullptr ? *n * day.price_open(sym) : 0;
      if (cur < w * 0.9999) day.buy(sym, w - cur);
    }
  } else if (!s.pending_exits.empty()) {
    std::vector<std::string> keep;
    // Stuck positions are retried each day until sold. The holding is checked again after the
    // sale, since sell does nothing without a usable open; what is still held stays on the list.
    for (const auto& sym : s.pending_exits) {
      if (day.shares(sym) != nullptr && prices.can_sell(sym, d)) day.sell(sym, std::nullopt);
      if (day.shares(sym) != nullptr) keep.push_back(sym);
    }
    s.pending_exits = std::move(keep);
  }
  // With an interval of 5 this hits counts 0, 5, 10 and so on. An empty selection still sets an
  // empty target list, so the next day moves to cash.
  if (s.k % REBALANCE_EVERY == 0)
    s.pending_targets = std::vector<std::string>(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(std::min(picks.size(), TOP_N)));
  // The first nonzero close seen becomes the base for good, so the benchmark ratio starts at 1 on
  // that day.
  if (!s.bench0 && bench && *bench != 0) s.bench0 = bench;
  EquityRow row;
  row.date = d;
  row.equity = day.value(false);
  if (bench && s.bench0) row.bench = *bench / *s.bench0;
  row.n_holdings = static_cast<std::int64_t>(s.holdings.size());
  // Sales and purchases both count, so replacing the entire portfolio gives about 2.
  row.turnover_ratio = pre > 0 ? day.traded / pre : 0;
  // advance_day compares this with the previous trading day to decide whether it can continue from
  // the state.
  s.last_date = d;
  return row;
}

std::map<std::int32_t, std::vector<std::string>> picks_of(Runtime& rt, std::string_view id, std::int32_t start,
                                                          std::int32_t end) {
  std::map<std::int32_t, std::vector<std::string>> out;
  // Equal or missing scores are ordered by total_mv and then by symbol, so a replay picks the same
  // stocks each time. The left join keeps selections that have no feature row.
  for (const auto& r : perf_db(rt).rows(
           "SELECT r.run_date, r.symbol FROM screen_results r LEFT JOIN features_daily f ON f.symbol = r.symbol AND "
           "f.date = r.run_date AND f.market = 'cn' WHERE r.screen_id = ? AND r.run_date BETWEEN ? AND ? "
           "ORDER BY r.run_date, r.score DESC NULLS LAST, f.total_mv DESC NULLS LAST, r.symbol",
           {std::string(id), db::DateDays{start}, db::DateDays{end}})) {
    auto& list = out[static_cast<std::int32_t>(r[0].as_int())];
    // Rows arrive best first within a date, so the first TOP_N are the ones to keep.
    if (list.size() < TOP_N) list.push_back(r[1].as_text());
  }
  return out;
}

std::vector<EquityRow> simulate(Runtime& rt, std::string_view id, const std::vector<std::int32_t>& days) {
  if (days.empty()) return {};
  const auto picks = picks_of(rt, id, days.front(), days.back());
  // Only a rebalancing day's picks become targets (the state's day count
  // starts at 0 on the first day), so only they and what they leave held
  // need prices.
  std::set<std::string> all;
  for (std::size_t i = 0; i < days.size(); i += REBALANCE_EVERY) {
    const auto it = picks.find(days[i]);
    if (it != picks.end()) all.insert(it->second.begin(), it->second.end());
  }
  const Prices prices(rt, {all.begin(), all.end()}, days.front(), days.back());
  const auto bench = bench_closes(rt, days.front(), days.back());
  SimState s;
  std::vector<EquityRow> rows;
  for (const auto d : days) {
    const auto b = bench.find(d);
    rows.push_back(step(s, d, first_picks(picks, d), prices, b != bench.end() ? std::optional(b->second) : std::nullopt));
  }
  // Replaces all rows of this preset, so dates from an earlier replay that aren't in days don't
  // linger on the curve.
  perf_db(rt).upsert_df("preset_equity", equity_frame(id, rows), {},
                        db::ReplaceWhere{"screen_id = ?", {std::string(id)}});
  // Saved after the curve is stored; if that write throws, the state doesn't run ahead of the
  // rows.
  save_state(rt, id, s);
  return rows;
}

// These dates are the simulation's calendar: a day without stored features for the market is not
// simulated.
std::vector<std::int32_t> feature_days(Runtime& rt) {
  std::vector<std::int32_t> out;
  for (const auto& r : perf_db(rt).rows("SELECT DISTINCT date FROM features_daily WHERE market = 'cn' ORDER BY date"))
    out.push_back(static_cast<std::int32_t>(r[0].as_int()));
  return out;
}

std::map<std::string, std::int64_t> advance_day(Runtime& rt, std::int32_t d) {
  std::map<std::string, std::int64_t> out;
  // A single step is valid only from a state that ends on this day.
  const std::int32_t p = prev_trading_day("cn", d);
  for (const auto& preset : presets()) {
    std::optional<SimState> s;
    if (rt.sync_state)
      if (const auto st = rt.sync_state->get(PERF_TASK, preset.id); st && st->cursor) s = SimState::load(*st->cursor);
    if (!s || s->last_date != p) {
      // The day was already simulated, so a rerun leaves the curve alone and reports 0 new rows.
      // Stepping again would trade twice and shift the rebalancing count.
      if (s && s->last_date == d) {
        out[preset.id] = 0;
        continue;
      }
      // The state is missing, unreadable or has a gap, so the curve is rebuilt from the first
      // feature day. Days after d are dropped so that it ends at d.
      auto days = feature_days(rt);
      std::erase_if(days, [&](std::int32_t x) { return x > d; });
      out[preset.id] = static_cast<std::int64_t>(simulate(rt, preset.id, days).size());
      continue;
    }
    const auto picks = first_picks(picks_of(rt, preset.id, d, d), d);
    // Collects all symbols this step may trade or value: the holdings, waiting targets, blocked
    // exits and the new picks. One left out would have no price and be valued at 0.
    std::set<std::string> touch(picks.begin(), picks.end());
    for (const auto& [sym, _] : s->holdings) touch.insert(sym);
    if (s->pending_targets) touch.insert(s->pending_targets->begin(), s->pending_targets->end());
    touch.insert(s->pending_exits.begin(), s->pending_exits.end());
    const Prices prices(rt, {touch.begin(), touch.end()}, p, d);
    const EquityRow row = step(*s, d, picks, prices, bench_close(rt, d));
    // No replace condition here: the one row is added and the earlier curve stays.
    perf_db(rt).upsert_df("preset_equity", equity_frame(preset.id, {row}));
    save_state(rt, preset.id, *s);
    out[preset.id] = 1;
  }
  return out;
}

std::map<std::string, std::int64_t> perf_backfill(Runtime& rt,
                                                  const std::function<void(double, double, const std::string&)>& progress,
                                                  const std::function<bool()>& cancelled) {
  const auto days = feature_days(rt);
  // One unit more than the days, which stands for the simulations after the loop.
  const double total = static_cast<double>(days.size() + 1);
  for (std::size_t i = 0; i < days.size(); ++i) {
    // Checked between days, so a cancelled run keeps the results already stored. The simulations
    // at the end are not interrupted.
    if (cancelled && cancelled()) throw jobs::JobCancelled();
    if (progress && i % REBALANCE_EVERY == 0) progress(static_cast<double>(i), total, "预设选股 " + iso_date(days[i]));
    store_preset_results(rt, days[i]);
  }
  std::map<std::string, std::int64_t> out;
  // Runs after the loop because simulate reads the stored selections of all days.
  for (const auto& preset : presets()) out[preset.id] = static_cast<std::int64_t>(simulate(rt, preset.id, days).size());
  if (progress) progress(total, total, "完成");
  return out;
}

// ---- figures and answers ----

std::vector<std::pair<std::string, std::optional<double>>> metrics(const std::vector<EquityRow>& rows) {
  // summary_of reads the first five entries by position, so new figures belong at the end.
  std::vector<std::pair<std::string, std::optional<double>>> out;
  const std::size_t n = rows.size();
  // A figure that can't be computed keeps its name with a null value, so the list has the same
  // entries whatever the length of the curve.
  auto put = [&](const char* name, double v, bool ok) { out.emplace_back(name, ok ? usable(v) : std::nullopt); };
  const double last = n > 0 ? rows.back().equity : 0;
  // Compares with the row 21 trading days back, which takes at least 22 rows; with exactly 22 that
  // is the first one.
  put("ret_1m_pct", n > 21 ? (last / rows[n - 1 - 21].equity - 1) * 100 : 0, n > 21);
  put("ret_3m_pct", n > 63 ? (last / rows[n - 1 - 63].equity - 1) * 100 : 0, n > 63);
  {
    std::optional<double> prior;
    if (n > 0) {
      auto year_of = [](std::int32_t d) {
        int y = 0;
        unsigned m = 0, dd = 0;
        civil_from_days(d, y, m, dd);
        return y;
      };
      const int year = year_of(rows.back().date);
      // Ends up with the last row of an earlier year, so the year's return starts from the
      // previous year's closing value. A curve that lies within one year has no such row and gives
      // null.
      for (const auto& r : rows)
        if (year_of(r.date) < year) prior = r.equity;
    }
    put("ret_ytd_pct", prior ? (last / *prior - 1) * 100 : 0, prior.has_value());
  }
  double peak = -std::numeric_limits<double>::infinity(), dd = 0;
  for (const auto& r : rows) {
    // The peak is raised before the comparison, so the drawdown is never positive: a peak of 1.2
    // followed by 0.9 gives -25.
    peak = std::max(peak, r.equity);
    dd = std::min(dd, (r.equity / peak - 1) * 100);
  }
  put("max_dd_pct", dd, n > 0);
  std::vector<double> rets;
  for (std::size_t i = 1; i < n; ++i) rets.push_back(rows[i].equity / rows[i - 1].equity - 1);
  double mean = 0, sd = 0;
  for (double r : rets) mean += r;
  if (!rets.empty()) mean /= static_cast<double>(rets.size());
  for (double r : rets) sd += (r - mean) * (r - mean);
  // The sample deviation, dividing by one less than the number of returns.
  if (rets.size() > 1) sd = std::sqrt(sd / static_cast<double>(rets.size() - 1));
  // Annualised with 250 trading days and no risk-free rate. It needs 60 rows and some variation,
  // because a flat curve would divide by zero.
  put("sharpe", sd > 0 ? mean / sd * std::sqrt(250.0) : 0, n >= 60 && sd > 0);
  // Length in years, counted in day-to-day steps: 501 rows are 2 years, and growth to 1.21 times
  // the start gives 10% a year. The minimum of one step keeps 1 / y finite.
  const double y = static_cast<double>(std::max<std::size_t>(n > 0 ? n - 1 : 0, 1)) / 250;
  put("ann_ret_pct", n > 1 ? (std::pow(last / rows.front().equity, 1 / y) - 1) * 100 : 0, n > 1);
  std::size_t wins = 0;
  for (double r : rets) wins += r > 0 ? 1 : 0;
  put("win_days_ratio", rets.empty() ? 0 : static_cast<double>(wins) / static_cast<double>(rets.size()), !rets.empty());
  double tsum = 0;
  std::size_t tn = 0;
  // Days without trades are left out, so this is the average per trading day of the portfolio, not
  // per calendar row.
  for (const auto& r : rows)
    if (r.turnover_ratio > 0) {
      tsum += r.turnover_ratio;
      ++tn;
    }
  put("avg_turnover_ratio", tn > 0 ? tsum / static_cast<double>(tn) : 0, tn > 0);
  std::vector<double> bench;
  for (const auto& r : rows)
    if (r.bench) bench.push_back(*r.bench);
  // Uses the first and last benchmark values present, which needn't fall on the curve's own end
  // dates. With fewer than two the benchmark counts as flat.
  const double b = bench.size() >= 2 ? bench.back() / bench.front() : 1;
  // A difference in percentage points: 1.30 against a benchmark of 1.10 gives 20.
  put("excess_ret_pct", n > 1 ? (last / rows.front().equity - b) * 100 : 0, n > 1);
  return out;
}

std::vector<schemas::PerfSummary> summaries(Runtime& rt) {
  std::vector<schemas::PerfSummary> out;
  for (const auto& p : presets()) {
    const auto rows = preset_rows(rt, p.id);
    auto s = summary_of(p.id, "preset", p.name, rows);
    // Counts the selection of the curve's last day, at most TOP_N, which may lie before the
    // current date.
    if (!rows.empty()) s.picks_today = static_cast<std::int64_t>(first_picks(picks_of(rt, p.id, rows.back().date, rows.back().date), rows.back().date).size());
    if (rt.sync_state)
      if (const auto at = rt.sync_state->last_success(PERF_TASK, p.id)) s.updated_at = ZonedTime::utc(*at);
    out.push_back(std::move(s));
  }
  // The hook may be unset, in which case the answer holds presets alone.
  if (const auto& list = frozen_versions().list) {
    for (const auto& f : list(rt)) {
      auto s = summary_of(f.id, "frozen_strategy", f.name, f.rows);
      s.picks_today = f.picks_today;
      if (f.updated_at) s.updated_at = ZonedTime::utc(*f.updated_at);
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::optional<std::string> status_note(Runtime& rt) {
  // Once the backfill has succeeded there is nothing to explain. The checks below follow the order
  // of the work, bars, then features, then curves, and report the first stage still open.
  if (rt.sync_state && rt.sync_state->has_success("perf_backfill")) return std::nullopt;
  const Json p = sync::cn_backfill::progress(rt);
  const double done = p.value("done", 0.0), total = p.value("total", 0.0);
  // The last 2% may stay unfilled without holding up the message: of 5000 stocks, 4900 count as
  // complete.
  if (total > 0 && done < total * (1 - 0.02))
    return "策略表现要用全市场的历史日线回放，目前 A 股历史日线已回补 " + std::to_string(static_cast<std::int64_t>(done)) +
           "/" + std::to_string(static_cast<std::int64_t>(total)) +
           " 只。回补完成后会依次自动计算历史特征和各策略净值，届时这里出现收益、回撤等数据。";
  if (!rt.sync_state || !rt.sync_state->has_success("features_backfill"))
    return "历史日线已回补完成，正在等待（或正在）计算历史特征，之后自动计算各策略净值。可在\"数据源\"页手动运行\"选股特征回补\"。";
  return "历史特征已就绪，正在等待（或正在）计算各策略净值。可在\"数据源\"页手动运行\"预设策略净值回补\"。";
}

schemas::PerfDetail detail(Runtime& rt, std::string_view id, int years) {
  schemas::PerfDetail out;
  out.id = std::string(id);
  std::vector<EquityRow> rows;
  std::vector<PickGroup> recent;
  if (is_frozen_id(id)) {
    std::optional<FrozenCurve> f;
    // "v12" becomes 12. An unset hook and an unknown version both end in the same not-found error.
    if (const auto& find = frozen_versions().find) f = find(rt, std::stoll(std::string(id.substr(1))));
    if (!f) throw not_found("performance", Json(id));
    out.kind = "frozen_strategy";
    out.name = f->name;
    out.method_note = FROZEN_NOTE;
    rows = std::move(f->rows);
    recent = std::move(f->recent);
  } else {
    const auto& all = presets();
    const auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.id == id; });
    if (it == all.end()) throw not_found("performance", Json(id));
    out.kind = "preset";
    out.name = it->name;
    out.method_note = METHOD_NOTE;
    rows = preset_rows(rt, id);
    // Gets the full curve rather than the window below, since selection days are counted from its
    // first row.
    recent = recent_selections(rt, id, rows);
  }
  // The years count back from the last stored row, not from today, so a curve that has stopped
  // still shows a full window.
  const auto window = rows.empty() ? rows : since(rows, rows.back().date - 365 * years);
  std::optional<double> b0;
  for (const auto& r : window) {
    // Rebased so that the window starts at 1, whatever the equity was at that point.
    out.equity.push_back({IsoDate{r.date}, r.equity / window.front().equity});
    // The benchmark is rebased to its first value inside the window; days without one are skipped.
    if (r.bench && !b0) b0 = *r.bench;
    if (r.bench && b0 && *b0 != 0) out.benchmark.push_back({IsoDate{r.date}, *r.bench / *b0});
  }
  for (auto& [k, v] : metrics(window)) out.metrics.items.emplace_back(k, v);
  out.recent = recent_of(recent);
  return out;
}

// Built on first use and shared by the whole process. The reference is mutable so that other code
// can fill in the hooks; callers here test each one before calling it.
FrozenVersions& frozen_versions() {
  static FrozenVersions hook;
  return hook;
}

}  // namespace qx::screener
