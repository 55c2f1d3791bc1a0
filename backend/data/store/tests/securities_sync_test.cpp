// SecuritiesRepo and SyncStateRepo on a real market database file.
#include <gtest/gtest.h>

#include <string>

#include "core/base/clock.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "data/store/tests/store_fixture.h"

namespace qx {
namespace {

using namespace store_test;

class SecuritiesTest : public StoreDb {};

Table full_rows() {
  return table({texts("symbol", {"SH:600000", "SZ:000001", "SZ:000002", "SH:000300"}),
                texts("market", {"cn", "cn", "cn", "cn"}), texts("type", {"stock", "stock", "stock", "index"}),
                texts("name", {"浦发银行", "平安银行", "万科A", "沪深300"}), bools("is_st", {1, 0, 0, 0}),
                bools("delisted", {0, -1, 1, 0}), nums("total_shares", {2.9e10, 1.9e10, 1.1e10, nan_value()}),
                texts("sw_l1_name", {"银行", "银行", "房地产", ""})});
}

TEST_F(SecuritiesTest, PartialUpsertKeepsWhatOtherJobsOwn) {
  ManualClock clock(from_micros(1'700'000'000'000'000));
  auto clk = std::shared_ptr<const Clock>(&clock, [](const Clock*) {});
  SecuritiesRepo repo(duck, clk);
  const std::vector<std::string> cols = {"symbol", "market", "type", "name", "is_st", "delisted", "total_shares",
                                         "sw_l1_name"};
  EXPECT_EQ(repo.upsert(full_rows(), cols), 4);
  const auto gen = repo.generation();
  clock.advance(std::chrono::hours(1));
  // A name registration touches only its own columns.
  EXPECT_EQ(repo.upsert(table({texts("symbol", {"SH:600000", "SH:600519"}), texts("name", {"浦发", "贵州茅台"}),
                               texts("name_norm", {"浦发", "贵州茅台"})}),
                        {"symbol", "name", "name_norm"}),
            2);
  EXPECT_GT(repo.generation(), gen);
  auto row = repo.get("SH:600000");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "浦发");
  EXPECT_EQ(row->name_norm, "浦发");
  EXPECT_EQ(row->total_shares, 2.9e10);
  EXPECT_EQ(row->sw_l1_name, "银行");
  EXPECT_EQ(row->is_st, true);
  EXPECT_EQ(row->market, "cn");
  EXPECT_EQ(row->adj_version, 0);
  EXPECT_EQ(row->updated_at, clock.now());
  auto fresh = repo.get("SH:600519");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->adj_version, 0);  // never NULL, even for a row created by a partial upsert
  EXPECT_FALSE(fresh->market);
  EXPECT_FALSE(repo.get("SH:688981"));
  EXPECT_TRUE(repo.exists("SH:600519"));
  EXPECT_EQ(repo.frame().num_cols(), SEC_COLUMNS.size());
}

TEST_F(SecuritiesTest, SymbolsLeaveOutRowsNotMarkedListed) {
  SecuritiesRepo repo(duck);
  repo.upsert(full_rows(), {"symbol", "market", "type", "delisted"});
  EXPECT_EQ(repo.symbols("cn"), (std::vector<std::string>{"SH:600000"}));
  EXPECT_EQ(repo.symbols("cn", {"stock", "index"}), (std::vector<std::string>{"SH:000300", "SH:600000"}));
  EXPECT_EQ(repo.symbols("cn", {"stock"}, true),
            (std::vector<std::string>{"SH:600000", "SZ:000001", "SZ:000002"}));
  EXPECT_TRUE(repo.symbols("us").empty());
}

TEST_F(SecuritiesTest, KeyTwiceStoresTheLastRow) {
  SecuritiesRepo repo(duck);
  EXPECT_EQ(repo.upsert(table({texts("symbol", {"SH:600000", "SH:600000"}), texts("name", {"old", "new"})}),
                        {"symbol", "name"}),
            2);
  EXPECT_EQ(repo.get("SH:600000")->name, "new");
  EXPECT_EQ(count_rows("SELECT count(*) FROM securities"), 1);
}

TEST_F(SecuritiesTest, BadColumnsFailBeforeAnyWrite) {
  SecuritiesRepo repo(duck);
  const Table f = table({texts("symbol", {"SH:600000"}), texts("name", {"x"})});
  struct Case {
    std::vector<std::string> cols;
    std::string names;
  } cases[] = {{{"symbol", "name", "market"}, "market"},
               {{"symbol", "name; DROP TABLE securities"}, "DROP TABLE"},
               {{"name"}, "symbol"}};
  for (const auto& c : cases) {
    try {
      repo.upsert(f, c.cols);
      ADD_FAILURE() << c.names;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(count_rows("SELECT count(*) FROM securities"), 0);
  EXPECT_EQ(repo.generation(), 0u);
  EXPECT_EQ(repo.upsert(Table(), {"symbol"}), 0);
}

TEST_F(SecuritiesTest, ShareCountsAndVersions) {
  SecuritiesRepo repo(duck);
  repo.upsert(full_rows(), {"symbol", "market", "total_shares"});
  repo.update_float_shares_if_missing("SH:600000", 1.0e10, day("2024-03-31"));
  EXPECT_EQ(repo.get("SH:600000")->float_shares, 1.0e10);
  EXPECT_EQ(repo.get("SH:600000")->shares_as_of, day("2024-03-31"));
  // An existing float count is left alone; a missing or NaN value does nothing.
  repo.update_float_shares_if_missing("SH:600000", 5.0, day("2024-06-30"));
  repo.update_float_shares_if_missing("SZ:000001", nan_value(), day("2024-06-30"));
  repo.update_float_shares_if_missing("SZ:000001", std::nullopt, day("2024-06-30"));
  EXPECT_EQ(repo.get("SH:600000")->float_shares, 1.0e10);
  EXPECT_FALSE(repo.get("SZ:000001")->float_shares);
  EXPECT_FALSE(repo.get("SZ:000001")->shares_as_of);
  // A null total keeps the stored one; the float and the date change.
  repo.update_shares("SH:600000", std::nullopt, 2.0e10, day("2024-09-30"));
  auto row = repo.get("SH:600000");
  EXPECT_EQ(row->total_shares, 2.9e10);
  EXPECT_EQ(row->float_shares, 2.0e10);
  EXPECT_EQ(row->shares_as_of, day("2024-09-30"));
  repo.bump_adj_version("SH:600000");
  repo.bump_adj_version("SH:600000");
  EXPECT_EQ(repo.get("SH:600000")->adj_version, 2);

  const Table shares = repo.shares({"SH:600000", "SH:000300", "US:AAPL"});
  EXPECT_EQ(shares.column_names(), (std::vector<std::string>{"symbol", "total_shares", "float_shares"}));
  EXPECT_EQ(shares.rows(), 2u);
  const Table none = repo.shares({});
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.column_names(), (std::vector<std::string>{"symbol", "total_shares", "float_shares"}));
  EXPECT_TRUE(repo.names({}).empty());
  EXPECT_EQ(repo.frame("market = ? AND total_shares > ?", {"cn", 2.0e10}).rows(), 1u);
}

class SyncStateTest : public StoreDb {};

TEST_F(SyncStateTest, SuccessErrorAndCursorBookkeeping) {
  ManualClock clock(from_micros(1'700'000'000'000'000));
  auto clk = std::shared_ptr<const Clock>(&clock, [](const Clock*) {});
  SyncStateRepo repo(duck, clk);
  EXPECT_FALSE(repo.get("cn_eod"));
  EXPECT_FALSE(repo.has_success("cn_eod"));
  EXPECT_FALSE(repo.last_success("cn_eod"));
  EXPECT_TRUE(repo.done_scopes("cn_backfill").empty());

  const SysTime t1 = clock.now();
  repo.mark_success("cn_eod", "", std::string("2024-03-06"));
  clock.advance(std::chrono::minutes(5));
  const SysTime t2 = clock.now();
  repo.mark_error("cn_eod", "", "timeout");
  auto s = repo.get("cn_eod");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->last_success_at, t1);
  EXPECT_EQ(s->last_attempt_at, t2);
  EXPECT_EQ(s->last_error, "timeout");
  EXPECT_EQ(s->cursor, "2024-03-06");

  clock.advance(std::chrono::minutes(5));
  repo.mark_success("cn_eod");
  s = repo.get("cn_eod");
  EXPECT_EQ(s->last_success_at, clock.now());
  EXPECT_FALSE(s->last_error);
  EXPECT_EQ(s->cursor, "2024-03-06");
  EXPECT_EQ(repo.last_success("cn_eod"), clock.now());

  // An error before any success leaves no success behind.
  repo.mark_error("cn_fin", "2024-03-31", std::string(2000, 'x'));
  EXPECT_FALSE(repo.has_success("cn_fin", "2024-03-31"));
  EXPECT_EQ(repo.get("cn_fin", "2024-03-31")->last_error->size(), 500u);
  // The cut counts characters, not bytes.
  std::string han;
  for (int i = 0; i < 600; ++i) han += "错";
  repo.mark_error("cn_fin", "2024-06-30", han);
  EXPECT_EQ(repo.get("cn_fin", "2024-06-30")->last_error->size(), 500u * 3);

  repo.set_cursor("alerts_eod", "alert:7", std::string("2024-03-05"));
  EXPECT_EQ(repo.get("alerts_eod", "alert:7")->cursor, "2024-03-05");
  EXPECT_FALSE(repo.has_success("alerts_eod", "alert:7"));
  repo.set_cursor("alerts_eod", "alert:7", std::nullopt);
  EXPECT_FALSE(repo.get("alerts_eod", "alert:7")->cursor);

  repo.mark_success("cn_backfill", "SH:600000");
  repo.mark_success("cn_backfill", "SZ:000001");
  repo.mark_error("cn_backfill", "SZ:000002", "no data");
  EXPECT_EQ(repo.done_scopes("cn_backfill"), (std::set<std::string>{"SH:600000", "SZ:000001"}));
  const auto gen = repo.generation();
  repo.delete_("cn_backfill", "SH:600000");
  EXPECT_GT(repo.generation(), gen);
  EXPECT_EQ(repo.done_scopes("cn_backfill"), (std::set<std::string>{"SZ:000001"}));
}

}  // namespace
}  // namespace qx
