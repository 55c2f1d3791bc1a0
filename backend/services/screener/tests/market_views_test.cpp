// The screener's market views: strong days, rotation points and quadrants,
// ISO weeks and rising scores over tables of cases; hot sectors, sector
// flows, the rotation chart and the popularity lists over a real market
// database with seeded tables, stub sources and a test clock.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"
#include "data/store/calendar.h"
#include "services/screener/popularity.h"
#include "services/screener/rotation.h"
#include "services/screener/sectors.h"
#include "services/screener/tests/views_world.h"

namespace qx::screener {
namespace {

using ::qx::Column;
using screener_test::china;
using screener_test::dates;
using screener_test::day;

// In the tables below NaN stands for a number that is absent: a sector without a change, a member
// without a float market value, a snapshot row without a metric.
const double NaN = std::nan("");
const std::int32_t WED = day(2026, 10, 14);

// ---- pure rules --------------------------------------------------------------

TEST(StrongDays, ThePercentileEdgeAndTheFirstMissEndTheRun) {
  // 31 sectors; sector 0 takes the k-th highest change of each date.
  auto row_with = [](int kth_highest, double bench_ok) {
    // The changes are sorted downwards, so index k - 1 holds the k-th highest and the swap hands
    // it to sector 0. With k = 8 sector 0 gets 3.3, and 23 of the 30 other sectors lie below it.
    // With k = 1 the swap changes nothing.
    std::vector<double> row(31);
    // Positive changes matter here: they beat a benchmark of 0.0, so in the first two cases the
    // percentile alone decides whether a date is strong.
    for (int i = 0; i < 31; ++i) row[i] = 1.0 + i * 0.1;  // 1.0 .. 4.0, all positive
    std::sort(row.begin(), row.end(), std::greater<>());
    std::swap(row[0], row[kth_highest - 1]);
    (void)bench_ok;
    return row;
  };
  // The run is counted back from the last date. In the first case the newest date counts and the
  // older one, at 0.7667, stops it, which gives 1. In the third the newest date fails on the
  // benchmark (4.0 against 99.0), so the strong date before it cannot help.
  struct Case {
    std::vector<int> kth;  // oldest first
    std::vector<double> bench;
    std::int64_t strong;
  } cases[] = {
      {{8, 7}, {0.0, 0.0}, 1},            // 7th highest: 24 / 30 = 0.8 counts; 8th (0.7667) does not
      {{9, 1, 1, 1}, {0, 0, 0, 0}, 3},    // three strong dates after a miss
      {{1, 1}, {0, 99.0}, 0},             // the benchmark above the sector ends it at once
  };
  for (const auto& c : cases) {
    sectors::DayTable t;
    for (std::size_t i = 0; i < c.kth.size(); ++i) {
      // Dates run oldest first and end the day before WED: two entries become WED - 2 and WED - 1.
      t.dates.push_back(WED - static_cast<int>(c.kth.size() - i));
      t.chg.push_back(row_with(c.kth[i], 0));
      t.bench.push_back(c.bench[i]);
    }
    EXPECT_EQ(sectors::strong_days(t, 0), c.strong);
  }
  // Sector 1 has the highest change of the two, so a missing benchmark is the one thing that can
  // make this date fail.
  sectors::DayTable missing;
  missing.dates = {WED};
  missing.chg = {{1.0, 2.0}};
  missing.bench = {std::nullopt};
  EXPECT_EQ(sectors::strong_days(missing, 1), 0);  // no benchmark change that day
  missing.bench = {0.0};
  // Here sector 0 drops out of the ranking. A share of the others, as in 24 / 30 above, would be 0
  // / 0 for a lone sector, so this edge needs an answer of its own.
  missing.chg = {{NaN, 2.0}};
  EXPECT_EQ(sectors::strong_days(missing, 1), 1);  // the only sector with a change is at the top
}

TEST(Rotation, IsoWeeksQuadrantsAndConstantStrength) {
  rotation::Closes d;
  // Mon-Fri of one week, a Wednesday alone, no trading the next week, and the
  // ISO week that spans New Year (Thu 2026-12-31 and Fri 2027-01-01).
  for (auto x : {day(2026, 10, 5), day(2026, 10, 6), day(2026, 10, 9), day(2026, 10, 14), day(2026, 10, 26),
                 day(2026, 12, 31), day(2027, 1, 1)}) {
    d.dates.push_back(x);
    d.closes.push_back(static_cast<double>(x));
  }
  // A week is represented by its last stored date: Friday the 9th for the first week, Wednesday
  // the 14th for the second. The week without trading yields no row. The last two dates share one
  // ISO week although the year changes, so just 2027-01-01 remains; grouping by calendar year
  // would give five rows.
  auto w = rotation::to_weekly(d);
  EXPECT_EQ(w.dates, (std::vector<std::int32_t>{day(2026, 10, 9), day(2026, 10, 14), day(2026, 10, 26),
                                                 day(2027, 1, 1)}));

  struct Q {
    double r, m;
    const char* q;
  } qs[] = {{100, 100, "leading"}, {100, 99.9, "weakening"}, {99.9, 100, "improving"}, {99.9, 99.9, "lagging"}};
  // Exactly 100 belongs to the upper side on both axes, which is why (100, 99.9) is weakening and
  // (99.9, 100) is improving.
  for (const auto& c : qs) EXPECT_EQ(rotation::quadrant(c.r, c.m), c.q);

  rotation::Closes s, b;
  for (int i = 0; i < 60; ++i) {
    s.dates.push_back(WED + i);
    b.dates.push_back(WED + i);
    s.closes.push_back(200.0 + i);
    b.closes.push_back(100.0 + i * 0.5);  // a constant relative strength of 200
  }
  // A strength that does not move gives no points. The shared date count is still reported as 60,
  // which separates this result from one caused by too few common dates.
  std::size_t common = 0;
  EXPECT_TRUE(rotation::rrg_series(s, b, 10, &common).empty());
  EXPECT_EQ(common, 60u);
  // The sine wave makes the relative strength vary, so the same dates now produce points.
  for (int i = 0; i < 60; ++i) s.closes[i] = 200.0 + i + 3 * std::sin(i * 0.7);
  // With N = 60 and w = 10 this is 41 points. By the same formula 20 shared closes would give one
  // point and 19 none.
  EXPECT_EQ(rotation::rrg_series(s, b, 10).size(), 60u - 20 + 1);  // N - 2w + 1
}

TEST(Popularity, RisingScores) {
  std::vector<popularity::ScoreInput> em(100);
  // Rank and previous rank start out equal, which scores 0. The two entries changed below are the
  // exceptions, and em[2] checks the unchanged case.
  for (int i = 0; i < 100; ++i) em[i] = {static_cast<double>(i + 1), static_cast<double>(i + 1), {}, {}};
  em[0].rank_prev.reset();  // new at rank 1
  em[1].rank_prev = 8;      // from 8 to 2
  auto s = popularity::rise_scores(em, true);
  // An entry without a previous rank is treated as coming from one place below the list: 100
  // entries make that 101, so the score is log2(101 / 1).
  EXPECT_DOUBLE_EQ(s[0], std::log2(101.0));
  // The score is the base-2 logarithm of old rank over new rank: log2(8 / 2) = 2.
  EXPECT_DOUBLE_EQ(s[1], 2.0);
  EXPECT_DOUBLE_EQ(s[2], 0.0);

  // These inputs score by mentions instead of ranks: log2((now + k) / (before + k)). The 0.2
  // quantile of 2, 5 and 30 is 3.2, below the floor, so k is 10. The third entry has no earlier
  // count and is scored as if it were 0.
  std::vector<popularity::ScoreInput> ape = {{1, {}, 30.0, 0.0}, {2, {}, 5.0, 5.0}, {3, {}, 2.0, std::nullopt}};
  auto a = popularity::rise_scores(ape, false);
  EXPECT_DOUBLE_EQ(a[0], 2.0);  // k = 10: log2(40 / 10)
  EXPECT_DOUBLE_EQ(a[1], 0.0);
  EXPECT_DOUBLE_EQ(a[2], std::log2(12.0 / 10.0));
  // A large 0.2 quantile replaces the floor of 10: (300, 500, 700, 900, 1100) -> 460.
  std::vector<popularity::ScoreInput> big;
  // The quantile position is 0.2 * 4 = 0.8, which lies between 300 and 500: 300 + 0.8 * 200 = 460.
  for (double m : {300.0, 500.0, 700.0, 900.0, 1100.0}) big.push_back({1, {}, m, 0.0});
  EXPECT_DOUBLE_EQ(popularity::rise_scores(big, false)[0], std::log2((300.0 + 460.0) / 460.0));
}

// ---- over a market database -------------------------------------------------------

class Views : public screener_test::World {
 protected:
  // The capabilities these tests work with. The names given to answer() and down() below come from
  // this list.
  std::vector<std::string> capabilities() const override {
    return {"cn.spot",     "cn.quote",      "us.quote",     "hk.quote",      "cn.industry_flow", "cn.hot_hist",
            "us.index_quote", "cn.news_stock", "us.news_stock", "hk.news_stock", "hk.news_yahoo"};
  }
  // Two industries with three members each; closes over `days` trading days to WED.
  void seed_sectors(int days = 25) {
    rt->duck->execute(
        "INSERT INTO groups (taxonomy, code, name) VALUES ('sw_l1', '801010', '农林牧渔'), ('sw_l1', '801080', "
        "'电子')");
    // The SH symbols form the first industry and the SZ symbols the second; the price loop below
    // relies on this split to move them in opposite directions.
    const char* members[][2] = {{"801010", "SH:600001"}, {"801010", "SH:600002"}, {"801010", "SH:600003"},
                                {"801080", "SZ:000001"}, {"801080", "SZ:000002"}, {"801080", "SZ:000003"}};
    for (auto& m : members) {
      rt->duck->execute("INSERT INTO group_members (taxonomy, group_code, symbol) VALUES ('sw_l1', ?, ?)",
                        {m[0], m[1]});
      // The early listing date keeps these members from counting as new listings. A test that
      // needs a new one updates the row afterwards.
      rt->duck->execute("INSERT INTO securities (symbol, market, type, name, is_st, list_date) VALUES (?, 'cn', "
                        "'stock', ?, false, DATE '2010-01-04')",
                        {m[1], std::string("名") + m[1]});
    }
    // k is the number of trading days before WED, with WED itself handled apart. step rises from 1
    // on the oldest day to `days` on WED, so with 25 days the first industry closes at 1250 on WED
    // and at 1200 five trading days earlier.
    for (int k = days - 1; k >= 0; --k) {
      const std::int32_t d = k ? prev_trading_day("cn", WED, k) : WED;
      const double step = days - k;
      // The stored changes are fixed and do not match the closes (1240 to 1250 is about 0.8
      // percent, not 1.5). This lets a test tell a stored change from one worked out from closes.
      rt->duck->execute(
          "INSERT INTO group_daily (taxonomy, group_code, date, close, change_pct) VALUES ('sw_l1', '801010', ?, ?, "
          "1.5), ('sw_l1', '801080', ?, ?, -0.5)",
          {db::DateDays{d}, 1000 + step * 10, db::DateDays{d}, 2000 - step});
      rt->duck->execute("INSERT INTO bars_daily (symbol, date, close) VALUES ('SH:000300', ?, ?)",
                        {db::DateDays{d}, 3000 + step});
      // SH members gain 0.1 a day and SZ members lose 0.05. A turnover of 1000 per member makes
      // 3000 per industry and day, the base of the amount and percentage checks.
      for (auto& m : members)
        rt->duck->execute("INSERT INTO bars_daily (symbol, date, close, amount) VALUES (?, ?, ?, 1000)",
                          {m[1], db::DateDays{d}, 10 + step * (m[1][1] == 'H' ? 0.1 : -0.05)});
    }
  }
  // Builds a quote table in which just the change and the float market value vary. The vectors
  // must have the same length as `symbols`. The amount of 500 differs from the stored 1000, so a
  // result shows which of the two was used.
  Table spot(const std::vector<std::string>& symbols, const std::vector<double>& chg,
             const std::vector<double>& float_mv) {
    const std::size_t n = symbols.size();
    return Table({Column::of_text("symbol", symbols), Column::of_text("name", symbols),
                  Column::of_f64("price", std::vector<double>(n, 12.0)), Column::of_f64("change_pct", chg),
                  Column::of_f64("prev_close", std::vector<double>(n, 11.0)),
                  Column::of_f64("volume", std::vector<double>(n, 100.0)),
                  Column::of_f64("amount", std::vector<double>(n, 500.0)), Column::of_f64("float_mv", float_mv),
                  Column::of_f64("total_mv", float_mv)});
  }
  // Stores one popularity list taken at `ts`. The order of `symbols` is the ranking, starting at
  // 1. A non-empty `metric` must have an entry for each symbol; an empty one stores NaN.
  void snapshot(const std::string& source, SysTime ts, const std::vector<std::string>& symbols,
                const std::vector<double>& metric = {}) {
    const std::size_t n = symbols.size();
    Column when("ts", ColType::Instant), rank("rank", ColType::F64), m("metric", ColType::F64);
    for (std::size_t i = 0; i < n; ++i) {
      when.push_int(to_micros(ts));
      rank.push(static_cast<double>(i + 1));
      m.push(metric.empty() ? NaN : metric[i]);
    }
    rt->duck->upsert_df("hot_snapshots", Table({Column::of_text("source", std::vector<std::string>(n, source)),
                                                std::move(when), Column::of_text("symbol", symbols), std::move(rank),
                                                Column::of_text("name", symbols), std::move(m)}));
  }
};

TEST_F(Views, SectorsAfterTheCloseAndDuringTheSession) {
  seed_sectors();
  // Three of the six members have quotes: two in the first industry with weights 100 and 300, one
  // in the second without a weight.
  answer("cn.spot", spot({"SH:600001", "SH:600002", "SZ:000001"}, {2.0, -1.0, 4.0}, {100, 300, NaN}));
  auto closed = sectors::build_sectors(*rt, "sw_l1", "1d");
  ASSERT_EQ(closed.rows.size(), 2u);
  EXPECT_EQ(closed.rows[0].code, "801010");
  EXPECT_EQ(closed.rows[0].change_pct, 1.5);  // the last stored change
  EXPECT_EQ(closed.rows[0].rank, 1);
  // The counts come from the quotes, not the stored change: +2.0 is one up, -1.0 one down, and the
  // unquoted third member adds to neither.
  EXPECT_EQ(closed.rows[0].up_count, 1);
  EXPECT_EQ(closed.rows[0].down_count, 1);
  EXPECT_EQ(closed.rows[0].leader->symbol, "SH:600001");
  EXPECT_EQ(closed.rows[0].amount, 3000.0);  // the stored member turnover of the day
  const auto& part = *closed.meta.parts->find("sectors");
  EXPECT_EQ(part.source, "db");
  EXPECT_EQ(part.as_of, eod_dt(WED));

  // At 10:00 on the next trading day the stored change is out of date, so the changes are computed
  // from the member quotes.
  clock->set(china(next_trading_day("cn", WED), 10, 0));
  auto live = sectors::build_sectors(*rt, "sw_l1", "1d");
  ASSERT_EQ(live.rows.size(), 2u);
  // Rows are looked up by code because the order turns round: the first industry is now at (200 -
  // 300) / 400 = -0.25 and the second at 4.0.
  std::map<std::string, std::optional<double>> chg;
  for (const auto& r : live.rows) chg[r.code] = r.change_pct;
  EXPECT_DOUBLE_EQ(*chg["801010"], (2.0 * 100 - 1.0 * 300) / 400);  // weighted by float market value
  EXPECT_DOUBLE_EQ(*chg["801080"], 4.0);                            // no weight: the plain mean
  EXPECT_NE(live.meta.note->find(std::string(sectors::INTRADAY_NOTE)), std::string::npos);
  EXPECT_EQ(live.meta.parts->find("sectors")->source, "computed");
}

TEST_F(Views, NewListingsNeverLeadAndPeriodsNeedEnoughCloses) {
  seed_sectors();
  // SH:600003 has the highest change in the quotes but was listed just 30 trading days ago. Both
  // leader and anchor pass over it, and SH:600002 with 2.0 takes the lead.
  rt->duck->execute("UPDATE securities SET list_date = ? WHERE symbol = 'SH:600003'",
                    {db::DateDays{prev_trading_day("cn", WED, 30)}});
  answer("cn.spot", spot({"SH:600001", "SH:600002", "SH:600003"}, {1.0, 2.0, 9.0}, {1, 1, 1}));
  auto r = sectors::build_sectors(*rt, "sw_l1", "1d");
  EXPECT_EQ(r.rows[0].leader->symbol, "SH:600002");
  EXPECT_EQ(r.rows[0].anchor->symbol, "SH:600002");

  auto five = sectors::build_sectors(*rt, "sw_l1", "5d");
  // Steps 25 and 20 are the closes on WED and five trading days before: 1250 / 1200 - 1 = 4.17
  // percent. The stored daily change of 1.5 plays no part.
  const double expected = ((1000 + 25 * 10.0) / (1000 + 20 * 10.0) - 1) * 100;
  EXPECT_NEAR(*five.rows[0].change_pct, expected, 1e-9);
  // Twenty days back is step 5, which the 25 seeded days still cover.
  auto twenty = sectors::build_sectors(*rt, "sw_l1", "20d");
  EXPECT_TRUE(twenty.rows[0].change_pct.has_value());
}

TEST_F(Views, SectorFlowsSumTheirDaysAndFallBackToTheOutsideList) {
  seed_sectors();
  answer("cn.spot", spot({"SH:600001"}, {1.0}, {1}));
  // No member flows are stored yet, so the rows come from this list. It has no codes, and the name
  // takes their place. Rows are ordered by net flow, 0 before -20, and the percentage is net over
  // inflow plus outflow: -20 / 40 = -50.
  answer("cn.industry_flow", Table({Column::of_text("name", {"半导体", "银行"}), Column::of_f64("change_pct", {1, 2}),
                                    Column::of_f64("inflow", {10, 5}), Column::of_f64("outflow", {30, 5}),
                                    Column::of_f64("net", {-20, 0})}));
  auto fb = sectors::build_sector_flows(*rt, "sw_l1", "1d");
  ASSERT_EQ(fb.rows.size(), 2u);
  EXPECT_EQ(fb.rows[0].code, "银行");
  EXPECT_EQ(fb.rows[1].code, "半导体");
  EXPECT_EQ(fb.rows[1].main_pct, -50.0);
  EXPECT_TRUE(fb.rows[1].history.empty());
  EXPECT_NE(fb.meta.note->find("同花顺行业资金流"), std::string::npos);

  // One flow row per member and day for the last 20 days: 10d sums the last 10.
  for (int k = 0; k < 20; ++k) {
    const std::int32_t d = k ? prev_trading_day("cn", WED, k) : WED;
    // Selecting from group_members writes one row of 100 for each of the six members, so an
    // industry receives 300 a day and 3000 over ten days.
    rt->duck->execute("INSERT INTO fund_flow_daily (symbol, date, main_net) SELECT symbol, ?, 100 FROM group_members",
                      {db::DateDays{d}});
  }
  // Dropping one member on one day lowers the second industry's sum by 100. It still gets a row,
  // and the note reports the gap.
  rt->duck->execute("DELETE FROM fund_flow_daily WHERE symbol = 'SZ:000003' AND date = ?", {db::DateDays{WED}});
  auto ten = sectors::build_sector_flows(*rt, "sw_l1", "10d");
  ASSERT_EQ(ten.rows.size(), 2u);
  EXPECT_EQ(ten.rows[0].main_net, 3000.0);
  EXPECT_EQ(ten.rows[1].main_net, 2900.0);
  // The history keeps the 20 stored days although the sum covers ten.
  EXPECT_EQ(ten.rows[0].history.size(), 20u);
  EXPECT_NEAR(*ten.rows[0].main_pct, 3000.0 / (10 * 3000.0) * 100, 1e-9);
  EXPECT_NE(ten.meta.note->find("部分成分股缺资金数据"), std::string::npos);  // 2 of 3 on one day
}

TEST_F(Views, SectorRefusalsInTheirOrder) {
  seed_sectors();
  // The first case has both arguments wrong and reports the taxonomy, so that check comes before
  // the period. The third passes both checks and fails for lack of board data, hence 503 instead
  // of 400.
  struct Case {
    const char* taxonomy;
    const char* period;
    int status;
    const char* message;
  } cases[] = {{"sw_l2", "7d", 400, "taxonomy 取值应为 sw_l1、em_industry、em_concept"},
               {"em_industry", "7d", 400, "period 取值应为 1d、5d、20d"},
               {"em_concept", "5d", 503, "东财板块数据暂不可用暂时无法获取"}};
  for (const auto& c : cases) {
    try {
      sectors::build_sectors(*rt, c.taxonomy, c.period);
      ADD_FAILURE() << c.taxonomy;
    } catch (const QxError& e) {
      EXPECT_EQ(e.http_status(), c.status);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // None of the refusals above got as far as asking for quotes.
  EXPECT_EQ(calls("cn.spot"), 0u);
  try {
    // A valid taxonomy with an unknown code is a 404, and its detail names the sector as
    // taxonomy/code.
    sectors::sector_members(*rt, "sw_l1", "801999");
    ADD_FAILURE();
  } catch (const QxError& e) {
    EXPECT_EQ(e.http_status(), 404);
    EXPECT_EQ(e.detail_value()["resource"], "sector");
    EXPECT_EQ(e.detail_value()["id"], "sw_l1/801999");
  }
}

TEST_F(Views, RotationLeavesOutShortSeriesAndNamesThem) {
  rt->duck->execute(
      "INSERT INTO groups (taxonomy, code, name) VALUES ('sw_l1', 'A', '甲行业'), ('sw_l1', 'B', '乙行业')");
  // Fridays: the benchmark and sector A on 29 weeks, sector B on 28.
  const std::int32_t friday = day(2026, 10, 9);
  // The dates are Fridays seven days apart, so the weekly step keeps each of them. i = 28 is the
  // newest, 2026-10-09.
  for (int i = 0; i < 29; ++i) {
    const std::int32_t d = friday - 7 * (28 - i);
    rt->duck->execute("INSERT INTO bars_daily (symbol, date, close) VALUES ('SH:000300', ?, ?)",
                      {db::DateDays{d}, 100.0 + i * 0.5});
    // Without the sine term this would be 200 + i over 100 + i * 0.5, a constant strength, and
    // sector A would give no points.
    rt->duck->execute("INSERT INTO group_daily (taxonomy, group_code, date, close) VALUES ('sw_l1', 'A', ?, ?)",
                      {db::DateDays{d}, 200.0 + i + 3 * std::sin(i * 0.7)});
    // Leaving out the oldest week gives sector B 28 shared weeks, one fewer than A, and that is
    // enough to keep it off the chart.
    if (i > 0)
      rt->duck->execute("INSERT INTO group_daily (taxonomy, group_code, date, close) VALUES ('sw_l1', 'B', ?, ?)",
                        {db::DateDays{d}, 50.0 + i * 0.3 + std::cos(i * 0.9)});
  }
  auto r = rotation::build_rrg(*rt, "sw_l1", "SH:000300", "weekly", 8);
  ASSERT_EQ(r.data.series.size(), 1u);
  EXPECT_EQ(r.data.series[0].name, "甲行业");
  ASSERT_EQ(r.data.series[0].tail.size(), 8u);
  const auto& last = r.data.series[0].tail.back();
  EXPECT_EQ(last.date.days, friday);
  // The value equals itself rounded to three decimals, so it left the builder already rounded.
  EXPECT_EQ(last.rs_ratio, std::round(last.rs_ratio * 1000) / 1000);
  EXPECT_NE(r.meta.note->find("数据不足未显示：乙行业"), std::string::npos);
  EXPECT_EQ(r.meta.parts->find("rrg")->as_of, eod_dt(friday));

  // The benchmark passed in is replaced by US:SPY for this taxonomy. No US bars are seeded, so the
  // chart is empty and the note names the absent funds.
  auto us = rotation::build_rrg(*rt, "us_sector_etf", "SH:000905", "daily", 8);
  EXPECT_EQ(us.data.benchmark, "US:SPY");
  EXPECT_TRUE(us.data.series.empty());
  EXPECT_NE(us.meta.note->find("XLK 科技行业ETF"), std::string::npos);
  // For sw_l1 an unsupported benchmark is refused, not replaced.
  EXPECT_THROW(rotation::build_rrg(*rt, "sw_l1", "SH:000016"), QxError);
}

TEST_F(Views, PopularityComparesWithTheSnapshotNearestADayBack) {
  const SysTime latest = china(WED, 15, 0);
  std::vector<std::string> now_syms, old_syms;
  for (int i = 0; i < 100; ++i) now_syms.push_back("SH:6" + std::to_string(10000 + i));
  old_syms = now_syms;
  std::reverse(old_syms.begin(), old_syms.end());
  // Rotating by 99 moves the last symbol to the front, where the next line overwrites it with the
  // newcomer. The former first symbol is now at rank 2, while the reversed old list has it at rank
  // 100.
  std::rotate(now_syms.begin(), now_syms.begin() + 99, now_syms.end());  // a newcomer on top
  now_syms[0] = "SZ:300999";
  // A single snapshot leaves nothing to compare with, so "rising" returns the list in its own
  // order with a note.
  snapshot("em", latest - std::chrono::minutes(20 * 60), old_syms);
  auto none = popularity::build_hot(*rt, "em", "rising", 100);
  EXPECT_EQ(none.meta.note, std::string(popularity::NO_HISTORY_NOTE));
  EXPECT_EQ(none.data.rows.front().rank, 1);

  snapshot("em", latest, now_syms);
  // The 26-hour snapshot repeats the current order on purpose. Compared with it the newcomer would
  // not be new and the ranks would not have changed.
  snapshot("em", latest - std::chrono::minutes(26 * 60), now_syms);
  snapshot("em", latest - std::chrono::minutes(23 * 60 + 30), old_syms);
  security("SZ:300999", "cn", "新秀");
  auto hot = popularity::build_hot(*rt, "em", "rising", 10);
  ASSERT_EQ(hot.data.rows.size(), 10u);
  EXPECT_EQ(hot.data.rows[0].symbol, "SZ:300999");  // log2(101): absent from the comparison
  EXPECT_EQ(hot.data.rows[0].rank_prev, std::nullopt);
  // The 23.5-hour snapshot (reversed order) is the comparison, not the 26-hour one.
  EXPECT_EQ(hot.data.rows[1].rank, 2);
  // From 100 to 2 is a rise of 98 places, with a score of log2(100 / 2) = 5.64, second to the
  // newcomer's 6.66.
  EXPECT_EQ(hot.data.rows[1].rank_prev, 100);
  EXPECT_EQ(hot.data.rows[1].rank_change, 98);
  EXPECT_EQ(hot.data.ts.instant, latest);
  EXPECT_EQ(hot.meta.parts->find("hot")->source, "db");
  EXPECT_EQ(popularity::build_hot(*rt, "em", "top", 3).data.rows[2].rank, 3);
  EXPECT_THROW(popularity::build_hot(*rt, "xq"), QxError);

  // A source without snapshots gives an empty list and a note, whereas the unknown source above
  // throws.
  auto empty = popularity::build_hot(*rt, "ths", "rising", 100);
  EXPECT_TRUE(empty.data.rows.empty());
  EXPECT_EQ(empty.meta.note, "还没有热度快照（“讨论热度快照”任务每 30 分钟运行一次）");
}

TEST_F(Views, StockHeatDailyRanksFromSnapshots) {
  clock->set(china(WED, 20, 0));
  // Two snapshots fall on the same day, with the stock first at 10:00 and second at 15:00. The
  // list on WED exists but lacks it, which gives a day with a null rank and not a skipped day.
  snapshot("ths", china(WED - 1, 10, 0), {"SH:600519"});
  snapshot("ths", china(WED - 1, 15, 0), {"SH:600000", "SH:600519"});
  snapshot("ths", china(WED, 15, 0), {"SH:600000"});
  // The row 200 days back lies outside the 90 requested and is dropped. The NaN rank stays as a
  // day without a rank.
  answer("cn.hot_hist", Table({dates("date", {WED - 200, WED - 1}), Column::of_f64("rank", {5, NaN})}));
  auto h = popularity::build_stock_heat(*rt, "SH:600519", 90);
  ASSERT_EQ(h.data.xq_rank.size(), 2u);
  EXPECT_EQ(h.data.xq_rank[0].rank, 2);           // the day's latest snapshot
  EXPECT_EQ(h.data.xq_rank[1].rank, std::nullopt);  // fell off the list
  ASSERT_EQ(h.data.em_rank.size(), 1u);
  EXPECT_EQ(h.data.em_rank[0].rank, std::nullopt);

  down("cn.hot_hist");
  // The invalidation comes after down() so that the second call has to ask the source again
  // instead of reusing its earlier answer.
  rt->router->invalidate();
  auto failed = popularity::build_stock_heat(*rt, "SH:600519", 90);
  // A failed source costs just its own part: the list is empty, the part is marked stale and the
  // note gives the reason, but the call does not throw.
  EXPECT_TRUE(failed.data.em_rank.empty());
  EXPECT_TRUE(failed.meta.parts->find("em_rank")->stale);
  EXPECT_NE(failed.meta.note->find("东财人气排名暂不可用："), std::string::npos);

  // For a US stock the mention count is read from the snapshot's metric column, not from its rank.
  snapshot("apewisdom", china(WED, 9, 0), {"US:GME"}, {30.0});
  auto us = popularity::build_stock_heat(*rt, "US:GME", 90);
  ASSERT_EQ(us.data.reddit_mentions.size(), 1u);
  EXPECT_EQ(us.data.reddit_mentions[0].count, 30);
  try {
    // A code without its market prefix is refused, and the detail returns the input.
    popularity::build_stock_heat(*rt, "600519", 90);
    ADD_FAILURE();
  } catch (const QxError& e) {
    EXPECT_EQ(e.http_status(), 400);
    EXPECT_EQ(e.detail_value()["symbol"], "600519");
  }
}

}  // namespace
}  // namespace qx::screener
