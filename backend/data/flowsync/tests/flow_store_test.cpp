// The market-structure tables against a real market database built by the
// shipped migrations: day replacement of the limit pools, the breadth row
// that keeps other writers' columns, the whole-report-date replacement of the
// float holders, the key rules of the writers, and the date and pool rules
// the jobs share.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/flowsync/flow_store.h"

namespace qx::flowsync {
namespace {

namespace fs = std::filesystem;

std::int32_t day(const char* iso) { return *parse_iso_date(iso); }

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "qx-flowsync-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

class FlowStore : public ::testing::Test {
 protected:
  TempFolder dir;
  db::DuckDB duck{dir / "market.duckdb"};
  void SetUp() override { db::migrate_duck(duck); }

  std::int64_t count(const std::string& sql) { return duck.scalar(sql).as_int(); }
};

Table pool(std::vector<std::string> symbols, std::vector<double> streaks, std::vector<double> changes = {}) {
  Column sym("symbol", ColType::Text), streak("streak", ColType::F64), chg("change_pct", ColType::F64);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    sym.push_text(symbols[i]);
    streak.push(i < streaks.size() ? streaks[i] : NAN);
    chg.push(i < changes.size() ? changes[i] : NAN);
  }
  return Table({sym, streak, chg});
}

// ---- rules ---------------------------------------------------------------------

TEST(FlowRules, MonthsOfTheBackfill) {
  auto m = months(day("2026-12-13"), BACKFILL_YEARS);
  ASSERT_EQ(m.size(), 37u);
  EXPECT_EQ(m.front().key, "2023-12");
  EXPECT_EQ(iso_date(m.front().first), "2023-12-01");
  EXPECT_EQ(iso_date(m.front().last), "2023-12-31");
  EXPECT_EQ(m.back().key, "2026-12");
  EXPECT_EQ(iso_date(m.back().last), "2026-12-13");  // cut to the end date
  EXPECT_EQ(iso_date(m[2].last), "2024-02-29");
}

TEST(FlowRules, ReportPeriods) {
  struct Case {
    const char* today;
    const char* latest;
    const char* before;
  };
  for (const auto& c : {Case{"2026-01-10", "2025-12-31", "2025-09-30"}, Case{"2026-04-05", "2026-03-31", "2025-12-31"},
                        Case{"2026-03-31", "2025-12-31", "2025-09-30"}, Case{"2026-10-16", "2026-09-30", "2026-06-30"}}) {
    auto latest = latest_report_date(day(c.today));
    EXPECT_EQ(iso_date(latest), c.latest) << c.today;
    EXPECT_EQ(iso_date(report_before(latest)), c.before) << c.today;
  }
  struct Div {
    const char* today;
    std::vector<std::string> want;
  };
  for (const auto& c : {Div{"2026-01-10", {"2025-06-30", "2025-12-31"}}, Div{"2026-07-01", {"2025-12-31", "2026-06-30"}}}) {
    std::vector<std::string> got;
    for (auto d : dividend_periods(day(c.today))) got.push_back(iso_date(d));
    EXPECT_EQ(got, c.want) << c.today;
  }
}

TEST(FlowRules, PoolStatistics) {
  std::map<std::string, Table, std::less<>> pools;
  pools["zt"] = pool({}, {});
  auto empty = stats_of(pools);
  EXPECT_EQ(empty.max_streak, 0);
  EXPECT_EQ(empty.limit_up, 0);

  pools["zt"] = pool({"SH:600001", "SZ:000001"}, {NAN, NAN});
  EXPECT_EQ(stats_of(pools).max_streak, std::nullopt);  // rows but no numeric streak

  pools["zt"] = pool({"SH:600001", "SZ:000001", "SZ:300001"}, {2, NAN, 5});
  pools["dt"] = pool({"SH:600002"}, {});
  pools["zb"] = pool({"SH:600003", "SH:600004"}, {});
  pools["prev_zt"] = pool({"SH:600005", "SH:600006", "SH:600007"}, {}, {2.0, NAN, -1.0});
  auto s = stats_of(pools);
  EXPECT_EQ(s.limit_up, 3);
  EXPECT_EQ(s.limit_down, 1);
  EXPECT_EQ(s.broken, 2);
  EXPECT_EQ(s.max_streak, 5);
  EXPECT_DOUBLE_EQ(*s.prev_zt_avg_change_pct, 0.5);
}

// ---- writers -------------------------------------------------------------------------

TEST_F(FlowStore, SecondPoolRunReplacesTheDayEntirely) {
  const auto d = day("2026-10-15");
  std::map<std::string, Table, std::less<>> first;
  first["zt"] = pool({"SH:600001", "SH:600001", "SZ:000001"}, {2.4, 9, NAN});  // a repeat keeps the first row
  first["dt"] = pool({"SH:600002"}, {1});
  EXPECT_EQ(save_pools(duck, d, first), 3);
  save_pools(duck, d - 1, first);  // another day stays untouched
  EXPECT_EQ(count("SELECT streak FROM zt_pool_daily WHERE symbol = 'SH:600001' AND date = DATE '2026-10-15'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM zt_pool_daily WHERE streak IS NULL"), 2);

  std::map<std::string, Table, std::less<>> second;
  second["zt"] = pool({"SZ:300001"}, {3});
  save_pools(duck, d, second);
  EXPECT_EQ(count("SELECT count(*) FROM zt_pool_daily WHERE date = DATE '2026-10-15'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM zt_pool_daily WHERE date = DATE '2026-10-14'"), 3);

  std::map<std::string, Table, std::less<>> none;  // a day of empty pools leaves no rows of that day
  EXPECT_EQ(save_pools(duck, d, none), 0);
  EXPECT_EQ(count("SELECT count(*) FROM zt_pool_daily WHERE date = DATE '2026-10-15'"), 0);
}

TEST_F(FlowStore, BreadthRowKeepsTheColumnsItDoesNotName) {
  duck.execute(
      "INSERT INTO market_breadth_daily (market, date, up, down, flat, amount, temperature) "
      "VALUES ('cn', DATE '2026-10-15', 3000, 2000, 100, 1.2e12, 61.5)");
  PoolStats s;
  s.limit_up = 50;
  s.max_streak = 4;
  save_breadth(duck, day("2026-10-15"), s, std::nullopt);
  auto row = duck.one("SELECT up, limit_up, max_streak, temperature, prev_zt_avg_change_pct FROM market_breadth_daily");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].as_int(), 3000);
  EXPECT_EQ((*row)[1].as_int(), 50);
  EXPECT_EQ((*row)[2].as_int(), 4);
  EXPECT_DOUBLE_EQ((*row)[3].as_double(), 61.5);
  EXPECT_TRUE((*row)[4].is_null());

  std::map<std::string, Table, std::less<>> empty_day;
  empty_day["zt"] = pool({}, {});
  save_breadth(duck, day("2026-10-15"), stats_of(empty_day), LiveBreadth{10, 20, 30, 5.0});
  EXPECT_EQ(count("SELECT up FROM market_breadth_daily"), 10);
  EXPECT_EQ(count("SELECT max_streak FROM market_breadth_daily"), 0);  // an empty limit-up pool has streak 0
}

Table holders(const char* report_date, int n, const char* prefix) {
  Column rd("report_date", ColType::Date), sym("symbol", ColType::Text), name("holder_name", ColType::Text),
      shares("shares", ColType::F64);
  for (int i = 0; i < n; ++i) {
    rd.push_int(day(report_date));
    sym.push_text("SH:600519");
    name.push_text(std::string(prefix) + std::to_string(i));
    shares.push(1000.0 * i);
  }
  return Table({rd, sym, name, shares});
}

TEST_F(FlowStore, WholeMarketHoldersReplaceOneReportDate) {
  replace_float_holders_all(duck, day("2026-06-30"), holders("2026-06-30", 5, "old"));
  replace_float_holders_all(duck, day("2026-03-31"), holders("2026-03-31", 4, "q1"));
  EXPECT_EQ(replace_float_holders_all(duck, day("2026-06-30"), holders("2026-06-30", 3, "new")), 3);
  EXPECT_EQ(count("SELECT count(*) FROM float_holders WHERE report_date = DATE '2026-06-30'"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM float_holders WHERE holder_name LIKE 'old%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM float_holders WHERE report_date = DATE '2026-03-31'"), 4);

  // Rows of one stock: its symbol, no announce date.
  auto one = holders("2026-06-30", 2, "per-stock");
  EXPECT_EQ(save_float_holders(duck, "SZ:000001", one), 2);
  EXPECT_EQ(save_float_holders(duck, "SZ:000001", one), 2);  // the same keys again replace, never duplicate
  EXPECT_EQ(count("SELECT count(*) FROM float_holders WHERE symbol = 'SZ:000001' AND announce_date IS NULL"), 2);
}

TEST_F(FlowStore, KeysOfTheListAndTheFlows) {
  Column d("date", ColType::Date), sym("symbol", ColType::Text), reason("reason", ColType::Text), net("net_buy", ColType::F64);
  for (auto r : {"a", "b"}) {
    d.push_int(day("2026-10-15"));
    sym.push_text("SZ:000048");
    reason.push_text(r);
    net.push(1.0);
  }
  d.push_int(day("2026-10-15"));
  sym.push_text("SH:600519");
  reason.push_null();
  net.push(2.0);
  EXPECT_EQ(save_lhb(duck, Table({d, sym, reason, net})), 3);
  EXPECT_EQ(count("SELECT count(*) FROM lhb_daily WHERE reason = ''"), 1);  // a missing reason is empty text

  Column fsym("symbol", ColType::Text), main("main_net", ColType::F64);
  fsym.push_text("SH:600519");
  main.push(5.0);
  fsym.push_null();  // a row without a symbol is not stored
  main.push(6.0);
  EXPECT_EQ(save_flow_rank(duck, Table({fsym, main}), day("2026-10-15"), "em.stock_individual_fund_flow_rank"), 1);
  main.f64[0] = 7.0;  // a second run of the same day replaces the day's values
  EXPECT_EQ(save_flow_rank(duck, Table({fsym, main}), day("2026-10-15"), "em.stock_individual_fund_flow_rank"), 1);
  EXPECT_EQ(count("SELECT CAST(main_net AS BIGINT) FROM fund_flow_daily"), 7);
  EXPECT_EQ(count("SELECT count(*) FROM fund_flow_daily WHERE source = 'em.stock_individual_fund_flow_rank'"), 1);
}

}  // namespace
}  // namespace qx::flowsync
