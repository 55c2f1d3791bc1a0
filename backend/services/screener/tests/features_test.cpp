// The nightly feature table over a real market database seeded by hand: which
// rows exist, the joins of the other tables, the cross-section ranks, the
// event step of a single-day run, cancellation between chunks, and the
// readiness check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/jobs/job.h"
#include "services/market/watchlists.h"
#include "services/screener/features.h"
#include "services/screener/fields.h"

namespace qx::screener {
namespace {

std::int32_t day(const char* iso) { return *parse_iso_date(iso); }

class Features : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  const std::int32_t d = day("2025-12-31");  // the run's date; bars every day up to it

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-features-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    rt->watchlists = std::make_shared<WatchlistService>(*rt);
  }
  void TearDown() override {
    rt->watchlists.reset();
    rt->duck.reset();
    std::filesystem::remove_all(dir);
  }

  void security(const std::string& symbol, const std::string& market = "cn", const std::string& board = "main") {
    rt->duck->execute(
        "INSERT INTO securities (symbol, market, type, board, is_st, sw_l1_name, gics_sector) VALUES (?, ?, 'stock', ?, "
        "false, ?, ?)",
        {symbol, market, board, market == "cn" ? db::Value("银行") : db::Value(), market == "us" ? db::Value("Energy") : db::Value()});
  }
  // `n` daily bars ending on `last`, the close growing by `step` a day.
  void bars(const std::string& symbol, std::int32_t last, int n, double step, std::vector<std::int32_t> skip = {}) {
    Table t({Column("symbol", ColType::Text), Column("date", ColType::Date), Column::of_f64("open", {}),
             Column::of_f64("high", {}), Column::of_f64("low", {}), Column::of_f64("close", {}),
             Column::of_f64("volume", {}), Column::of_f64("amount", {}), Column::of_f64("turnover_pct", {})});
    for (int i = 0; i < n; ++i) {
      const std::int32_t dt = last - n + 1 + i;
      if (std::find(skip.begin(), skip.end(), dt) != skip.end()) continue;
      const double c = 10.0 * (1 + step * i);
      auto& cols = t.columns();
      cols[0].push_text(symbol);
      cols[1].push_int(dt);
      for (std::size_t k : {2u, 5u}) cols[k].push(c);
      cols[3].push(c * 1.01);
      cols[4].push(c * 0.99);
      cols[6].push(1e6);
      cols[7].push(c * 1e6);
      cols[8].push(1.0);
    }
    rt->duck->upsert_df("bars_daily", t);
  }
  db::Row row(const std::string& symbol, std::int32_t dt, const std::string& cols) {
    auto r = rt->duck->one("SELECT " + cols + " FROM features_daily WHERE symbol = ? AND date = ?",
                           {symbol, db::DateDays{dt}});
    EXPECT_TRUE(r.has_value()) << symbol << " " << iso_date(dt);
    return r.value_or(db::Row{});
  }
  std::int64_t run(std::vector<std::int32_t> dates, bool events = false) {
    FeatureRun r;
    r.events = events;
    r.now = *parse_iso_time("2026-01-01T08:00:00Z");
    return compute_features(*rt, "cn", std::move(dates), r);
  }
};

TEST_F(Features, RowsExistOnlyWhereAStockTradedAndTheRanksCrossTheMarket) {
  for (const char* s : {"SH:600000", "SH:600001", "SH:600002", "SH:600003"}) security(s);
  bars("SH:600000", d, 200, 0.002);
  bars("SH:600001", d, 200, 0.0);
  bars("SH:600002", d, 200, -0.001, {d - 1});  // suspended the day before
  bars("SH:600003", d, 100, 0.001);             // too short for a 120-day return
  bars("SH:000300", d, 60, 0.001);              // the market's index, rising
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(run({d - 1, d}), 7);
  // The suspended stock has no row that day; the next day compares with its
  // last traded bar (two days back).
  EXPECT_FALSE(rt->duck->one("SELECT 1 FROM features_daily WHERE symbol = 'SH:600002' AND date = ?",
                             {db::DateDays{d - 1}}));
  const double c0 = 10.0 * (1 - 0.001 * 197), c1 = 10.0 * (1 - 0.001 * 199);
  EXPECT_NEAR(row("SH:600002", d, "change_pct")[0].as_double(), (c1 / c0 - 1) * 100, 1e-9);

  EXPECT_DOUBLE_EQ(row("SH:600000", d, "rs_rank_120")[0].as_double(), 100.0);
  EXPECT_DOUBLE_EQ(row("SH:600001", d, "rs_rank_120")[0].as_double(), 50.0);
  EXPECT_DOUBLE_EQ(row("SH:600002", d, "rs_rank_120")[0].as_double(), 0.0);
  EXPECT_TRUE(row("SH:600003", d, "rs_rank_120")[0].is_null());
  EXPECT_TRUE(row("SH:600000", d, "mkt_above_ma50")[0].as_bool());
  // Current security state on every row; lhb_today never null on cn rows;
  // computed_at is the run's instant in UTC.
  const auto r = row("SH:600000", d - 1, "sw_l1_name, is_st, lhb_today, market, computed_at, dividend_yield_pct");
  EXPECT_EQ(r[0].as_text(), "银行");
  EXPECT_FALSE(r[1].as_bool());
  EXPECT_FALSE(r[2].as_bool());
  EXPECT_EQ(r[3].as_text(), "cn");
  EXPECT_EQ(r[4].debug_string(), db::Value(db::InstantUs{1767254400000000LL}).debug_string());
  EXPECT_TRUE(r[5].is_null());
  // Nothing stored is NaN or infinite.
  std::string any_bad = "SELECT count(*) FROM features_daily WHERE false";
  for (const auto& c : FEATURE_COLUMNS())
    if (c.kind == ColumnKind::real) any_bad += " OR isnan(" + std::string(c.name) + ") OR isinf(" + std::string(c.name) + ")";
  EXPECT_EQ(rt->duck->scalar(any_bad).as_int(), 0);
  // A rerun rewrites the same keys.
  EXPECT_EQ(run({d}), 4);
  EXPECT_EQ(rt->duck->scalar("SELECT count(*) FROM features_daily").as_int(), 7);
}

TEST_F(Features, OtherTablesJoinBySameDateOrAsOf) {
  security("SH:600000");
  bars("SH:600000", d, 60, 0.001);
  // Metrics: 300 days with a positive PE, then -12 on the run's date.
  for (int i = 0; i < 300; ++i) {
    const std::int32_t dt = d - 300 + i;
    rt->duck->execute("INSERT INTO daily_metrics (symbol, date, total_mv, float_mv, pe_ttm, pb) VALUES (?, ?, 1e10, 5e9, ?, ?)",
                      {"SH:600000", db::DateDays{dt}, 10.0 + i % 50, 1.0 + i % 7});
  }
  rt->duck->execute("INSERT INTO daily_metrics (symbol, date, total_mv, float_mv, pe_ttm, pb) VALUES (?, ?, 1e10, 5e9, -12, 2)",
                    {"SH:600000", db::DateDays{d}});
  // Flows on 25 days ending the day before the run's date (none on it).
  for (int i = 0; i < 25; ++i)
    rt->duck->execute("INSERT INTO fund_flow_daily (symbol, date, main_net, main_pct) VALUES ('SH:600000', ?, ?, 1)",
                      {db::DateDays{d - 25 + i}, i % 2 == 0 ? 1e6 : -5e5});
  // Margin every day.
  for (int i = 0; i < 10; ++i)
    rt->duck->execute("INSERT INTO margin_daily (symbol, date, rz_balance) VALUES ('SH:600000', ?, ?)",
                      {db::DateDays{d - 9 + i}, 100.0 + i});
  // Two periods; the later one is announced after the run's date.
  rt->duck->execute(
      "INSERT INTO fin_periods (symbol, period, eps, net_profit_yoy_pct, roe_pct, ocfps, announce_date) VALUES "
      "('SH:600000', DATE '2025-06-30', 0.5, 12, 6, 1.0, DATE '2025-08-20'), "
      "('SH:600000', DATE '2025-09-30', 0.8, -3, 9, 0.4, DATE '2026-01-20')");
  rt->duck->execute(
      "INSERT INTO holder_counts (symbol, end_date, holders_change_pct, announce_date) VALUES "
      "('SH:600000', DATE '2025-03-31', -2, DATE '2025-04-20'), ('SH:600000', DATE '2025-06-30', -3, NULL), "
      "('SH:600000', DATE '2025-09-30', 5, DATE '2026-01-05')");
  rt->duck->execute("INSERT INTO lhb_daily (date, symbol, reason) VALUES (?, 'SH:600000', 'x')", {db::DateDays{d}});
  rt->duck->execute("INSERT INTO lhb_inst_daily (date, symbol, inst_net) VALUES (?, 'SH:600000', -3e6)",
                    {db::DateDays{d}});
  run({d - 1, d});
  const auto r = row("SH:600000", d,
                     "pe_ttm, pe_rank_3y_pct, main_net, main_net_5d, main_net_20d, main_pos_days_5, "
                     "main_net_5d_float_pct, rz_balance_chg_5d_pct, eps, roe_ann_pct, ocf_to_eps, np_yoy_pos_q, "
                     "holders_chg_pct, holders_dec_periods, lhb_today, lhb_inst_net, pb_rank_3y_pct");
  EXPECT_EQ(r[0].as_double(), -12);
  EXPECT_TRUE(r[1].is_null());
  EXPECT_TRUE(r[2].is_null());  // no flow row that day
  // The last five flow rows: i = 20..24 -> +1e6 three times, -5e5 twice.
  EXPECT_DOUBLE_EQ(r[3].as_double(), 2e6);
  EXPECT_DOUBLE_EQ(r[4].as_double(), 10 * 1e6 - 10 * 5e5);
  EXPECT_EQ(r[5].as_int(), 3);
  EXPECT_DOUBLE_EQ(r[6].as_double(), 2e6 / 5e9 * 100);
  EXPECT_NEAR(r[7].as_double(), (109.0 / 104.0 - 1) * 100, 1e-9);
  EXPECT_DOUBLE_EQ(r[8].as_double(), 0.5);  // the period announced later is not used
  EXPECT_DOUBLE_EQ(r[9].as_double(), 12.0);
  EXPECT_DOUBLE_EQ(r[10].as_double(), 2.0);
  EXPECT_EQ(r[11].as_int(), 1);
  EXPECT_DOUBLE_EQ(r[12].as_double(), -3);  // counted from its end date
  EXPECT_EQ(r[13].as_int(), 2);
  EXPECT_TRUE(r[14].as_bool());
  EXPECT_DOUBLE_EQ(r[15].as_double(), -3e6);
  EXPECT_FALSE(r[16].is_null());
  const auto prev = row("SH:600000", d - 1, "pe_rank_3y_pct, main_net, lhb_today, lhb_inst_net");
  EXPECT_FALSE(prev[0].is_null());
  EXPECT_FALSE(prev[1].is_null());
  EXPECT_FALSE(prev[2].as_bool());
  EXPECT_TRUE(prev[3].is_null());
}

TEST_F(Features, EventFieldsOnlyOnSingleDayRuns) {
  security("SH:600000");
  bars("SH:600000", d, 30, 0.0);
  rt->duck->execute(
      "INSERT INTO events_calendar (id, type, date, symbol, payload, title, source) VALUES "
      "('a', 'earnings', ?, 'SH:600000', NULL, 'a', 'em'), ('b', 'earnings', ?, 'SH:600000', NULL, 'b', 'em'), "
      "('c', 'unlock', ?, 'SH:600000', '{\"ratio_pct\": 3.5}', 'c', 'em'), "
      "('d', 'dividend', ?, 'SH:600000', 'not json', 'd', 'em')",
      {db::DateDays{d + 20}, db::DateDays{d + 10}, db::DateDays{d + 3}, db::DateDays{d}});
  // The day's popularity snapshots (China date of the UTC stamp), the latest counts.
  rt->duck->execute(
      "INSERT INTO hot_snapshots (source, ts, symbol, rank) VALUES ('em', TIMESTAMP '2025-12-31 01:00:00', 'SH:600000', 7), "
      "('em', TIMESTAMP '2025-12-31 06:00:00', 'SH:600000', 42), ('em', TIMESTAMP '2025-12-31 17:00:00', 'SH:600000', 1)");
  run({d}, true);
  const auto r = row("SH:600000", d, "days_to_earnings, days_to_unlock, unlock_ratio_pct, days_to_ex_div, hot_rank_em");
  EXPECT_EQ(r[0].as_int(), 10);
  EXPECT_EQ(r[1].as_int(), 3);
  EXPECT_DOUBLE_EQ(r[2].as_double(), 3.5);
  EXPECT_EQ(r[3].as_int(), 0);
  EXPECT_EQ(r[4].as_int(), 42);
  run({d - 1, d}, true);  // more than one date: no event step
  for (const auto& v : row("SH:600000", d, "days_to_earnings, days_to_unlock, unlock_ratio_pct, days_to_ex_div, hot_rank_em"))
    EXPECT_TRUE(v.is_null());
}

TEST_F(Features, ACancelledRunKeepsItsWrittenChunks) {
  rt->duck->execute(
      "INSERT INTO securities (symbol, market, type, board) SELECT 'SZ:' || (100000 + i), 'cn', 'stock', 'main' "
      "FROM range(301) t(i)");
  rt->duck->execute(
      "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume, amount, turnover_pct) "
      "SELECT 'SZ:' || (100000 + i), ?::DATE - k::INTEGER, 10, 10.1, 9.9, 10, 1e6, 1e7, 1 FROM range(301) a(i), range(3) b(k)",
      {db::DateDays{d}});
  int checks = 0;
  std::vector<std::string> texts;
  FeatureRun r;
  r.cancelled = [&] { return ++checks == 2; };
  r.progress = [&](double, double, const std::string& t) { texts.push_back(t); };
  EXPECT_THROW(compute_features(*rt, "cn", {d}, r), jobs::JobCancelled);
  EXPECT_EQ(texts, (std::vector<std::string>{"CN 特征 0/301"}));
  EXPECT_EQ(rt->duck->scalar("SELECT count(*) FROM features_daily").as_int(), 300);
  texts.clear();
  r.cancelled = nullptr;
  EXPECT_EQ(compute_features(*rt, "cn", {d}, r), 301);
  EXPECT_EQ(texts, (std::vector<std::string>{"CN 特征 0/301", "CN 特征 300/301", "CN 特征完成"}));
}

TEST_F(Features, UsRowsCoverGicsMembersAndWatchlistSymbols) {
  security("US:XOM", "us");
  security("US:WATCH", "us");
  security("US:NONE", "us");
  rt->duck->execute("INSERT INTO group_members (taxonomy, group_code, symbol) VALUES ('gics', '10', 'US:XOM')");
  rt->sqlite->execute("INSERT INTO watchlist_items (group_id, symbol, added_at) VALUES (1, 'US:WATCH', '2025-01-01')");
  for (const char* s : {"US:XOM", "US:WATCH", "US:NONE"}) bars(s, d, 30, 0.01);
  EXPECT_EQ(target_symbols(*rt, "us"), (std::vector<std::string>{"US:WATCH", "US:XOM"}));
  // A weekly market value carried to the day's price.
  rt->duck->execute("INSERT INTO daily_metrics (symbol, date, total_mv, pe_ttm) VALUES ('US:XOM', ?, 1e9, 15)",
                    {db::DateDays{d - 5}});
  FeatureRun run;
  EXPECT_EQ(compute_features(*rt, "us", {d}, run), 2);
  const auto r = row("US:XOM", d, "total_mv, pe_ttm, gics_sector, is_st, sw_l1_name, turnover_pct, lhb_today");
  EXPECT_NEAR(r[0].as_double(), 1e9 * (1 + 0.01 * 29) / (1 + 0.01 * 24), 1e-3);
  EXPECT_DOUBLE_EQ(r[1].as_double(), 15);
  EXPECT_EQ(r[2].as_text(), "Energy");
  for (std::size_t i = 3; i < r.size(); ++i) EXPECT_TRUE(r[i].is_null()) << i;
}

TEST_F(Features, ReadinessNamesTheFillingJob) {
  EXPECT_EQ(latest_date(*rt, "cn"), std::nullopt);
  try {
    ensure_ready(*rt, "cn");
    FAIL() << "no rows yet";
  } catch (const QxError& e) {
    EXPECT_EQ(e.http_status(), 409);
    EXPECT_EQ(e.code(), "DATA_NOT_READY");
    ASSERT_NE(e.detail(), nullptr);
    EXPECT_TRUE((*e.detail())["job_id"].is_null());
  }
  security("SH:600000");
  bars("SH:600000", d, 5, 0.0);
  run({d - 2, d});
  EXPECT_EQ(ensure_ready(*rt, "cn"), d);
  EXPECT_THROW(ensure_ready(*rt, "us"), QxError);
}

}  // namespace
}  // namespace qx::screener
