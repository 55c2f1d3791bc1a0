// The sell-put screen in process over real databases and a test clock
// (Monday 2026-10-19, 10:00 in New York; the last US session is Friday the
// 16th): the skip reasons in universe order, the pre-filter and the row
// rules, flags and events, IV Rank conditions, quality rules, nulls-last
// sorting, the stale note, the support pick, supports kept between screens
// until the bars change, and the stored snapshot's reading on a later day.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "data/store/securities_repo.h"
#include "services/derivatives/options_chain.h"
#include "services/derivatives/sell_put.h"
#include "services/market/watchlists.h"

namespace qx::options {
namespace {

std::int32_t sp_day(const char* iso) { return *parse_iso_date(iso); }

class SellPut : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-sellput-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    set_calendar(nullptr);
    rt->clock = std::make_shared<ManualClock>(*parse_iso_time("2026-10-19T14:00:00Z"));
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    build_repositories(*rt);
    build_watchlists(*rt);
    rt->securities->upsert(Table({Column::of_text("symbol", {"US:AAA", "US:BBB"}), Column::of_text("market", {"us", "us"}),
                                  Column::of_text("name", {"Alpha", "Beta"})}),
                           {"symbol", "market", "name"});
  }
  void TearDown() override {
    rt->duck.reset();
    std::filesystem::remove_all(dir);
  }

  void pool(std::initializer_list<const char*> syms) {
    int i = 0;
    for (const char* s : syms) {
      rt->sqlite->execute("INSERT INTO sellput_pool (symbol, added_at) VALUES (?, ?)",
                          {s, "2026-10-0" + std::to_string(++i) + "T00:00:00+00:00"});
    }
  }
  void watch(const char* s) {
    rt->sqlite->execute("INSERT INTO watchlist_items (group_id, symbol, sort, added_at) VALUES (1, ?, 0, ?)",
                        {s, "2026-10-01T00:00:00+00:00"});
  }
  // One snapshot row; a null delta leaves the greeks to the model.
  void snap(const char* u, const char* date, const char* contract, const char* cp, double k, const char* expiry,
            std::optional<double> bid, std::optional<double> ask, std::optional<double> delta, double oi, double vol,
            std::optional<double> price, std::optional<double> iv = 0.3) {
    rt->duck->execute(
        "INSERT INTO options_chain_snap (underlying, snap_date, contract, expiry, strike, cp, bid, ask, iv, delta, "
        "oi, volume, multiplier, source, greeks_source, underlying_price, ts) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 100, 'cboe', 'source', ?, TIMESTAMP '2026-10-16 20:15:00')",
        {u, db::DateDays{sp_day(date)}, contract, db::DateDays{sp_day(expiry)}, k, cp, bid, ask, iv, delta, oi, vol, price});
  }
  void iv_history(const char* u, int n, double last) {
    for (int i = 0; i < n; ++i) {
      const double v = i == n - 1 ? last : 0.2 + 0.001 * i;
      rt->duck->execute("INSERT INTO iv_daily (underlying, date, iv30, source) VALUES (?, ?, ?, 'x')",
                        {u, db::DateDays{sp_day("2026-06-01") + i}, v});
    }
  }
};

TEST_F(SellPut, SkipsKeepsFlagsAndSortsInUniverseOrder) {
  pool({"US:AAA", "US:NOSNAP", "US:CALLS", "US:NOPRICE", "SH:510050"});
  watch("US:AAA");  // in both: screened once
  watch("US:BBB");
  // AAA: price 100, expiries 35 and 60 days out.
  snap("US:AAA", "2026-10-16", "A95", "P", 95, "2026-11-23", 1.05, 1.15, -0.25, 500, 10, 100);
  snap("US:AAA", "2026-10-16", "A90bid", "P", 90, "2026-11-23", 1.2, std::nullopt, -0.2, 500, 10, 100);
  snap("US:AAA", "2026-10-16", "A105", "P", 105, "2026-11-23", 6.0, 6.2, -0.6, 500, 10, 100);  // above the price
  snap("US:AAA", "2026-10-16", "A93far", "P", 93, "2026-12-18", 1.0, 1.1, -0.2, 500, 10, 100);  // beyond 45 days
  snap("US:AAA", "2026-10-16", "A80", "P", 80, "2026-11-23", 0.1, 0.12, -0.05, 500, 10, 100);   // delta too small
  snap("US:AAA", "2026-10-16", "A94thin", "P", 94, "2026-11-23", 0.9, 1.0, -0.22, 50, 0, 100);  // oi under 100
  snap("US:AAA", "2026-10-16", "A92model", "P", 92, "2026-11-23", 0.62, 0.68, std::nullopt, 150, 0, 100);
  snap("US:AAA", "2026-10-16", "A96wide", "P", 96, "2026-11-23", 1.0, 2.0, -0.28, 500, 5, 100);  // spread 66 %
  snap("US:AAA", "2026-10-16", "C100", "C", 100, "2026-11-23", 3.0, 3.2, 0.5, 500, 10, 100);
  // BBB: an older snapshot (stale) with one good put.
  snap("US:BBB", "2026-10-15", "B45", "P", 45, "2026-11-20", 0.5, 0.55, -0.2, 300, 3, 50);
  snap("US:CALLS", "2026-10-16", "X", "C", 10, "2026-11-20", 1.0, 1.1, 0.5, 300, 3, 10);
  snap("US:NOPRICE", "2026-10-16", "Y", "P", 10, "2026-11-20", 1.0, 1.1, -0.2, 300, 3, std::nullopt);
  rt->duck->execute("INSERT INTO events_calendar (id, type, date, symbol, title, source) VALUES ('e1', 'earnings', "
                    "DATE '2026-10-30', 'US:AAA', 'e1', 'yahoo'), ('e2', 'dividend', DATE '2026-12-01', 'US:AAA', "
                    "'e2', 'yahoo'), ('e3', 'unlock', DATE '2026-10-30', 'US:AAA', 'e3', 'em')");
  iv_history("US:AAA", 80, 0.35);

  schemas::SellPutParams p;
  auto [res, meta] = screen(*rt, p);
  ASSERT_EQ(res.skipped.size(), 3u);
  EXPECT_EQ(res.skipped[0].underlying, "US:NOSNAP");
  EXPECT_EQ(res.skipped[0].reason, "还没有期权链快照，点击刷新");
  EXPECT_EQ(res.skipped[1].reason, "没有期权");
  EXPECT_EQ(res.skipped[2].reason, "缺少标的价格");
  std::vector<std::string> got;
  for (const auto& r : res.rows) got.push_back(r.contract);
  // Sorted by yield, largest first.
  ASSERT_EQ(got, (std::vector<std::string>{"B45", "A95", "A92model"}));
  const auto& a95 = res.rows[1];
  EXPECT_EQ(a95.name, "Alpha");
  EXPECT_EQ(a95.dte, 35);
  EXPECT_DOUBLE_EQ(a95.premium, 1.1);
  EXPECT_DOUBLE_EQ(a95.capital, 9500);
  EXPECT_NEAR(*a95.annualized_pct, 1.1 * 100 / 9500 * 365 / 35 * 100, 1e-9);
  EXPECT_DOUBLE_EQ(*a95.cushion_pct, 5);
  EXPECT_DOUBLE_EQ(a95.breakeven, 93.9);
  EXPECT_TRUE(a95.otm_prob_ratio);
  EXPECT_DOUBLE_EQ(*a95.ivr, 100);
  ASSERT_EQ(a95.events.size(), 1u);  // the dividend lies after the expiry; unlocks are not read
  EXPECT_EQ(a95.events[0].type, "earnings");
  EXPECT_EQ(a95.flags, (std::vector<std::string>{"earnings_before_expiry", "ivr_high"}));
  EXPECT_EQ(res.rows[2].flags, (std::vector<std::string>{"earnings_before_expiry", "low_liquidity", "ivr_high"}));
  EXPECT_FALSE(res.rows[0].ivr);
  EXPECT_TRUE(meta.stale);  // BBB's snapshot predates Friday's session
  EXPECT_EQ(*meta.note, std::string(CASH_NOTE) + "；部分期权链快照早于最近一个交易日，点击刷新获取最新期权链");
  EXPECT_EQ(meta.as_of->iso(), "2026-10-16T20:15:00+00:00");
  EXPECT_EQ(res.risk_note, RISK_NOTE);

  p.sort = "ivr";
  auto by_ivr = screen(*rt, p).first;
  EXPECT_EQ(by_ivr.rows.back().contract, "B45");  // no IV Rank: last
  EXPECT_EQ(by_ivr.rows.front().contract, "A92model");  // equal ranks keep universe, expiry, strike order
  p.min_ivr = 10;
  auto ranked = screen(*rt, p).first;
  EXPECT_EQ(ranked.rows.size(), 2u);  // BBB has no IV history
  p = {};
  p.capital_mode = "margin";
  p.pool = "watchlist";
  auto margin = screen(*rt, p);
  EXPECT_EQ(margin.first.rows.size(), 3u);
  EXPECT_EQ(margin.first.skipped.size(), 0u);
  EXPECT_NEAR(margin.first.rows[1].capital, (1.1 + std::max(20.0 - 5, 9.5)) * 100, 1e-9);
  EXPECT_EQ(margin.second.note->rfind(std::string(MARGIN_NOTE), 0), 0u);

  // A window from 0 days keeps nothing new here but allows dte 0 without failing.
  p = {};
  p.dte_min = 0;
  snap("US:AAA", "2026-10-16", "A97today", "P", 97, "2026-10-19", 0.55, 0.6, -0.25, 500, 10, 100);
  auto zero = screen(*rt, p).first;
  auto it = std::find_if(zero.rows.begin(), zero.rows.end(), [](const auto& r) { return r.contract == "A97today"; });
  ASSERT_NE(it, zero.rows.end());
  EXPECT_FALSE(it->annualized_pct);
  EXPECT_EQ(zero.rows.back().contract, "A97today");  // null yield sorts last
}

TEST_F(SellPut, QualityRulesAndSupports) {
  pool({"US:AAA", "US:BBB"});
  snap("US:AAA", "2026-10-16", "A95", "P", 95, "2026-11-23", 1.0, 1.2, -0.25, 500, 10, 100);
  snap("US:BBB", "2026-10-16", "B45", "P", 45, "2026-11-20", 0.5, 0.55, -0.2, 300, 3, 50);
  schemas::SellPutParams p;
  p.quality = "basic";
  auto none = screen(*rt, p).first;
  if (!rt->duck->table_exists("features_daily")) {
    rt->duck->execute("CREATE TABLE features_daily (symbol VARCHAR, date DATE, market VARCHAR, total_mv DOUBLE, "
                      "pe_ttm DOUBLE, amount_ma20 DOUBLE, dist_ma250_pct DOUBLE)");
  }
  EXPECT_EQ(none.skipped.size(), 2u);
  EXPECT_EQ(none.skipped[0].reason, "缺少特征数据");
  auto feature = [&](const char* s, const char* d, std::optional<double> mv, std::optional<double> pe, double amount,
                     double dist) {
    rt->duck->execute("INSERT INTO features_daily (symbol, date, market, total_mv, pe_ttm, amount_ma20, "
                      "dist_ma250_pct) VALUES (?, ?, 'us', ?, ?, ?, ?)",
                      {s, db::DateDays{sp_day(d)}, mv, pe, amount, dist});
  };
  feature("US:AAA", "2026-10-15", 5e9, 10, 1e8, 5);   // an older row that failed
  feature("US:AAA", "2026-10-16", 2e10, 10, 1e8, -1);  // the latest one decides
  feature("US:BBB", "2026-10-16", 2e10, std::nullopt, 1e8, 5);
  auto basic = screen(*rt, p).first;
  ASSERT_EQ(basic.skipped.size(), 1u);
  EXPECT_EQ(basic.skipped[0].underlying, "US:BBB");
  EXPECT_EQ(basic.skipped[0].reason, "缺少市盈率数据");
  EXPECT_EQ(quality_reason(*rt, "US:AAA", "strict"), std::optional<std::string>("市值低于 500 亿美元"));
  EXPECT_FALSE(quality_reason(*rt, "US:AAA", "basic"));
  EXPECT_FALSE(quality_reason(*rt, "US:NONE", "none"));

  SupportCache cache;
  cache.levels["US:AAA"] = {{0.96 * 100, 0.4}, {0.99 * 100, 0.7}, {101, 0.9}};
  auto s = support_below(*rt, "US:AAA", 100, cache);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->price, 99);
  EXPECT_NEAR(s->distance_pct, 1, 1e-12);
  EXPECT_DOUBLE_EQ(s->strength, 0.7);
  EXPECT_FALSE(support_below(*rt, "US:AAA", 90, cache));
  EXPECT_FALSE(support_below(*rt, "US:BBB", 45, cache));  // no bars stored: no levels
}

// Support levels are kept between screens; a bars write in between is seen
// by the next screen: the dips of 60 daily bars move from 93 to 91, and the
// support below the 95 strike follows them.
TEST_F(SellPut, SupportFollowsABarsWriteBetweenScreens) {
  pool({"US:AAA"});
  snap("US:AAA", "2026-10-16", "A95", "P", 95, "2026-11-23", 1.05, 1.15, -0.25, 500, 10, 100);
  auto write_bars = [&](double dip) {
    Column date("date", ColType::Date);
    std::vector<double> open, high, low, close, volume;
    for (int i = 0; i < 60; ++i) {
      date.push_int(sp_day("2026-10-16") - 59 + i);
      const bool dips = i % 20 == 10;
      open.push_back(100);
      high.push_back(101);
      low.push_back(dips ? dip : 99);
      close.push_back(100);
      volume.push_back(1e6);
    }
    Table t({date, Column::of_f64("open", open), Column::of_f64("high", high), Column::of_f64("low", low),
             Column::of_f64("close", close), Column::of_f64("volume", volume)});
    rt->bars_repo->upsert_daily("US:AAA", t, "test");
  };
  auto support = [&]() -> std::optional<double> {
    auto res = screen(*rt, schemas::SellPutParams{}).first;
    if (res.rows.size() != 1 || !res.rows[0].support) return std::nullopt;
    return res.rows[0].support->price;
  };
  EXPECT_FALSE(support());  // no bars yet
  write_bars(93);
  EXPECT_EQ(support(), std::optional<double>(93));
  EXPECT_EQ(support(), std::optional<double>(93));  // kept: the same answer
  write_bars(91);
  EXPECT_EQ(support(), std::optional<double>(91));
  SupportCache cache;
  auto s = support_below(*rt, "US:AAA", 95, cache);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->price, 91);
}

// Underlyings whose latest snapshots fall on different days: an older
// snapshot of one, dated on another's latest day, is never read as current;
// and the IV Rank window holds only the newest values of a long history.
TEST_F(SellPut, EachUnderlyingReadsItsOwnLatestSnapshot) {
  pool({"US:AAA", "US:BBB"});
  snap("US:AAA", "2026-10-15", "AOLD", "P", 95, "2026-11-23", 1.05, 1.15, -0.25, 500, 10, 120);
  snap("US:AAA", "2026-10-16", "ANEW", "P", 94, "2026-11-23", 1.05, 1.15, -0.25, 500, 10, 100);
  snap("US:BBB", "2026-10-15", "B45", "P", 45, "2026-11-20", 0.5, 0.55, -0.2, 300, 3, 50);
  // 300 values: the 48 oldest at 0.9 lie outside the window; the newest is its top.
  for (int i = 299; i >= 0; --i) {  // stored newest first
    const double v = i < 48 ? 0.9 : 0.2 + 0.1 * (i - 48) / 251.0;
    rt->duck->execute("INSERT INTO iv_daily (underlying, date, iv30, source) VALUES ('US:AAA', ?, ?, 'x')",
                      {db::DateDays{sp_day("2025-12-01") + i}, v});
  }
  schemas::SellPutParams p;
  auto res = screen(*rt, p).first;
  std::vector<std::string> got;
  for (const auto& r : res.rows) got.push_back(r.contract + "@" + std::to_string(int(r.underlying_price)));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ANEW@100", "B45@50"}));
  auto a = std::find_if(res.rows.begin(), res.rows.end(), [](const auto& r) { return r.contract == "ANEW"; });
  ASSERT_NE(a, res.rows.end());
  ASSERT_TRUE(a->ivr);
  EXPECT_NEAR(*a->ivr, 100, 1e-9);
}

TEST_F(SellPut, StoredSnapshotReadOnALaterDay) {
  snap("US:AAA", "2026-10-14", "OLD", "P", 95, "2026-11-23", 1.0, 1.2, -0.25, 500, 10, 90);
  snap("US:AAA", "2026-10-16", "EXP", "P", 95, "2026-10-16", 1.0, 1.2, -0.25, 500, 10, 100);
  snap("US:AAA", "2026-10-16", "NOV", "P", 95, "2026-11-23", 1.0, 1.2, std::nullopt, 500, 10, 100);
  rt->duck->execute("INSERT INTO iv_daily (underlying, date, iv30, source) VALUES ('US:AAA', DATE '2026-10-16', 0.0, 'x')");
  ChainRows c = chain_rows(*rt, "US:AAA");
  ASSERT_EQ(c.rows.size(), 1u);  // the contract that expired on the 16th is gone; the 14th is an older date
  EXPECT_EQ(c.rows[0].contract, "NOV");
  EXPECT_EQ(c.rows[0].dte, 35);
  EXPECT_EQ(c.rows[0].greeks_source, "computed");
  EXPECT_DOUBLE_EQ(*c.underlying_price, 100);
  EXPECT_DOUBLE_EQ(*c.iv30, 0.3);  // a stored zero iv30 is absent: computed instead
  EXPECT_EQ(*c.meta.note, "期权链快照（2026-10-16）");
  EXPECT_EQ(*c.meta.source, "db");
  EXPECT_FALSE(c.meta.stale);
  EXPECT_EQ(us_scope(*rt), std::vector<std::string>{});
  pool({"US:BBB", "SH:510050"});
  watch("US:AAA");
  watch("US:BBB");
  EXPECT_EQ(us_scope(*rt), (std::vector<std::string>{"US:BBB", "US:AAA"}));
  EXPECT_EQ(us_scope(*rt, 1), (std::vector<std::string>{"US:BBB"}));
  auto unds = underlyings(*rt, "us");
  ASSERT_EQ(unds.size(), 2u);
  EXPECT_EQ(unds[0].name, "Beta");
  EXPECT_EQ(unds[0].source, "cboe");
}

}  // namespace
}  // namespace qx::options
