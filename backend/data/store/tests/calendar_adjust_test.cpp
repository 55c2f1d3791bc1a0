// Trading calendar, sessions and price adjustment.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "core/base/tz.h"
#include "data/store/adjust.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/tests/store_fixture.h"

namespace qx {
namespace {

using namespace store_test;

tz::LocalTime china(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
  return *tz::make_local(y, mo, d, h, mi, s);
}

// Every test starts and ends with no calendar installed (weekday rule).
class CalendarTest : public ::testing::Test {
 protected:
  void SetUp() override { set_calendar(nullptr); }
  void TearDown() override { set_calendar(nullptr); }
};

TEST_F(CalendarTest, PhasesAcrossTheDay) {
  struct Case {
    const char* market;
    tz::LocalTime at;  // China time
    Phase expected;
  } cases[] = {
      {"cn", china(2024, 3, 6, 9, 14, 59), Phase::closed},
      {"cn", china(2024, 3, 6, 9, 15), Phase::pre},
      {"cn", china(2024, 3, 6, 9, 30), Phase::open},
      {"cn", china(2024, 3, 6, 11, 30), Phase::lunch},
      {"cn", china(2024, 3, 6, 13, 0), Phase::open},
      {"cn", china(2024, 3, 6, 15, 0), Phase::post},
      {"cn", china(2024, 3, 6, 17, 0), Phase::closed},
      {"cn", china(2024, 3, 9, 10, 0), Phase::closed},  // a Saturday
      {"cf", china(2024, 3, 6, 10, 20), Phase::lunch},   // the 10:15-10:30 pause
      {"cf", china(2024, 3, 6, 10, 30), Phase::open},
      {"hk", china(2024, 3, 6, 16, 5), Phase::post},
      // New York on winter time: 21:30 China is 08:30 there; summer time
      // (from 2024-03-10): the same China time is 09:30.
      {"us", china(2024, 3, 8, 21, 30), Phase::pre},
      {"us", china(2024, 3, 8, 22, 30), Phase::open},
      {"us", china(2024, 3, 11, 21, 30), Phase::open},
      {"us", china(2024, 3, 12, 4, 0), Phase::post},  // 16:00 New York
      {"us", china(2024, 3, 9, 22, 30), Phase::closed},  // Saturday in New York
      {"crypto", china(2024, 3, 6, 10, 0), Phase::closed},
      {"pm", china(2024, 3, 6, 10, 0), Phase::closed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(market_phase(c.market, c.at), c.expected) << c.market << " " << iso_utc(tz::from_local(c.at, tz::Zone::Shanghai));
  }
  // An instant with its own zone gives the same answer as its China reading.
  const SysTime ny_open = tz::from_local(*tz::make_local(2024, 3, 11, 9, 30), tz::Zone::NewYork);
  EXPECT_EQ(market_phase("us", ny_open), Phase::open);
  EXPECT_EQ(market_phase("us", ny_open - std::chrono::seconds(1)), Phase::pre);
}

TEST_F(CalendarTest, SessionDatesAndElapsedRatio) {
  const std::int32_t wed = day("2024-03-06");
  EXPECT_EQ(last_session_date("cn", china(2024, 3, 6, 14, 59)), wed - 1);
  EXPECT_EQ(last_session_date("cn", china(2024, 3, 6, 15, 0)), wed);
  EXPECT_EQ(current_session_date("cn", china(2024, 3, 6, 9, 14)), wed - 1);
  EXPECT_EQ(current_session_date("cn", china(2024, 3, 6, 9, 15)), wed);
  // Monday before the open belongs to Friday.
  EXPECT_EQ(current_session_date("cn", china(2024, 3, 11, 8, 0)), day("2024-03-08"));
  struct Ratio {
    tz::LocalTime at;
    double expected;
  } ratios[] = {{china(2024, 3, 6, 9, 0), 0.0},
                {china(2024, 3, 6, 10, 30), 0.25},
                {china(2024, 3, 6, 12, 0), 0.5},
                {china(2024, 3, 6, 15, 30), 1.0},
                {china(2024, 3, 9, 15, 30), 1.0}};  // the day's trading is not looked at
  for (const auto& r : ratios) EXPECT_DOUBLE_EQ(session_elapsed_ratio("cn", r.at), r.expected);
  EXPECT_EQ(session_close("cn", wed), tz::from_local(china(2024, 3, 6, 15, 0), tz::Zone::Shanghai));
  EXPECT_EQ(session_close("us", day("2024-03-11")),
            tz::from_local(*tz::make_local(2024, 3, 11, 16, 0), tz::Zone::NewYork));
  EXPECT_EQ(market_tz("gf"), tz::Zone::NewYork);

  // Markets without sessions are programming errors where a session is needed.
  for (auto f : {+[] { session_close("crypto", 0); }, +[] { last_session_date("crypto", SysTime{}); },
                 +[] { (void)market_tz("pm"); }, +[] { (void)session_elapsed_ratio("xx", SysTime{}); }}) {
    try {
      f();
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.find("crypto") != std::string::npos || what.find("pm") != std::string::npos ||
                  what.find("xx") != std::string::npos)
          << what;
    }
  }
}

TEST_F(CalendarTest, StoredDaysInsideTheirRangeWeekdaysOutside) {
  // No stored days: the weekday rule.
  EXPECT_FALSE(is_trading_day("cn", day("2024-03-09")));
  EXPECT_TRUE(is_trading_day("cn", day("2024-03-11")));
  EXPECT_EQ(prev_trading_day("cn", day("2024-03-11")), day("2024-03-08"));

  // 2024's weekdays without the National Day week (Oct 1-7).
  std::vector<std::int32_t> cn;
  for (std::int32_t d = day("2024-01-02"); d <= day("2024-12-31"); ++d) {
    if (!is_trading_day("xx", d)) continue;  // weekday rule
    if (d >= day("2024-10-01") && d <= day("2024-10-07")) continue;
    cn.push_back(d);
  }
  auto cal = std::make_shared<TradingCalendar>();
  cal->set_dates({{"cn", cn}});
  set_calendar(cal);
  EXPECT_FALSE(is_trading_day("cn", day("2024-10-02")));   // a weekday holiday
  EXPECT_FALSE(is_trading_day("cffex", day("2024-10-02")));  // uses cn's days
  EXPECT_TRUE(is_trading_day("hk", day("2024-10-02")));      // its own (none stored)
  EXPECT_TRUE(is_trading_day("cn", day("2025-01-02")));    // after the last stored day
  EXPECT_EQ(next_trading_day("cn", day("2024-09-30")), day("2024-10-08"));
  EXPECT_EQ(prev_trading_day("cn", day("2024-10-08"), 2), day("2024-09-27"));
  EXPECT_EQ(trading_days("cn", day("2024-09-28"), day("2024-10-09")),
            (std::vector<std::int32_t>{day("2024-09-30"), day("2024-10-08"), day("2024-10-09")}));
  EXPECT_TRUE(trading_days("cn", day("2024-10-09"), day("2024-10-08")).empty());
  EXPECT_EQ(market_phase("cn", china(2024, 10, 2, 10, 0)), Phase::closed);
  EXPECT_EQ(last_session_date("cn", china(2024, 10, 8, 9, 0)), day("2024-09-30"));
}

TEST_F(CalendarTest, ReadersDuringReloadsSeeOneWholeSetOfDays) {
  const std::int32_t start = day("2024-01-01");
  std::vector<std::int32_t> a, b;
  for (int i = 0; i < 300; ++i) (i % 2 ? a : b).push_back(start + i);
  a.push_back(start + 400);
  b.push_back(start + 400);
  auto cal = std::make_shared<TradingCalendar>();
  cal->set_dates({{"cn", a}, {"hk", a}});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) cal->set_dates(i % 2 ? std::map<std::string, std::vector<std::int32_t>>{{"cn", a}, {"hk", a}}
                                                        : std::map<std::string, std::vector<std::int32_t>>{{"cn", b}, {"hk", b}});
    stop = true;
  });
  // What each whole set of days answers on its own.
  TradingCalendar only_a, only_b;
  only_a.set_dates({{"cn", a}, {"hk", a}});
  only_b.set_dates({{"cn", b}, {"hk", b}});
  const auto wanted_a = only_a.trading_days("cn", start, start + 400);
  const auto wanted_b = only_b.trading_days("cn", start, start + 400);
  ASSERT_NE(wanted_a, wanted_b);
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop) {
        auto got = cal->trading_days(r % 2 ? "cn" : "hk", start, start + 400);
        if (got != wanted_a && got != wanted_b) ++bad;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

class CalendarDbTest : public StoreDb {
 protected:
  void TearDown() override {
    set_calendar(nullptr);
    StoreDb::TearDown();
  }
};

TEST_F(CalendarDbTest, ReloadsFromTheStoreAndKeepsItsDaysWhenAReloadFails) {
  duck->execute("INSERT INTO trade_calendar VALUES ('cn', DATE '2024-03-04', TRUE), ('cn', DATE '2024-03-06', TRUE)");
  BarsRepo bars(duck);
  bars.upsert_daily("HKI:HSI", daily_bars(day("2024-03-04"), 1), "t");
  bars.upsert_daily("HKI:HSI", daily_bars(day("2024-03-07"), 1), "t");
  auto cal = std::make_shared<TradingCalendar>(duck);
  EXPECT_FALSE(cal->is_trading_day("cn", day("2024-03-05")));
  EXPECT_FALSE(cal->is_trading_day("hk", day("2024-03-05")));
  EXPECT_FALSE(cal->is_trading_day("hk", day("2024-03-06")));
  EXPECT_TRUE(cal->is_trading_day("hk", day("2024-03-07")));
  EXPECT_TRUE(cal->is_trading_day("us", day("2024-03-05")));
  duck->execute("DROP TABLE trade_calendar");
  EXPECT_FALSE(cal->reload());
  EXPECT_EQ(cal->stored_days("cn"), (std::vector<std::int32_t>{day("2024-03-04"), day("2024-03-06")}));
}

// Adjustment.

Table factors(std::vector<std::string> ex, std::vector<double> f) {
  return table({dates("ex_date", ex), nums("hfq_factor", std::move(f))});
}

TEST(Adjust, TwoFactorsForwardAndBackward) {
  const Table f = factors({"2021-06-01", "2020-06-01"}, {1.2, 1.0});
  const Table bars = table({dates("date", {"2020-01-02", "2020-06-01", "2021-05-31", "2021-06-01", "2023-01-03"}),
                            nums("open", {10, 10, 10, 10, 10}), nums("close", {10, 10, 10, 10, 10}),
                            nums("volume", {7, 7, 7, 7, 7})});
  const std::int32_t today = day("2024-03-06");
  const Table h = apply_adjust(bars, &f, Adjust::hfq, today);
  EXPECT_EQ(h.col("close").f64, (std::vector<double>{10, 10, 10, 12, 12}));
  const Table q = apply_adjust(bars, &f, Adjust::qfq, today);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(q.col("open").f64[i], 10 / 1.2);
  EXPECT_EQ(q.col("close").f64[3], 10.0);
  EXPECT_EQ(q.col("volume").f64, bars.col("volume").f64);  // not a price
  EXPECT_EQ(bars.col("close").f64[3], 10.0);               // the input is untouched
  EXPECT_EQ(apply_adjust(bars, nullptr, Adjust::qfq, today).col("close").f64, bars.col("close").f64);
  const Table none;
  EXPECT_EQ(apply_adjust(bars, &none, Adjust::hfq, today).col("close").f64, bars.col("close").f64);
  EXPECT_EQ(apply_adjust(bars, &f, Adjust::none, today).col("close").f64, bars.col("close").f64);
  // Unsorted dates come back in their own order.
  EXPECT_EQ(factor_series(std::vector<std::int32_t>{day("2022-01-01"), day("2019-01-01"), day("2020-07-01")}, f),
            (std::vector<double>{1.2, 1.0, 1.0}));
  EXPECT_THROW(factor_series(std::vector<std::int32_t>{1}, Table({Column("ex_date", ColType::Date),
                                                                   Column("hfq_factor", ColType::F64)})),
               std::invalid_argument);
}

TEST(Adjust, FactorWhoseOnlyExDateLiesAhead) {
  const Table f = factors({"2030-01-02"}, {2.0});
  EXPECT_EQ(latest_factor(f, day("2024-03-06")), 2.0);
  const Table bars = table({dates("date", {"2024-03-05"}), nums("close", {8.0})});
  EXPECT_EQ(apply_adjust(bars, &f, Adjust::qfq, day("2024-03-06")).col("close").f64[0], 8.0);  // 8 * 2 / 2
  EXPECT_EQ(apply_adjust(bars, &f, Adjust::hfq, day("2024-03-06")).col("close").f64[0], 16.0);
}

TEST(Adjust, CorporateActionTests) {
  struct Ex {
    double prev, last;
    bool expected;
  } cases[] = {{1.000, 1.004, false},  // relative above, absolute 0.004 not above 0.005
               {100.0, 100.04, false},  // relative 0.0004
               {100.0, 99.9, true},
               {10.0, 10.0, false},
               {nan_value(), 10.0, false},
               {10.0, nan_value(), false},
               {1.0, 0.0, false}};
  for (const auto& c : cases) EXPECT_EQ(is_ex_dividend(c.prev, c.last), c.expected) << c.prev << " " << c.last;

  const Table stored = table({dates("date", {"2024-03-04", "2024-03-05"}), nums("close", {100.0, 200.0})});
  struct Reload {
    Table fetched;
    bool expected;
  } reloads[] = {{table({dates("date", {"2024-03-05"}), nums("close", {201.0})}), false},    // exactly 0.5 %
                 {table({dates("date", {"2024-03-05"}), nums("close", {201.2})}), true},     // 0.6 %
                 {table({dates("date", {"2024-03-06"}), nums("close", {500.0})}), false},    // no shared date
                 {table({dates("date", std::vector<std::string>{}), nums("close", {})}), false}};
  for (const auto& r : reloads) EXPECT_EQ(needs_full_reload(stored, r.fetched), r.expected);
  EXPECT_FALSE(needs_full_reload(Table(), stored));
}

}  // namespace
}  // namespace qx
