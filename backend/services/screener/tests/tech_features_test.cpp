// One stock's technical features over hand-built bar series: the first bar of
// a listing, the price-limit flags on stored raw closes, price levels in the
// row's own prices, short histories and zero volumes, and what a US stock
// leaves out.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "services/screener/tech_features.h"

namespace qx::screener {
namespace {

constexpr std::int32_t kDay0 = 20089;  // 2025-01-01

// Bars on consecutive days from kDay0: open = close, high/low ±1 %, a constant
// volume and turnover, factor 1.
TechSeries series(const std::vector<double>& closes) {
  TechSeries s;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    s.date.push_back(kDay0 + static_cast<std::int32_t>(i));
    s.open.push_back(closes[i]);
    s.high.push_back(closes[i] * 1.01);
    s.low.push_back(closes[i] * 0.99);
    s.close.push_back(closes[i]);
    s.factor.push_back(1.0);
    s.volume.push_back(1e6);
    s.amount.push_back(closes[i] * 1e6);
    s.turnover_pct.push_back(2.0);
  }
  return s;
}

std::vector<double> ramp(std::size_t n, double from = 10.0, double step = 0.01) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(from * (1 + step * std::sin(static_cast<double>(i) / 7.0)));
  return out;
}

double at(const FeatureBlock& b, std::string_view key, std::size_t row = 0) {
  const auto* c = b.find(key);
  return c ? (*c)[row] : NAN;
}

TechOptions cn(std::optional<double> limit = 10.0) {
  TechOptions o;
  o.market = "cn";
  o.limit_pct = limit;
  o.chips = true;
  return o;
}

TEST(TechRows, ANewListingHasOneBarAndNoPreviousClose) {
  const auto s = series({12.0});
  const std::int32_t d = kDay0;
  const auto b = tech_rows(s, {&d, 1}, cn());
  ASSERT_EQ(b.rows(), 1u);
  EXPECT_EQ(at(b, "list_days"), 1);
  EXPECT_TRUE(std::isnan(at(b, "change_pct")));
  for (const char* k : {"limit_up", "limit_down", "zt_broken"}) EXPECT_TRUE(std::isnan(at(b, k))) << k;
  EXPECT_EQ(at(b, "limit_streak"), 0);
  EXPECT_EQ(at(b, "limit_up_count_250"), 0);
  // Never missing, even on the first bar.
  for (const char* k : {"macd_bottom_div_10", "macd_top_div_10", "oversold_yang_5", "seq_up_count", "seq_down_count"})
    EXPECT_EQ(at(b, k), 0) << k;
  // Chips need 30 bars.
  EXPECT_TRUE(std::isnan(at(b, "chip_profit_ratio")));
}

TEST(TechRows, PriceLimitsComeFromStoredRawClosesInCents) {
  struct Case {
    const char* name;
    std::vector<double> closes;
    double high;  // of the last bar
    double limit;
    double up, down, broken, streak;
  };
  const Case cases[] = {
      {"limit up 10.00 -> 11.00", {10.00, 11.00}, 11.00, 10, 1, 0, 0, 1},
      {"two in a row", {10.00, 11.00, 12.10}, 12.10, 10, 1, 0, 0, 2},
      {"touched and opened", {10.00, 10.80}, 11.00, 10, 0, 0, 1, 0},
      {"8.45 down to 7.61", {8.45, 7.61}, 7.70, 10, 0, 1, 0, 0},
      {"8.45 to 7.62 is no limit", {8.45, 7.62}, 7.70, 10, 0, 0, 0, 0},
      {"3.35 at 5 % up 3.52", {3.35, 3.52}, 3.52, 5, 1, 0, 0, 1},
      {"3.35 at 5 % down 3.18", {3.35, 3.18}, 3.30, 5, 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = series(c.closes);
    s.high.back() = c.high;
    const std::int32_t d = s.date.back();
    const auto b = tech_rows(s, {&d, 1}, cn(c.limit));
    EXPECT_EQ(at(b, "limit_up"), c.up) << c.name;
    EXPECT_EQ(at(b, "limit_down"), c.down) << c.name;
    EXPECT_EQ(at(b, "zt_broken"), c.broken) << c.name;
    EXPECT_EQ(at(b, "limit_streak"), c.streak) << c.name;
  }
  // An ex-dividend day does not change the previous close that counts: the
  // stored raw close, whatever the factors say.
  auto s = series({10.00, 11.00});
  s.factor = {1.0, 1.2};
  const std::int32_t d = s.date.back();
  EXPECT_EQ(at(tech_rows(s, {&d, 1}, cn()), "limit_up"), 1);
  // Without a limit percentage all five are missing.
  const auto none = tech_rows(s, {&d, 1}, cn(std::nullopt));
  for (const char* k : {"limit_up", "limit_down", "zt_broken", "limit_streak", "limit_up_count_250"})
    EXPECT_TRUE(std::isnan(at(none, k))) << k;
}

TEST(TechRows, PriceLevelsStayInTheRowsOwnPricesAfterALaterDividend) {
  auto before = series(ramp(40));
  auto after = before;
  // A dividend on bar 30: later bars get a larger factor; raw prices drop.
  for (std::size_t i = 30; i < after.size(); ++i) {
    after.factor[i] = 1.25;
    after.close[i] /= 1.25;
    after.open[i] /= 1.25;
    after.high[i] /= 1.25;
    after.low[i] /= 1.25;
  }
  const std::int32_t d = kDay0 + 25;
  const auto a = tech_rows(before, {&d, 1}, cn());
  const auto b = tech_rows(after, {&d, 1}, cn());
  double mean = 0;
  for (int i = 6; i <= 25; ++i) mean += before.close[static_cast<std::size_t>(i)] / 20.0;
  EXPECT_NEAR(at(a, "ma20"), mean, 1e-9);
  for (const char* k : {"ma20", "ma5", "macd_dif", "close", "dist_ma20_pct"}) EXPECT_NEAR(at(a, k), at(b, k), 1e-9) << k;
  // A row after the dividend: the mean of adjusted closes over its own factor.
  const std::int32_t late = kDay0 + 35;
  double adj = 0;
  for (int i = 16; i <= 35; ++i) adj += after.close[static_cast<std::size_t>(i)] * after.factor[static_cast<std::size_t>(i)];
  EXPECT_NEAR(at(tech_rows(after, {&late, 1}, cn()), "ma20"), adj / 20.0 / 1.25, 1e-9);
}

TEST(TechRows, ShortHistoriesAndZeroVolumesGiveMissingValues) {
  auto s = series(ramp(150));
  for (std::size_t i = 140; i < 145; ++i) s.volume[i] = 0;
  const std::int32_t d = s.date.back();
  const std::int32_t zero_day = s.date[145];
  const std::int32_t days[] = {zero_day, d};
  const auto b = tech_rows(s, days, cn());
  ASSERT_EQ(b.rows(), 2u);
  EXPECT_TRUE(std::isnan(at(b, "vol_ratio_5", 0)));  // the five volumes before are zero
  EXPECT_FALSE(std::isnan(at(b, "vol_ratio_20", 0)));
  EXPECT_EQ(at(b, "list_days", 1), 150);
  for (const char* k : {"ret_250d_pct", "dist_high250_pct", "ma250", "new_high_250", "dist_ma250_pct"})
    EXPECT_TRUE(std::isnan(at(b, k, 1))) << k;
  // Unlike the highest high, the lowest low needs no full window.
  EXPECT_GE(at(b, "dist_low250_pct", 1), 0);
  for (const char* k : {"ret_120d_pct", "ma120", "range60_pct", "breakout_60", "boll_bw_rank_pct", "rsi14", "kdj_j",
                        "adx14", "vol20_pct", "atr14_pct", "slope20_pct", "turnover_ma60_pct", "chip_profit_ratio",
                        "chip_conc90_pct", "chip_conc90_chg20_pct", "chip_avg_cost_dist_pct"})
    EXPECT_FALSE(std::isnan(at(b, k, 1))) << k;
  EXPECT_EQ(at(b, "list_days", 1), 150);
  // A list base counts the stored bars before the series.
  TechOptions o = cn();
  o.list_base = 1000;
  EXPECT_EQ(at(tech_rows(s, {&d, 1}, o), "list_days"), 1150);
  // No requested date with a bar: no rows.
  const std::int32_t gap = d + 5;
  EXPECT_EQ(tech_rows(s, {&gap, 1}, cn()).rows(), 0u);
}

TEST(TechRows, AUsStockHasNoTurnoverLimitOversoldOrChipFields) {
  auto s = series(ramp(300));
  TechOptions o;
  o.market = "us";
  const std::int32_t d = s.date.back();
  const auto b = tech_rows(s, {&d, 1}, o);
  for (const char* k : {"turnover_pct", "turnover_ma60_pct", "limit_up", "limit_down", "zt_broken", "limit_streak",
                        "limit_up_count_250", "oversold_yang_5", "chip_profit_ratio", "chip_conc90_pct",
                        "chip_conc90_chg20_pct", "chip_avg_cost_dist_pct"})
    EXPECT_EQ(b.find(k), nullptr) << k;
  // The amount is close x volume, not the stored one.
  EXPECT_NEAR(at(b, "amount"), s.close.back() * 1e6, 1e-6);
  EXPECT_LE(at(b, "dist_high250_pct"), 0);
  EXPECT_FALSE(std::isnan(at(b, "ret_250d_pct")));
}

}  // namespace
}  // namespace qx::screener
