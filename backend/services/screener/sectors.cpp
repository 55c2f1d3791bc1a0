/*
 * Builds the A-share sector answers: a ranking with leaders and strong-day runs, a capital-flow
 * table, and the quotes of one sector's members. For the first two, SwContext::build gathers
 * groups, members, daily history, benchmark changes and spot quotes, and its methods derive
 * changes from them, adding a provisional row for today while the market is in session. Per-group
 * vectors are indexed by position in codes, and members and member_group run in parallel. Missing
 * numbers travel as NaN inside and become empty optionals in the answer rows, which are sorted
 * with missing values last.
 */
#include "services/screener/sectors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "services/market/breadth.h"
#include "services/market/market_common.h"
#include "services/market/periods.h"

namespace qx::screener::sectors {

// The table column (the screener also has a field column of its own).
using ::qx::Column;
namespace {

const log::Logger lg("quibex.screener.sectors");
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kTaxonomies[] = {"sw_l1", "em_industry", "em_concept"};

// Infinity is treated as missing too, such as a change computed against a zero close.
std::optional<double> opt(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

// The checks every builder runs first, in this order.
void check(std::string_view taxonomy, std::string_view period, std::initializer_list<std::string_view> periods) {
  if (std::find(std::begin(kTaxonomies), std::end(kTaxonomies), taxonomy) == std::end(kTaxonomies))
    throw bad_request("taxonomy 取值应为 sw_l1、em_industry、em_concept", Json{{"taxonomy", taxonomy}});
  // An empty list of periods switches this check off; sector_members uses that because it has no
  // period.
  if (periods.size() && std::find(periods.begin(), periods.end(), period) == periods.end()) {
    std::string allowed;
    for (auto p : periods) allowed += (allowed.empty() ? "" : "、") + std::string(p);
    throw bad_request("period 取值应为 " + allowed, Json{{"period", period}});
  }
  // The two em taxonomies are known names but cannot be served. This comes after the period check,
  // so a bad period is reported first, and code past check() can count on sw_l1.
  if (taxonomy != "sw_l1") throw source_unavailable("cn." + std::string(taxonomy), Json::array(), EM_NOTE);
}

// Any other text gives 20, so the period must have passed check() first.
int days_of(std::string_view period) {
  return period == "1d" ? 1 : period == "5d" ? 5 : period == "10d" ? 10 : 20;
}

// The last n A-share trading days up to and including `ref`.
std::vector<std::int32_t> period_days(std::int32_t ref, int n) {
  // Starts with more days than needed and cuts down to the newest n: for n = 5 the range begins 10
  // trading days back. When the calendar yields fewer than n days, they are returned as they are.
  auto days = trading_days("cn", prev_trading_day("cn", ref, n + 5), ref);
  days.erase(std::remove_if(days.begin(), days.end(), [&](std::int32_t d) { return d > ref; }), days.end());
  if (static_cast<int>(days.size()) > n) days.erase(days.begin(), days.end() - n);
  return days;
}

// Yields one value per day in the same order as date_marks, so both must be built from the same
// vector for marks and bound values to agree.
std::vector<db::Value> date_values(const std::vector<std::int32_t>& days) {
  std::vector<db::Value> out;
  for (auto d : days) out.emplace_back(db::DateDays{d});
  return out;
}

// "(?, ?, ...)" for the days, bound one by one: a list of constants lets the
// store skip the blocks of other dates, which a list parameter (= ANY(?))
// cannot, so a read of a few days no longer scans years of rows.
std::string date_marks(const std::vector<std::int32_t>& days) {
  // Three days give "(?, ?, ?)". No days give "()", which is not a usable IN list, so callers test
  // for an empty vector before building the query.
  std::string s = "(";
  for (std::size_t i = 0; i < days.size(); ++i) s += i ? ", ?" : "?";
  return s + ")";
}

// Per group and day: the sum of the members' main_net (NaN when none has a
// value) and the share of members with a value.
struct FlowSums {
  std::vector<std::vector<double>> sum;       // [group][day]
  std::vector<std::vector<double>> coverage;  // [group][day]
  double min_coverage = 1.0;
};

// Fills two group-by-day grids from one grouped query. A cell the query returns no row for keeps
// its starting values, a NaN sum and a coverage of 0, so a day without data differs from a day
// whose flows add up to zero.
FlowSums flow_sums(Runtime& rt, const SwContext& ctx, const std::vector<std::int32_t>& days) {
  const std::size_t g = ctx.codes.size();
  FlowSums out;
  out.sum.assign(g, std::vector<double>(days.size(), NaN));
  out.coverage.assign(g, std::vector<double>(days.size(), 0.0));
  if (days.empty()) return out;
  std::unordered_map<std::string, std::size_t> group_at;
  for (std::size_t i = 0; i < g; ++i) group_at.emplace(ctx.codes[i], i);
  std::vector<std::size_t> distinct(g, 0);
  {
    // Counts each symbol once per group, as the member list could hold a pair twice, and this
    // count is the denominator of the coverage.
    std::vector<std::set<std::string>> seen(g);
    for (std::size_t i = 0; i < ctx.members.size(); ++i) seen[ctx.member_group[i]].insert(ctx.members[i]);
    for (std::size_t i = 0; i < g; ++i) distinct[i] = seen[i].size();
  }
  // In SQL both sum and count skip null main_net values, so n is the number of members that really
  // contributed to s.
  const Table t = rt.duck->df(
      "SELECT m.group_code, f.date, sum(f.main_net) AS s, count(f.main_net) AS n FROM fund_flow_daily f "
      "JOIN group_members m ON m.symbol = f.symbol AND m.taxonomy = 'sw_l1' WHERE f.date IN " + date_marks(days) +
          " GROUP BY m.group_code, f.date",
      date_values(days));
  std::unordered_map<std::int32_t, std::size_t> day_at;
  for (std::size_t i = 0; i < days.size(); ++i) day_at.emplace(days[i], i);
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto gi = group_at.find(std::string(t.col("group_code").text(i).value_or("")));
    // The IN filter lets no null date through, so the integer can be dereferenced.
    auto di = day_at.find(static_cast<std::int32_t>(*t.col("date").integer(i)));
    if (gi == group_at.end() || di == day_at.end()) continue;
    const double n = static_cast<double>(t.col("n").integer(i).value_or(0));
    if (n > 0) out.sum[gi->second][di->second] = t.col("s").number(i);
    // With 45 of 50 members reporting, the coverage is 0.9.
    if (distinct[gi->second]) out.coverage[gi->second][di->second] = n / static_cast<double>(distinct[gi->second]);
  }
  for (std::size_t i = 0; i < g; ++i)
    for (double c : out.coverage[i]) out.min_coverage = std::min(out.min_coverage, c);
  return out;
}

// Stored member turnover over the days per group, plus the live snapshot's
// while intraday; NaN when neither side has a value.
std::vector<double> amounts(Runtime& rt, const SwContext& ctx, const std::vector<std::int32_t>& days) {
  std::vector<double> out(ctx.codes.size(), NaN);
  std::unordered_map<std::string, std::size_t> group_at;
  for (std::size_t i = 0; i < ctx.codes.size(); ++i) group_at.emplace(ctx.codes[i], i);
  if (!days.empty()) {
    // One sum per group over all the days together, unlike flow_sums, which keeps the days apart.
    const Table t = rt.duck->df(
        "SELECT m.group_code, sum(b.amount) AS a FROM bars_daily b JOIN group_members m ON m.symbol = b.symbol "
        "AND m.taxonomy = 'sw_l1' WHERE b.date IN " + date_marks(days) + " GROUP BY m.group_code",
        date_values(days));
    for (std::size_t i = 0; i < t.rows(); ++i)
      if (auto gi = group_at.find(std::string(t.col("group_code").text(i).value_or(""))); gi != group_at.end())
        out[gi->second] = t.col("a").number(i);
  }
  if (ctx.intraday) {
    std::vector<double> live(ctx.codes.size(), NaN);
    for (std::size_t i = 0; i < ctx.members.size(); ++i) {
      auto s = ctx.spot.find(ctx.members[i]);
      if (s == ctx.spot.end() || !std::isfinite(s->second.amount)) continue;
      double& v = live[ctx.member_group[i]];
      // The first finite turnover turns the group's NaN into a number; a group whose members all
      // lack one stays NaN.
      v = (std::isfinite(v) ? v : 0) + s->second.amount;
    }
    for (std::size_t g = 0; g < out.size(); ++g)
      if (std::isfinite(live[g])) out[g] = (std::isfinite(out[g]) ? out[g] : 0) + live[g];
  }
  return out;
}

// {NaN, 2, -5} gives -3, while a vector with no finite value gives NaN rather than 0, so "no data"
// is not shown as a balanced flow.
double sum_finite(const std::vector<double>& v) {
  double s = 0;
  bool any = false;
  for (double x : v)
    if (std::isfinite(x)) {
      s += x;
      any = true;
    }
  return any ? s : NaN;
}

PartMeta no_source(std::string note) {
  return part_meta_from(std::nullopt, std::nullopt, std::nullopt, false, std::move(note));
}

// Orders by the value, highest first, missing last, equal values in place.
template <class T, class F>
void order_desc(std::vector<T>& rows, F value) {
  std::stable_sort(rows.begin(), rows.end(), [&](const T& a, const T& b) {
    auto x = value(a), y = value(b);
    // Two missing values fall through to false and so count as equal, which keeps the strict weak
    // ordering std::stable_sort requires.
    if (x.has_value() != y.has_value()) return x.has_value();
    return x && *x > *y;
  });
}

}  // namespace

// Walks back from the newest day and counts how long the group has stayed strong without a break.
// A day counts when the group rose, beat the benchmark and reached STRONG_PCT in that day's
// ranking; the first day that fails ends the run. At most STRONG_LOOKBACK days are looked at.
std::int64_t strong_days(const DayTable& days, std::size_t group) {
  std::int64_t count = 0;
  const std::size_t n = days.dates.size();
  // The comparison comes first because the subtraction is unsigned and would wrap around on a
  // short history.
  const std::size_t from = n > static_cast<std::size_t>(STRONG_LOOKBACK) ? n - STRONG_LOOKBACK : 0;
  // k is tested before it is decremented, so the body sees n - 1 down to from and the unsigned
  // index never passes below zero.
  for (std::size_t k = n; k-- > from;) {
    const auto& row = days.chg[k];
    const double mine = row[group];
    if (!std::isfinite(mine)) break;
    // For changes {3, 1, 2, NaN} three groups are present: the one at 3 has two below it and gets
    // 2 / 2 = 1.0, the one at 2 gets 1 / 2 = 0.5. A group alone on its day gets 1.0, which avoids
    // dividing by zero.
    std::size_t present = 0, below = 0;
    for (double v : row) {
      if (!std::isfinite(v)) continue;
      ++present;
      if (v < mine) ++below;
    }
    // Rank from the smallest, ties sharing the lowest rank: below + 1.
    const double pct = present == 1 ? 1.0 : static_cast<double>(below) / static_cast<double>(present - 1);
    // A day without a benchmark change ends the run, since beating it cannot be shown.
    const auto& bench = days.bench[k];
    if (!(pct >= STRONG_PCT && mine > 0 && bench && *bench < mine)) break;
    ++count;
  }
  return count;
}

// Collects what the builders share in one pass. Groups are read first because their order fixes
// the index that members and daily rows are resolved to. Only a failed spot fetch or a failed
// benchmark quote is absorbed here; other errors reach the caller.
SwContext SwContext::build(Runtime& rt) {
  SwContext c;
  // The spot table first: without it and without any stored bar nothing can be built.
  std::optional<FetchResult> fetched;
  // Both possible owners of the spot table are declared outside the try block, since spot points
  // into one of them and is read further down.
  market::StoredSpot stored;
  const Table* spot = nullptr;
  try {
    fetched = rt.router->fetch("cn.spot");
    // A fetch that answers without a table is treated as an empty one, so spot is never null
    // below.
    static const Table kEmpty;
    spot = fetched->df ? fetched->df.get() : &kEmpty;
    c.parts.set("spot", market::part_of(*fetched));
  } catch (const QxError& e) {
    lg.warning("sectors: cn.spot failed, using stored bars: {}", e.message());
    stored = market::stored_cn_spot(rt);
    spot = &stored.df;
    c.parts.set("spot", stored.meta);
  }
  for (const auto& r : rt.duck->rows("SELECT code, name FROM groups WHERE taxonomy = 'sw_l1' ORDER BY code")) {
    c.codes.push_back(r[0].as_text());
    c.names.push_back(r[1].is_null() ? r[0].as_text() : r[1].as_text());
  }
  std::unordered_map<std::string, std::size_t> group_at;
  for (std::size_t i = 0; i < c.codes.size(); ++i) group_at.emplace(c.codes[i], i);
  for (const auto& r : rt.duck->rows("SELECT group_code, symbol FROM group_members WHERE taxonomy = 'sw_l1'")) {
    // Members of a group not listed in groups are dropped. A stock in two groups is added once for
    // each, and the two vectors must be extended together to stay parallel.
    auto it = group_at.find(r[0].as_text());
    if (it == group_at.end()) continue;
    c.members.push_back(r[1].as_text());
    c.member_group.push_back(it->second);
  }
  const Table gd = rt.duck->df(
      "SELECT group_code, date, close, change_pct FROM group_daily WHERE taxonomy = 'sw_l1' ORDER BY date");
  std::unordered_map<std::int32_t, std::size_t> date_at;
  for (std::size_t i = 0; i < gd.rows(); ++i) {
    const auto d = static_cast<std::int32_t>(*gd.col("date").integer(i));
    auto gi = group_at.find(std::string(gd.col("group_code").text(i).value_or("")));
    if (gi == group_at.end()) continue;
    // The rows come sorted by date, so a new date goes to the end and dates stays ascending, which
    // the uses of dates.back() depend on. Each new date starts with NaN for all groups, and a
    // group without a row that day keeps it.
    auto [it, fresh] = date_at.emplace(d, c.dates.size());
    if (fresh) {
      c.dates.push_back(d);
      c.close.emplace_back(c.codes.size(), NaN);
      c.chg.emplace_back(c.codes.size(), NaN);
    }
    c.close[it->second][gi->second] = gd.col("close").number(i);
    c.chg[it->second][gi->second] = gd.col("change_pct").number(i);
  }
  const Table bench = rt.duck->df("SELECT date, close FROM bars_daily WHERE symbol = ? ORDER BY date", {BENCH});
  // Starts at the second bar because each change needs the one before: 4000 then 4040 gives 1
  // percent. Days without a usable pair get no entry.
  for (std::size_t i = 1; i < bench.rows(); ++i) {
    const double prev = bench.col("close").number(i - 1), cur = bench.col("close").number(i);
    if (std::isfinite(prev) && std::isfinite(cur) && prev != 0)
      c.bench_chg[static_cast<std::int32_t>(*bench.col("date").integer(i))] = (cur / prev - 1) * 100;
  }
  const SysTime now = rt.now();
  const Phase phase = market_phase("cn", now);
  // The lunch break counts as intraday, so the provisional row for today does not vanish at
  // midday. today is set only in this state and must not be read otherwise.
  c.intraday = phase == Phase::open || phase == Phase::lunch;
  if (c.intraday) c.today = current_session_date("cn", now);

  // The keys are views into the spot table's own text, so that table has to outlive the map. If a
  // symbol is repeated, its first row wins.
  std::unordered_map<std::string_view, std::size_t> row_of;
  if (const Column* sym = spot->find("symbol"))
    for (std::size_t i = 0; i < spot->rows(); ++i)
      if (auto s = sym->text(i)) row_of.emplace(*s, i);
  const auto price = market::numbers(*spot, "price"), chg = market::numbers(*spot, "change_pct"),
             amount = market::numbers(*spot, "amount"), float_mv = market::numbers(*spot, "float_mv"),
             total_mv = market::numbers(*spot, "total_mv");
  for (const auto& m : c.members) {
    auto it = row_of.find(m);
    if (it == row_of.end()) continue;
    const std::size_t i = it->second;
    c.spot.emplace(m, Spot{price[i], chg[i], amount[i], float_mv[i], total_mv[i]});
  }
  // This is the condition day_changes uses to append today's row, and the two must stay in step:
  // the quote is needed only when today has no stored group row.
  if (c.intraday && (c.dates.empty() || c.dates.back() != c.today)) {
    try {
      QuotesResult q = get_quotes(rt, {std::string(BENCH)});
      if (!q.quotes.empty()) c.bench_today = q.quotes.front().change_pct;
    } catch (const QxError&) {
      // Today's benchmark change stays missing: every strong-day run ends today.
    }
  }
  return c;
}

// Averages the members' current changes weighted by float market value: +2 with 300 and -1 with
// 100 give (600 - 100) / 400 = 1.25. A group none of whose members has a change stays NaN.
std::vector<double> SwContext::live_changes() const {
  const std::size_t g = codes.size();
  std::vector<double> wsum(g, 0), wtot(g, 0), psum(g, 0), pn(g, 0);
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto it = spot.find(members[i]);
    if (it == spot.end() || !std::isfinite(it->second.change_pct)) continue;
    const std::size_t k = member_group[i];
    // A member without a float value weighs nothing here, but it still counts in the plain mean
    // that is used when the whole group has no weight.
    const double w = std::isfinite(it->second.float_mv) ? it->second.float_mv : 0;
    wsum[k] += it->second.change_pct * w;
    wtot[k] += w;
    psum[k] += it->second.change_pct;
    pn[k] += 1;
  }
  std::vector<double> out(g, NaN);
  for (std::size_t k = 0; k < g; ++k) {
    if (pn[k] == 0) continue;
    out[k] = wtot[k] > 0 ? wsum[k] / wtot[k] : psum[k] / pn[k];
  }
  return out;
}

// Returns the stored days and, while in session, a row for today if none is stored yet. dates, chg
// and bench grow together, so one index addresses the same day in all three.
DayTable SwContext::day_changes() const {
  DayTable t;
  t.dates = dates;
  t.chg = chg;
  for (auto d : dates) {
    auto it = bench_chg.find(d);
    t.bench.push_back(it == bench_chg.end() ? std::nullopt : std::optional<double>(it->second));
  }
  if (intraday && (dates.empty() || dates.back() != today)) {
    t.dates.push_back(today);
    t.chg.push_back(live_changes());
    t.bench.push_back(bench_today);
  }
  return t;
}

// A single day takes the reported change directly. Longer spans compare closes n rows apart, so
// they need n + 1 rows and give NaN for all groups when the history is shorter.
std::vector<double> SwContext::period_change(int n) const {
  const DayTable days = day_changes();
  if (n == 1) return days.chg.empty() ? std::vector<double>(codes.size(), NaN) : days.chg.back();
  std::vector<std::vector<double>> closes = close;
  if (intraday && (dates.empty() || dates.back() != today) && !closes.empty()) {
    std::vector<double> row(codes.size(), NaN);
    // Estimates today's close from the last stored one: 1000 with a live change of +2 gives 1020.
    // Under this condition the last row of days is the live one.
    for (std::size_t g = 0; g < codes.size(); ++g) row[g] = closes.back()[g] * (1 + days.chg.back()[g] / 100);
    closes.push_back(std::move(row));
  }
  std::vector<double> out(codes.size(), NaN);
  if (closes.size() <= static_cast<std::size_t>(n)) return out;
  const auto& last = closes.back();
  // With 21 closes and n = 5, the last is at index 20 and the base at index 15.
  const auto& base = closes[closes.size() - 1 - n];
  for (std::size_t g = 0; g < codes.size(); ++g) out[g] = (last[g] / base[g] - 1) * 100;
  return out;
}

// The day that periods are counted back from: today while in session, even if no group row exists
// for it yet, otherwise the newest stored group date. It is empty when there is neither.
std::optional<std::int32_t> SwContext::ref_date() const {
  if (intraday) return today;
  if (dates.empty()) return std::nullopt;
  return dates.back();
}

// Combines the context's group changes with flow and turnover sums over the same trading days,
// then picks a leader and an anchor from each group's eligible members. Rows are sorted and ranked
// last, once all values are known.
SectorsAnswer build_sectors(Runtime& rt, std::string_view taxonomy, std::string_view period) {
  check(taxonomy, period, {"1d", "5d", "20d"});
  const SwContext ctx = SwContext::build(rt);
  SectorsAnswer out;
  NamedMap<PartMeta> parts = ctx.parts;
  // Without groups or history the answer is an empty table whose metadata carries only the note.
  // Returning here also guarantees that ctx.dates.back() exists further down.
  if (ctx.codes.empty() || ctx.dates.empty()) {
    NamedMap<PartMeta> only;
    only.set("sectors", no_source("申万行业数据还没同步（cn_groups、cn_index_eod）"));
    out.meta = merge_meta(only);
    return out;
  }
  const int n = days_of(period);
  const auto change = ctx.period_change(n);
  const auto ref = ctx.ref_date();
  const auto days = ref ? period_days(*ref, n) : std::vector<std::int32_t>{};
  const FlowSums flows = flow_sums(rt, ctx, days);
  const auto amount = amounts(rt, ctx, days);

  // Member facts: names, returns over the period, eligibility, market value.
  const std::vector<std::string>& syms = ctx.members;
  // Holds name, ST flag and listing date per symbol. A member missing from securities has no entry
  // and is treated below as neither ST nor newly listed.
  std::unordered_map<std::string, std::tuple<std::string, bool, std::optional<std::int32_t>>> sec;
  for (const auto& r : rt.duck->rows("SELECT symbol, name, is_st, list_date FROM securities WHERE symbol = ANY(?)",
                                     {syms}))
    sec[r[0].as_text()] = {r[1].is_null() ? std::string() : r[1].as_text(), !r[2].is_null() && r[2].as_bool(),
                           r[3].is_null() ? std::nullopt
                                          : std::optional<std::int32_t>(static_cast<std::int32_t>(r[3].as_int()))};
  std::vector<double> ret(syms.size(), NaN);
  // For one day the spot change is already the return. Longer periods need a current price, taken
  // from the spot table or else from a stored close as of the reference date, and compare it with
  // the price n trading days earlier.
  if (n == 1) {
    for (std::size_t i = 0; i < syms.size(); ++i)
      if (auto s = ctx.spot.find(syms[i]); s != ctx.spot.end()) ret[i] = s->second.change_pct;
  } else if (ref) {
    std::vector<double> prices(syms.size(), NaN);
    std::vector<std::string> need;
    for (std::size_t i = 0; i < syms.size(); ++i) {
      auto s = ctx.spot.find(syms[i]);
      if (s != ctx.spot.end() && std::isfinite(s->second.price)) prices[i] = s->second.price;
      else need.push_back(syms[i]);
    }
    if (!need.empty()) {
      const Table last = rt.bars_repo->closes_asof(need, *ref);
      std::unordered_map<std::string, double> by;
      for (std::size_t i = 0; i < last.rows(); ++i)
        by[std::string(last.col("symbol").text(i).value_or(""))] = last.col("close").number(i);
      for (std::size_t i = 0; i < syms.size(); ++i)
        if (!std::isfinite(prices[i]))
          if (auto it = by.find(syms[i]); it != by.end()) prices[i] = it->second;
    }
    ret = period_returns(rt, syms, prices, prev_trading_day("cn", *ref, n), true, *ref);
  }
  // Members listed after this day are too new to lead (none without a reference date).
  const std::int32_t listed_by = ref ? prev_trading_day("cn", *ref, MIN_LISTED_DAYS) : 0;
  std::unordered_map<std::string, double> stored_mv;
  if (rt.bars_repo) {
    const Table mv = rt.bars_repo->latest_metric_value(syms, "total_mv");
    for (std::size_t i = 0; i < mv.rows(); ++i)
      stored_mv[std::string(mv.col("symbol").text(i).value_or(""))] = mv.col("total_mv").number(i);
  }
  struct Member {
    std::size_t i;
    double ret, amount, mv;
  };
  std::vector<std::vector<Member>> eligible(ctx.codes.size());
  std::vector<std::int64_t> up(ctx.codes.size(), 0), down(ctx.codes.size(), 0), seen(ctx.codes.size(), 0);
  for (std::size_t i = 0; i < syms.size(); ++i) {
    const std::size_t g = ctx.member_group[i];
    auto s = ctx.spot.find(syms[i]);
    // Rises and falls are counted before the eligibility filter, so ST and new stocks are
    // included, and they reflect the current change whatever the period. Unchanged stocks add only
    // to seen: 50 seen with 30 up and 15 down leaves 5 flat.
    if (s != ctx.spot.end() && std::isfinite(s->second.change_pct)) {
      ++seen[g];
      if (s->second.change_pct > 0) ++up[g];
      if (s->second.change_pct < 0) ++down[g];
    }
    auto info = sec.find(syms[i]);
    const bool st = info != sec.end() && std::get<1>(info->second);
    const auto listed = info != sec.end() ? std::get<2>(info->second) : std::nullopt;
    // ST stocks, recent listings and members without a return can be neither leader nor anchor. An
    // unknown listing date does not exclude a stock.
    if (st || (ref && listed && *listed > listed_by) || !std::isfinite(ret[i])) continue;
    double mv = s != ctx.spot.end() ? s->second.total_mv : NaN;
    if (!std::isfinite(mv))
      if (auto it = stored_mv.find(syms[i]); it != stored_mv.end()) mv = it->second;
    // Missing turnover counts as 0, so such a stock loses a tie on return against one that has
    // traded.
    const double amt = s != ctx.spot.end() && std::isfinite(s->second.amount) ? s->second.amount : 0;
    eligible[g].push_back({i, ret[i], amt, mv});
  }
  auto stock_of = [&](const Member& m) {
    const std::string& symbol = syms[m.i];
    auto info = sec.find(symbol);
    std::string name = info != sec.end() ? std::get<0>(info->second) : "";
    return schemas::SectorStock{symbol, name.empty() ? symbol : name, opt(m.ret), opt(m.mv)};
  };
  const DayTable day_table = ctx.day_changes();
  for (std::size_t g = 0; g < ctx.codes.size(); ++g) {
    schemas::SectorRow r;
    r.taxonomy = "sw_l1";
    r.code = ctx.codes[g];
    r.name = ctx.names[g];
    r.change_pct = opt(change[g]);
    r.amount = opt(amount[g]);
    r.main_net = opt(sum_finite(flows.sum[g]));
    // When no member has a change the counts stay unset, so the row does not claim zero rises and
    // falls.
    if (seen[g]) {
      r.up_count = up[g];
      r.down_count = down[g];
    }
    const auto& e = eligible[g];
    if (!e.empty()) {
      // The highest return leads and equal returns go to the larger turnover; if that is equal
      // too, the earlier member stays.
      const Member* lead = &e.front();
      for (const auto& m : e)
        if (m.ret > lead->ret || (m.ret == lead->ret && m.amount > lead->amount)) lead = &m;
      r.leader = stock_of(*lead);
      // The anchor is the best performer among the ANCHOR_TOP largest members by market value, and
      // it may be the same stock as the leader. Members without a market value are left out first
      // because NaN would break the sort's ordering.
      std::vector<const Member*> big;
      for (const auto& m : e)
        if (std::isfinite(m.mv)) big.push_back(&m);
      std::stable_sort(big.begin(), big.end(), [](const Member* a, const Member* b) { return a->mv > b->mv; });
      if (big.size() > ANCHOR_TOP) big.resize(ANCHOR_TOP);
      if (!big.empty()) {
        const Member* anchor = big.front();
        // The list runs from largest to smallest, so the strict comparison leaves a tie on return
        // with the larger company.
        for (const Member* m : big)
          if (m->ret > anchor->ret) anchor = m;
        r.anchor = stock_of(*anchor);
      }
    }
    r.strong_days = strong_days(day_table, g);
    out.rows.push_back(std::move(r));
  }
  order_desc(out.rows, [](const schemas::SectorRow& r) { return r.change_pct; });
  // Ranks follow the sorted order, so groups without a change still get a rank, at the bottom.
  for (std::size_t i = 0; i < out.rows.size(); ++i) out.rows[i].rank = static_cast<std::int64_t>(i + 1);
  parts.set("sectors", ctx.intraday ? computed_meta(ZonedTime::utc(rt.now()), std::string(INTRADAY_NOTE))
                                    : db_meta(ctx.dates.back()));
  out.meta = merge_meta(parts);
  return out;
}

// Reads the flows for the whole history window once, then totals only its last n days for the
// period columns. If no group has a value in those days, an outside industry list is tried in
// place of the table.
FlowsAnswer build_sector_flows(Runtime& rt, std::string_view taxonomy, std::string_view period) {
  check(taxonomy, period, {"1d", "5d", "10d"});
  const SwContext ctx = SwContext::build(rt);
  FlowsAnswer out;
  NamedMap<PartMeta> parts;
  if (ctx.codes.empty()) {
    parts.set("flows", no_source("申万行业数据还没同步（cn_groups）"));
    out.meta = merge_meta(parts);
    return out;
  }
  const int n = days_of(period);
  const auto ref = ctx.ref_date();
  const auto history = ref ? period_days(*ref, FLOW_HISTORY) : std::vector<std::int32_t>{};
  // days is the tail of history, so first_day below is where the period starts in the flow grid:
  // 10 history days with n = 5 give index 5.
  const std::vector<std::int32_t> days(history.size() > static_cast<std::size_t>(n) ? history.end() - n
                                                                                    : history.begin(),
                                       history.end());
  const FlowSums flows = flow_sums(rt, ctx, history);
  // The lowest coverage over the period's days only, so a gap earlier in the history does not
  // trigger the note about incomplete data.
  double coverage = 1.0;
  const std::size_t first_day = history.size() - days.size();
  for (std::size_t g = 0; g < ctx.codes.size(); ++g)
    for (std::size_t d = first_day; d < history.size(); ++d) coverage = std::min(coverage, flows.coverage[g][d]);
  const auto amount = amounts(rt, ctx, days);
  // Missing group history only blanks the change column; the flows can still be shown.
  const auto change = ctx.dates.empty() ? std::vector<double>(ctx.codes.size(), NaN) : ctx.period_change(n);
  bool any = false;
  for (std::size_t g = 0; g < ctx.codes.size(); ++g) {
    schemas::SectorFlowRow r;
    r.code = ctx.codes[g];
    r.name = ctx.names[g];
    r.main_net = opt(sum_finite(std::vector<double>(flows.sum[g].begin() + first_day, flows.sum[g].end())));
    any = any || r.main_net.has_value();
    // A net flow of -5 on a turnover of 200 gives -2.5 percent. Without a finite, non-zero
    // turnover the share stays unset.
    if (r.main_net && std::isfinite(amount[g]) && amount[g] != 0) r.main_pct = *r.main_net / amount[g] * 100;
    r.change_pct = opt(change[g]);
    for (std::size_t d = 0; d < history.size(); ++d) r.history.push_back({IsoDate{history[d]}, opt(flows.sum[g][d])});
    out.rows.push_back(std::move(r));
  }
  if (!any) {
    // No stock has flow rows: the outside industry list, when it answers.
    try {
      FetchResult f = rt.router->fetch("cn.industry_flow", Json{{"period", period}});
      const Table t = f.df ? *f.df : Table();
      const auto name = market::texts(t, "name");
      const auto net = market::numbers(t, "net"), in = market::numbers(t, "inflow"), outf = market::numbers(t, "outflow"),
                 chg = market::numbers(t, "change_pct");
      FlowsAnswer fb;
      for (std::size_t i = 0; i < t.rows(); ++i) {
        schemas::SectorFlowRow r;
        // Only names are read from this list, so the name also serves as the code.
        r.code = r.name = name[i];
        r.main_net = opt(net[i]);
        // Inflow plus outflow stands in for turnover: a net of 20 on 60 in and 40 out gives 20
        // percent.
        const double total = (std::isfinite(in[i]) ? in[i] : 0) + (std::isfinite(outf[i]) ? outf[i] : 0);
        if (total != 0 && std::isfinite(net[i])) r.main_pct = net[i] / total * 100;
        r.change_pct = opt(chg[i]);
        fb.rows.push_back(std::move(r));
      }
      order_desc(fb.rows, [](const schemas::SectorFlowRow& r) { return r.main_net; });
      PartMeta p = market::part_of(f);
      p.note = "个股资金流数据暂缺，这里是同花顺行业资金流（行业划分与申万不同，按成交单方向估算，只能作参考）";
      parts.set("flows", p);
      fb.meta = merge_meta(parts);
      return fb;
    } catch (const QxError& e) {
      // After a failure control goes on to the normal answer below, whose rows then carry no net
      // flow for the period.
      lg.warning("sector flows: cn.industry_flow failed: {}", e.message());
    }
  }
  order_desc(out.rows, [](const schemas::SectorFlowRow& r) { return r.main_net; });
  std::string note(FLOW_CALIBER);
  if (coverage < FLOW_COVERAGE) note += "；部分成分股缺资金数据，合计值偏小";
  parts.set("flows", days.empty() ? no_source(note) : db_meta(days.back(), "cn", note));
  out.meta = merge_meta(parts);
  return out;
}

// Looks up the stocks of one sector, fetches their quotes and sorts them by the chosen field,
// highest first and missing last.
MembersAnswer sector_members(Runtime& rt, std::string_view taxonomy, std::string_view code, std::string_view sort) {
  check(taxonomy, "", {});
  std::vector<std::string> symbols;
  for (const auto& r : rt.duck->rows("SELECT symbol FROM group_members WHERE taxonomy = ? AND group_code = ?",
                                     {taxonomy, code}))
    symbols.push_back(r[0].as_text());
  // An unknown code and a sector without members look the same here, and both are reported as not
  // found.
  if (symbols.empty()) throw not_found("sector", std::string(taxonomy) + "/" + std::string(code));
  QuotesResult q = get_quotes(rt, symbols);
  static constexpr std::string_view kSorts[] = {"change_pct", "amount", "turnover_pct", "total_mv", "price"};
  if (std::find(std::begin(kSorts), std::end(kSorts), sort) == std::end(kSorts))
    throw bad_request("sort 取值应为 change_pct、amount、turnover_pct、total_mv、price", Json{{"sort", sort}});
  // Price is the fallback branch, so a sort name added to kSorts also needs its own case here or
  // it would silently sort by price.
  auto field = [sort](const Quote& x) {
    return sort == "change_pct" ? x.change_pct
           : sort == "amount"   ? x.amount
           : sort == "turnover_pct" ? x.turnover_pct
           : sort == "total_mv" ? x.total_mv
                                : x.price;
  };
  MembersAnswer out;
  out.quotes = std::move(q.quotes);
  order_desc(out.quotes, field);
  out.meta = merge_meta(q.parts);
  return out;
}

}  // namespace qx::screener::sectors
