// The frozen versions' paper curves for the performance page.
#include "services/backtest/frozen_perf.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/db/sqlite.h"
#include "services/backtest/paper.h"
#include "services/backtest/strategies.h"

namespace qx::backtest::paper {

namespace {

// Counts distinct signal days, not orders: a day with many filled entries still takes one of the
// ten places.
constexpr std::size_t kRecentGroups = 10;

// Left joins keep a version whose strategy or account row is absent, with nulls in those columns.
// The column order matters, because curve_of reads id, version, name and update time by position;
// both callers append their own ORDER BY or WHERE to this text.
constexpr const char *kVersions =
    "SELECT v.id, v.version, s.name, a.updated_at FROM strategy_versions v "
    "LEFT JOIN strategies s ON s.id = v.strategy_id LEFT JOIN paper_accounts a "
    "ON a.version_id = v.id";

// A stored date that doesn't parse fails the whole look-up instead of dropping its row.
std::int32_t iso_day_of(const db::Value &v) {
  auto d = parse_iso_date(v.as_text());
  if (!d)
    throw internal_error();
  return *d;
}

// Equity by day with the expected curve's benchmark on the same day; the
// expected curve may start earlier or stop sooner, its other days are simply
// not shown.
std::vector<screener::EquityRow> curve_rows(Runtime &rt,
                                            std::int64_t version_id) {
  std::vector<screener::EquityRow> out;
  const auto expected = read_expected(rt, version_id);
  for (const auto &r :
       user_db(rt).query("SELECT date, equity FROM paper_equity WHERE "
                         "version_id = ? ORDER BY date",
                         {version_id})) {
    screener::EquityRow row;
    row.date = iso_day_of(r[0]);
    row.equity = r[1].as_double();
    if (expected) {
      // The binary search relies on the expected dates being in ascending order. It finds the
      // first date not before the row's, so the equality check below is what stops a later day's
      // benchmark from being shown on a day the expected curve lacks.
      auto it = std::lower_bound(expected->dates.begin(), expected->dates.end(),
                                 row.date);
      if (it != expected->dates.end() && *it == row.date) {
        // The benchmark runs parallel to the dates, so the offset of the found date is also its
        // index there.
        const double b = expected->benchmark[static_cast<std::size_t>(
            it - expected->dates.begin())];
        // A NaN or infinite benchmark leaves the field unset, as on a day without a match.
        if (std::isfinite(b))
          row.bench = b;
      }
    }
    out.push_back(row);
  }
  return out;
}

// Groups filled entries by signal day in one pass. The query returns the newest day first, so
// orders of one day are adjacent and comparing with the last group is enough; without that order a
// day could open several groups.
std::vector<screener::PickGroup> recent_entries(Runtime &rt,
                                                std::int64_t version_id) {
  std::vector<screener::PickGroup> out;
  for (const auto &r :
       user_db(rt).query("SELECT signal_date, symbol FROM paper_orders WHERE "
                         "version_id = ? AND side = 'entry' "
                         "AND status = 'filled' ORDER BY signal_date DESC, id",
                         {version_id})) {
    const std::int32_t day = iso_day_of(r[0]);
    if (out.empty() || out.back().date != day) {
      // Checked only when a new day begins, so the tenth day still receives all its symbols and
      // the eleventh day ends the loop.
      if (out.size() == kRecentGroups)
        break;
      out.push_back({day, {}, std::nullopt, std::nullopt});
    }
    out.back().symbols.push_back(r[1].as_text());
  }
  return out;
}

// Joins the equity rows, the latest day's signal count and the recent entries into one curve. A
// version with id 7, number 2 and strategy name "X" gets the id "v7" and the name "X v2"; without
// a strategy row the name part is empty.
screener::FrozenCurve curve_of(Runtime &rt, const db::SqlRow &v) {
  const std::int64_t id = v[0].as_int();
  screener::FrozenCurve f;
  f.id = "v" + std::to_string(id);
  f.name = v[2].opt_text().value_or("") + " v" + std::to_string(v[1].as_int());
  f.rows = curve_rows(rt, id);
  if (!f.rows.empty()) {
    // "Today" is the last day with equity, not the clock's date. Entry orders of every status
    // count here, unlike the recent groups, which take filled ones only.
    auto n =
        user_db(rt).one("SELECT COUNT(*) FROM paper_orders WHERE version_id = "
                        "? AND side = 'entry' AND signal_date = ?",
                        {id, iso_date(f.rows.back().date)});
    f.picks_today = n ? (*n)[0].as_int() : 0;
  }
  if (auto at = v[3].opt_text())
    f.updated_at = parse_iso_time(*at);
  f.recent = recent_entries(rt, id);
  return f;
}

} // namespace

std::vector<screener::FrozenCurve> frozen_curves(Runtime &rt) {
  std::vector<screener::FrozenCurve> out;
  for (const auto &v : user_db(rt).query(
           std::string(kVersions) + " ORDER BY v.frozen_at DESC, v.id DESC"))
    out.push_back(curve_of(rt, v));
  return out;
}

std::optional<screener::FrozenCurve> frozen_curve(Runtime &rt,
                                                  std::int64_t version_id) {
  auto v =
      user_db(rt).one(std::string(kVersions) + " WHERE v.id = ?", {version_id});
  if (!v)
    return std::nullopt;
  return curve_of(rt, *v);
}

// Until this has run, the hook doesn't hold these two functions; running it again just sets the
// same ones.
void install_frozen_perf() {
  auto &hook = screener::frozen_versions();
  hook.list = frozen_curves;
  hook.find = frozen_curve;
}

} // namespace qx::backtest::paper
