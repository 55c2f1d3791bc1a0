// Signal events, their statistics and hit lists, and the presets' simulated
// curves over a real market database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "core/app/runtime.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/jobs/job.h"
#include "data/store/calendar.h"
#include "data/store/sync_state_repo.h"
#include "schemas/screener.h"
#include "services/screener/preset_perf.h"
#include "services/screener/signal_stats.h"
#include "services/screener/signals.h"

namespace qx::screener {
namespace {

class SignalStore : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  std::vector<std::int32_t> days;  // 140 weekdays

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-signals-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    rt->sync_state = std::make_shared<SyncStateRepo>(rt->duck);
    days = trading_days("cn", *parse_iso_date("2026-01-05"), *parse_iso_date("2026-08-31"));
    days.resize(140);
  }
  void TearDown() override {
    rt.reset();
    std::filesystem::remove_all(dir);
  }
  void stock(const std::string& s, const char* board = "main") {
    rt->duck->execute("INSERT INTO securities (symbol, market, type, board, is_st, delisted) VALUES (?, 'cn', 'stock', ?, false, false)",
                      {s, std::string(board)});
  }
  void bar(const std::string& s, std::int32_t d, double open, double close, double volume = 100, double turnover = 1.0) {
    rt->duck->execute(
        "INSERT OR REPLACE INTO bars_daily (symbol, date, open, high, low, close, volume, turnover_pct) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {s, db::DateDays{d}, open, std::max(open, close), std::min(open, close), close, volume, turnover});
  }
  void feature(const std::string& s, std::int32_t d, double total_mv = 1e9) {
    rt->duck->execute("INSERT OR REPLACE INTO features_daily (symbol, date, market, list_days, is_st, total_mv, close) "
                      "VALUES (?, ?, 'cn', 500, false, ?, 10)",
                      {s, db::DateDays{d}, total_mv});
  }
  std::int64_t count(const std::string& sql) { return rt->duck->scalar(sql).as_int(); }
};

TEST_F(SignalStore, DailyRunIsIdempotentCancellableAndFillsForwardLater) {
  // SZ:000001 fires S6 on day 130 (six times its usual turnover).
  stock("SZ:000001");
  for (std::size_t i = 0; i < 140; ++i) bar("SZ:000001", days[i], 10, 10, 100, i == 130 ? 6.0 : 1.0);
  for (std::size_t i = 0; i < 140; ++i) feature("SZ:000001", days[i]);
  const std::int32_t d = days[130];
  const auto first = compute_daily(*rt, d);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].signal_id, "S6");
  EXPECT_EQ(compute_daily(*rt, d).size(), 1u);  // the day is replaced, not doubled
  EXPECT_EQ(count("SELECT count(*) FROM signal_events"), 1);
  // A cancelled run keeps the day as it was.
  EXPECT_THROW(compute_daily(*rt, d, [] { return true; }), jobs::JobCancelled);
  EXPECT_EQ(count("SELECT count(*) FROM signal_events"), 1);
  // Nine bars after it: the 5-bar return fills, the 20-bar one waits.
  EXPECT_EQ(fill_forward(*rt, std::nullopt, days[139]), 1);
  EXPECT_EQ(count("SELECT count(*) FROM signal_events WHERE fwd_ret_5_pct = 0 AND fwd_ret_20_pct IS NULL"), 1);
  // An event on a day the stock had no bar is never filled.
  rt->duck->execute("INSERT INTO signal_events (signal_id, symbol, date, score, reason) VALUES ('S4', 'SZ:000001', ?, 0.6, 'r')",
                    {db::DateDays{*parse_iso_date("2026-07-04")}});
  EXPECT_EQ(fill_forward(*rt, std::nullopt, days[139]), 1);
}

TEST_F(SignalStore, DailyRunCountsTheBarsBeforeItsWindow) {
  // Both stocks have 100 bars in the window and S6 on its last day; only
  // SZ:000002 also has 30 bars from two years before, so only it is old enough.
  for (const char* s : {"SZ:000002", "SZ:000003"}) {
    stock(s);
    for (std::size_t i = 31; i <= 130; ++i) bar(s, days[i], 10, 10, 100, i == 130 ? 6.0 : 1.0);
  }
  auto old = trading_days("cn", *parse_iso_date("2024-06-03"), *parse_iso_date("2024-08-30"));
  old.resize(30);
  for (auto d : old) bar("SZ:000002", d, 10, 10);
  const auto events = compute_daily(*rt, days[130]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].symbol, "SZ:000002");
  EXPECT_EQ(events[0].signal_id, "S6");
}

TEST_F(SignalStore, CancelledBackfillKeepsTheBatchesWritten) {
  // 201 stocks, each with S6 on day 130: two batches of the bar signals.
  rt->duck->execute(
      "INSERT INTO securities (symbol, market, type, board, is_st, delisted) SELECT printf('SZ:%06d', i), 'cn', "
      "'stock', 'main', false, false FROM range(201) t(i)");
  std::vector<db::Value> dv;
  for (auto d : days) dv.emplace_back(db::DateDays{d});
  rt->duck->execute(
      "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, turnover_pct) SELECT printf('SZ:%06d', "
      "s), d, 10, 10, 10, 10, 100, CASE WHEN k = 131 THEN 6.0 ELSE 1.0 END FROM range(201) a(s), "
      "(SELECT unnest(?::DATE[]) AS d, generate_subscripts(?::DATE[], 1) AS k) b",
      {db::Value(dv), db::Value(dv)});
  int checks = 0;
  EXPECT_THROW(backfill(*rt, days[139], 1, {}, [&] { return ++checks > 1; }), jobs::JobCancelled);
  EXPECT_EQ(count("SELECT count(*) FROM signal_events WHERE signal_id = 'S6'"), 200);
  EXPECT_EQ(backfill(*rt, days[139], 1), 201);
}

TEST_F(SignalStore, StatisticsAndHitLists) {
  for (const char* s : {"SZ:000001", "SZ:000002", "SZ:000003"}) {
    stock(s);
    for (std::size_t i = 0; i < 60; ++i) bar(s, days[i], 10, 10 + 0.01 * static_cast<double>(i));
    feature(s, days[40]);
  }
  // Suspended after day 41: its exits lie past the baseline's cap of 45
  // calendar days after the last event and never count.
  stock("SZ:000004");
  for (std::size_t i = 0; i < 90; ++i)
    if (i <= 41 || i >= 80) bar("SZ:000004", days[i], 10, i >= 80 ? 20 : 10);
  auto event = [&](const char* id, const char* s, std::int32_t d, double score, std::optional<double> r5,
                   std::optional<double> r20, bool blocked = false) {
    rt->duck->execute("INSERT INTO signal_events VALUES (?, ?, ?, ?, 'r', ?, ?, ?, ?)",
                      {std::string(id), std::string(s), db::DateDays{d}, score, r5 ? db::Value(*r5) : db::Value(),
                       r20 ? db::Value(*r20) : db::Value(), r20 ? db::Value(-2.0) : db::Value(), blocked});
  };
  event("S1", "SZ:000001", days[40], 0.6, 1.0, 3.0);
  event("S4", "SZ:000001", days[40], 0.7, -1.0, std::nullopt);
  event("S4", "SZ:000002", days[40], 0.9, 2.0, 4.0);
  event("S1", "SZ:000003", days[40], 0.7, 5.0, std::nullopt, /*blocked=*/true);
  EXPECT_EQ(compute_stats(*rt, SysTime{}), 48);
  const auto defs = defs_with_stats(*rt);
  ASSERT_EQ(defs.size(), 6u);
  std::vector<std::string> order;
  for (const auto& s : defs[0].stats) order.push_back(s.universe + "/" + std::to_string(s.horizon));
  EXPECT_EQ(order, (std::vector<std::string>{"all/5", "all/20", "hs300/5", "hs300/20", "zz1000/5", "zz1000/20", "zz500/5",
                                             "zz500/20"}));
  EXPECT_EQ(defs[0].stats[0].n, 1);  // S1: the blocked event counts nowhere
  EXPECT_EQ(defs[3].stats[0].n, 2);  // S4 over 5 bars
  EXPECT_EQ(defs[3].stats[1].n, 1);  // and over 20
  EXPECT_EQ(defs[3].stats[0].median_ret_pct, 0.5);
  EXPECT_EQ(defs[3].stats[0].win_ratio, 0.5);
  EXPECT_EQ(defs[3].stats[1].mean_max_dd_pct, -2.0);
  EXPECT_FALSE(defs[3].stats[0].mean_max_dd_pct.has_value());
  // Baseline over every stock from the first to the last event day: 10.45 / 10.
  ASSERT_TRUE(defs[3].stats[0].base_mean_ret_pct.has_value());
  EXPECT_NEAR(*defs[3].stats[0].base_mean_ret_pct, 4.5, 1e-9);
  EXPECT_EQ(defs[3].stats[0].base_win_ratio, 1.0);
  EXPECT_EQ(defs[3].stats[2].n, 0);  // no hs300 members
  EXPECT_FALSE(defs[3].stats[2].win_ratio.has_value());

  EXPECT_EQ(requested_ids(std::string(" s1,,S4")), (std::vector<std::string>{"S1", "S4"}));
  const auto all = hits(*rt, std::nullopt, std::nullopt);
  ASSERT_EQ(all.rows.size(), 3u);
  EXPECT_EQ(all.date.days, days[40]);
  EXPECT_EQ(all.rows[0].symbol, "SZ:000001");  // 0.6 + 0.7
  EXPECT_NEAR(all.rows[0].score, 1.3, 1e-12);
  EXPECT_EQ(all.rows[1].symbol, "SZ:000002");  // 0.9
  const auto both = hits(*rt, days[40], std::string(" s1,,S4"), "all");
  ASSERT_EQ(both.rows.size(), 1u);
  EXPECT_EQ(both.rows[0].hits.size(), 2u);
  EXPECT_TRUE(hits(*rt, days[40], std::string("S9")).rows.empty());
  EXPECT_TRUE(hits(*rt, days[41], std::nullopt).rows.empty());
}

TEST_F(SignalStore, PresetCurveRebuildEqualsDailyAdvances) {
  // Two picks, then a rebalance into a stock that opens at the limit up.
  for (const char* s : {"SZ:000001", "SZ:000002", "SZ:000003"}) stock(s);
  for (std::size_t i = 0; i < 14; ++i) {
    const double up = 10 + 0.1 * static_cast<double>(i);
    bar("SZ:000001", days[i], up, up + 0.05);
    bar("SZ:000002", days[i], 10, 10);
    bar("SZ:000003", days[i], i == 6 ? 11.0 : 10, 10);
    bar("SH:000300", days[i], 4000, 4000 + static_cast<double>(i));
    feature("SZ:000001", days[i]);
  }
  auto pick = [&](std::size_t day, const char* s, double score) {
    rt->duck->execute("INSERT INTO screen_results VALUES ('value_roe', ?, ?, ?, '[]')", {db::DateDays{days[day]}, std::string(s), score});
  };
  pick(0, "SZ:000001", 2);
  pick(0, "SZ:000002", 1);
  pick(5, "SZ:000001", 2);
  pick(5, "SZ:000003", 1);
  pick(3, "SZ:000003", 3);  // a day between rebalances: never a target
  const std::vector<std::int32_t> range(days.begin(), days.begin() + 14);
  const auto rows = simulate(*rt, "value_roe", range);
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[0].equity, 1.0);
  EXPECT_EQ(rows[0].n_holdings, 0);
  EXPECT_EQ(rows[0].bench, 1.0);
  EXPECT_EQ(rows[1].n_holdings, 2);
  EXPECT_GT(rows[1].turnover_ratio, 0.99);
  EXPECT_EQ(rows[6].n_holdings, 1);  // SZ:000002 sold, SZ:000003 not bought at the limit up
  EXPECT_EQ(rows[7].n_holdings, 1);  // its share waits in cash for the next rebalance

  // The same curve built day by day after a rebuild over the first six days.
  rt->duck->execute("DELETE FROM preset_equity");
  rt->sync_state->set_cursor(PERF_TASK, "value_roe", std::nullopt);
  advance_day(*rt, range[5]);
  for (std::size_t i = 6; i < 14; ++i) EXPECT_EQ(advance_day(*rt, range[i]).at("value_roe"), 1);
  EXPECT_EQ(advance_day(*rt, range[13]).at("value_roe"), 0);
  const auto again = rt->duck->rows("SELECT equity, n_holdings FROM preset_equity WHERE screen_id = 'value_roe' ORDER BY date");
  ASSERT_EQ(again.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_NEAR(again[i][0].as_double(), rows[i].equity, 1e-12) << i;
    EXPECT_EQ(again[i][1].as_int(), rows[i].n_holdings) << i;
  }
  const auto st = rt->sync_state->get(PERF_TASK, "value_roe");
  ASSERT_TRUE(st && st->cursor);
  const auto state = SimState::load(*st->cursor);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_date, range[13]);
  EXPECT_EQ(SimState::load(state->dump())->dump(), state->dump());
  EXPECT_FALSE(SimState::load(R"({"k": 1})"));
  EXPECT_FALSE(SimState::load("{"));
  EXPECT_FALSE(SimState::load(""));

  const auto d = detail(*rt, "value_roe", 1);
  EXPECT_EQ(d.equity.size(), 14u);
  EXPECT_EQ(d.metrics.items.size(), 9u);
  ASSERT_EQ(d.recent.size(), 3u);  // rows 0, 5 and 10
  EXPECT_EQ(d.recent[2].symbols, (std::vector<std::string>{"SZ:000001", "SZ:000002"}));
  EXPECT_THROW(detail(*rt, "v12", 1), QxError);
  EXPECT_THROW(detail(*rt, "nope", 1), QxError);
}

TEST_F(SignalStore, PresetCurveExitsWaitForATradableOpen) {
  // Both held from day 1; day 5 selects nothing, so day 6 sells everything:
  // SZ:000001 goes, SZ:000002 opens at the limit down, has no bar on day 7
  // (valued at its last close) and is sold on day 8.
  for (const char* s : {"SZ:000001", "SZ:000002"}) stock(s);
  for (std::size_t i = 0; i < 10; ++i) {
    bar("SZ:000001", days[i], 10, 10);
    bar("SH:000300", days[i], 4000, 4000);
    feature("SZ:000001", days[i]);
    const double b = i < 6 ? 10 : i == 6 ? 9 : 9.5;
    if (i != 7) bar("SZ:000002", days[i], b, b);
  }
  for (const char* s : {"SZ:000001", "SZ:000002"})
    rt->duck->execute("INSERT INTO screen_results VALUES ('value_roe', ?, ?, 1, '[]')", {db::DateDays{days[0]}, std::string(s)});
  const std::vector<std::int32_t> range(days.begin(), days.begin() + 10);
  const auto rows = simulate(*rt, "value_roe", range);
  ASSERT_EQ(rows.size(), 10u);
  const std::vector<std::int64_t> held = {0, 2, 2, 2, 2, 2, 1, 1, 0, 0};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(rows[i].n_holdings, held[i]) << i;
  EXPECT_EQ(rows[7].equity, rows[6].equity);  // the suspended day keeps its last close
  EXPECT_GT(rows[8].equity, rows[7].equity);  // sold at 9.5

  // Rebuilt to day 5, then advanced day by day: the same curve.
  rt->duck->execute("DELETE FROM preset_equity");
  rt->sync_state->set_cursor(PERF_TASK, "value_roe", std::nullopt);
  advance_day(*rt, range[5]);
  for (std::size_t i = 6; i < 10; ++i) advance_day(*rt, range[i]);
  const auto again = rt->duck->rows("SELECT equity FROM preset_equity WHERE screen_id = 'value_roe' ORDER BY date");
  ASSERT_EQ(again.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(again[i][0].as_double(), rows[i].equity, 1e-12) << i;
}

TEST_F(SignalStore, PresetCurveTrimsAWinnerToItsWeight) {
  // SZ:000001 rises 5 % a day while SZ:000002 stays flat; day 5 picks both
  // again, so day 6 sells part of the winner and buys the other up to w.
  for (const char* s : {"SZ:000001", "SZ:000002"}) stock(s);
  double up = 10;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i >= 2) up = std::round(up * 105) / 100;
    bar("SZ:000001", days[i], up, up);
    bar("SZ:000002", days[i], 10, 10);
    feature("SZ:000001", days[i]);
  }
  for (std::size_t day : {0, 5})
    for (const char* s : {"SZ:000001", "SZ:000002"})
      rt->duck->execute("INSERT INTO screen_results VALUES ('value_roe', ?, ?, 1, '[]')", {db::DateDays{days[day]}, std::string(s)});
  const std::vector<std::int32_t> range(days.begin(), days.begin() + 7);
  const auto rows = simulate(*rt, "value_roe", range);
  EXPECT_GT(rows[6].turnover_ratio, 0);
  const auto state = SimState::load(*rt->sync_state->get(PERF_TASK, "value_roe")->cursor);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->holdings.size(), 2u);
  std::map<std::string, double> shares(state->holdings.begin(), state->holdings.end());
  const auto open6 = rt->duck->scalar("SELECT open FROM bars_daily WHERE symbol = 'SZ:000001' AND date = ?",
                                      {db::DateDays{days[6]}}).as_double();
  const double winner = shares["SZ:000001"] * open6, other = shares["SZ:000002"] * 10;
  EXPECT_NEAR(winner / other, 1.0, 0.002);  // both at w, the buy net of its cost
}

TEST_F(SignalStore, PresetCurveWithoutPricesGoesOn) {
  // A pick that never traded and no index bars: the curve runs flat in cash.
  stock("SZ:000009");
  rt->duck->execute("INSERT INTO screen_results VALUES ('value_roe', ?, 'SZ:000009', 1, '[]')", {db::DateDays{days[0]}});
  const std::vector<std::int32_t> range(days.begin(), days.begin() + 7);
  const auto rows = simulate(*rt, "value_roe", range);
  ASSERT_EQ(rows.size(), 7u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.equity, 1.0);
    EXPECT_EQ(r.n_holdings, 0);
    EXPECT_FALSE(r.bench.has_value());
  }
}

TEST(PresetMetrics, FiguresNeedEnoughRows) {
  std::vector<EquityRow> rows;
  for (int i = 0; i < 59; ++i)
    rows.push_back({*parse_iso_date("2026-01-05") + i, 1.0 + 0.001 * (i % 3), std::nullopt, 0, i % 2 ? 0.1 : 0.0});
  auto m = metrics(rows);
  ASSERT_EQ(m.size(), 9u);
  EXPECT_EQ(m[0].first, "ret_1m_pct");
  EXPECT_TRUE(m[0].second.has_value());
  EXPECT_FALSE(m[1].second.has_value());  // 63 rows needed
  EXPECT_FALSE(m[2].second.has_value());  // every row in the last row's year
  EXPECT_FALSE(m[4].second.has_value());  // 59 rows: no sharpe
  EXPECT_NEAR(*m[7].second, 0.1, 1e-12);
  EXPECT_NEAR(*m[8].second, 0.1, 1e-9);  // no benchmark: B = 1, and 1.001 / 1.0
  EXPECT_TRUE(metrics({}).front().second == std::nullopt);
}

}  // namespace
}  // namespace qx::screener
