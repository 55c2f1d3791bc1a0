// Bar frames without a runtime: stored rows as frames, weekly and monthly
// aggregation across a year end, and the live day bar.
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/time.h"
#include "services/analysis/bar_service.h"

namespace qx {
namespace {

Table daily_rows(const std::vector<std::pair<std::string, double>>& rows) {
  Column date("date", ColType::Date);
  Column open("open", ColType::F64), high("high", ColType::F64), low("low", ColType::F64),
      close("close", ColType::F64), volume("volume", ColType::F64);
  for (const auto& [d, c] : rows) {
    date.push_int(*parse_iso_date(d));
    open.push(c - 1);
    high.push(c + 2);
    low.push(c - 2);
    close.push(c);
    volume.push(100);
  }
  return Table({date, open, high, low, close, volume});
}

TEST(BarFrames, DailyFrameStampsMidnightUtcAndAddsMissingColumns) {
  Table f = daily_frame(daily_rows({{"2025-01-03", 11}, {"2025-01-02", 10}}));
  ASSERT_EQ(f.column_names(), (std::vector<std::string>{"ts", "date", "open", "high", "low", "close", "volume",
                                                         "amount", "turnover_pct"}));
  ASSERT_EQ(f.rows(), 2U);
  EXPECT_EQ(*f.col("ts").integer(0), 1735776000000LL);  // 2025-01-02T00:00:00Z
  EXPECT_EQ(f.col("close").number(1), 11);
  EXPECT_TRUE(std::isnan(f.col("amount").number(0)));
}

TEST(BarFrames, WeeksAndMonthsAcrossTheYearEnd) {
  // 2024-12-30 (Mon) .. 2025-01-03 is ISO week 2025-01; 2025-01-06 starts week 2.
  Table f = daily_frame(daily_rows({{"2024-12-27", 9}, {"2024-12-30", 10}, {"2024-12-31", 12}, {"2025-01-02", 11},
                                    {"2025-01-06", 13}}));
  struct Case {
    std::string period;
    std::vector<std::string> dates;
    std::vector<double> closes;
    std::vector<double> volumes;
  };
  for (const Case& c : {Case{"1w", {"2024-12-27", "2024-12-30", "2025-01-06"}, {9, 11, 13}, {100, 300, 100}},
                        Case{"1M", {"2024-12-27", "2025-01-02"}, {12, 13}, {300, 200}}}) {
    Table a = aggregate(f, c.period);
    ASSERT_EQ(a.rows(), c.dates.size()) << c.period;
    for (std::size_t i = 0; i < a.rows(); ++i) {
      EXPECT_EQ(iso_date(static_cast<std::int32_t>(*a.col("date").integer(i))), c.dates[i]) << c.period;
      EXPECT_EQ(a.col("close").number(i), c.closes[i]) << c.period;
      EXPECT_EQ(a.col("volume").number(i), c.volumes[i]) << c.period;
    }
  }
  Table w = aggregate(f, "1w");
  EXPECT_EQ(w.col("open").number(1), 9);   // first open of the week (10 - 1)
  EXPECT_EQ(w.col("high").number(1), 14);  // max of 12, 14, 13
  EXPECT_EQ(w.col("low").number(1), 8);
  EXPECT_TRUE(aggregate(Table(), "1M").empty());
  EXPECT_THROW(aggregate(f, "1d"), std::invalid_argument);
}

TEST(BarFrames, MinuteFrameKeepsTheLaterOfEqualStamps) {
  Column ts("ts", ColType::I64);
  Column close("close", ColType::F64);
  for (auto [t, c] : std::vector<std::pair<std::int64_t, double>>{{300000, 2}, {0, 1}, {300000, 3}}) {
    ts.push_int(t);
    close.push(c);
  }
  Table f = minute_frame(Table({ts, close}));
  ASSERT_EQ(f.rows(), 2U);
  EXPECT_EQ(f.col("close").number(1), 3);
  EXPECT_TRUE(std::isnan(f.col("turnover_pct").number(0)));
}

TEST(BarFrames, LiveDayBarReplacesTodayAndFillsZeroOpen) {
  const SysTime now = *parse_iso_time("2025-01-03T02:00:00Z");  // 10:00 China time
  Table f = daily_frame(daily_rows({{"2025-01-02", 10}, {"2025-01-03", 11}}));
  LiveQuote q;
  q.price = 12.5;
  q.open = 0;
  q.high = 13;
  q.volume = 500;
  Table out = BarService::apply_live_daily(f, q, now, "cn");
  ASSERT_EQ(out.rows(), 2U);
  EXPECT_EQ(out.col("open").number(1), 12.5);
  EXPECT_EQ(out.col("high").number(1), 13);
  EXPECT_EQ(out.col("low").number(1), 12.5);
  EXPECT_EQ(out.col("close").number(1), 12.5);
  EXPECT_EQ(out.col("volume").number(1), 500);
  EXPECT_EQ(f.col("close").number(1), 11);  // the input is untouched
}

}  // namespace
}  // namespace qx
