// The composite rating: which items vote, the ±0.1 % band, the oscillators
// that vote only when turning inside their zone, group and total scores and
// the level boundaries.
#include <gtest/gtest.h>

#include "services/analysis/rating.h"
#include "tests/analysis_testing.h"

namespace qx::analysis {
namespace {

using namespace qx::analysis::testing;
using schemas::RatingBias;
using schemas::RatingLevel;

std::vector<std::string> ids(const schemas::RatingGroup& g) {
  std::vector<std::string> out;
  for (const auto& i : g.items) out.push_back(i.id);
  return out;
}

const schemas::RatingItem* item(const schemas::RatingGroup& g, std::string_view id) {
  for (const auto& i : g.items) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

std::vector<double> ramp(std::size_t n, double start, double step) {
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(start + step * static_cast<double>(i));
  return v;
}

TEST(Rating, LevelBoundariesTakeTheStrongerLevel) {
  struct Case {
    double score;
    RatingLevel level;
  };
  for (const auto& c : std::vector<Case>{{-1, RatingLevel::strong_bear},
                                         {-0.5, RatingLevel::strong_bear},
                                         {-0.49, RatingLevel::bear},
                                         {-0.1, RatingLevel::bear},
                                         {-0.099, RatingLevel::neutral},
                                         {0, RatingLevel::neutral},
                                         {0.099, RatingLevel::neutral},
                                         {0.1, RatingLevel::bull},
                                         {0.49, RatingLevel::bull},
                                         {0.5, RatingLevel::strong_bull},
                                         {1, RatingLevel::strong_bull}}) {
    EXPECT_EQ(level_of(c.score), c.level) << c.score;
  }
}

TEST(Rating, TooShortAndExactlyThirtyBars) {
  OwnedBars b29 = bars_of(ramp(29, 10, 0.1));
  auto [r29, note29] = compute_rating(b29.frame(), Period::d1, "SH600000");
  EXPECT_EQ(note29, "数据不足");
  EXPECT_EQ(r29.score, 0);
  EXPECT_EQ(r29.level, RatingLevel::neutral);
  EXPECT_TRUE(r29.ma.items.empty());
  EXPECT_TRUE(r29.oscillators.items.empty());
  EXPECT_EQ(r29.ma.bull + r29.ma.bear + r29.ma.neutral, 0);
  EXPECT_EQ(r29.symbol, "SH600000");

  OwnedBars b30 = bars_of(ramp(30, 10, 0.1));
  auto [r30, note30] = compute_rating(b30.frame(), Period::w1);
  EXPECT_FALSE(note30.has_value());
  EXPECT_EQ(r30.period, Period::w1);
  EXPECT_EQ(ids(r30.ma), (std::vector<std::string>{"MA5", "MA10", "MA20", "MA30", "EMA10", "EMA20"}));
  // A steady rise: every average lies below the last close.
  EXPECT_EQ(r30.ma.bull, 6);
  EXPECT_EQ(r30.ma.score, 1.0);
  EXPECT_EQ(item(r30.ma, "MA5")->name, "MA5");
  EXPECT_DOUBLE_EQ(*item(r30.ma, "MA5")->value, (12.9 + 12.8 + 12.7 + 12.6 + 12.5) / 5);
  // The total is the mean of the two groups, so an empty or neutral group pulls it to 0.
  EXPECT_DOUBLE_EQ(r30.score, (r30.ma.score + r30.oscillators.score) / 2);

  OwnedBars b300 = bars_of(ramp(300, 10, 0.1));
  auto [r300, n300] = compute_rating(b300.frame(), Period::d1);
  EXPECT_EQ(ids(r300.ma), (std::vector<std::string>{"MA5", "MA10", "MA20", "MA30", "MA60", "MA120", "MA250", "EMA10",
                                                    "EMA20", "EMA60"}));
  EXPECT_EQ(ids(r300.oscillators), (std::vector<std::string>{"RSI(14)", "KDJ(9,3,3)", "CCI(20)", "DMI(14,6)",
                                                             "MTM(10)", "MACD(12,26,9)", "WR(14)"}));
  EXPECT_EQ(item(r300.oscillators, "MTM(10)")->name, "动量 MTM(10)");
  EXPECT_EQ(item(r300.oscillators, "WR(14)")->name, "威廉 WR(14)");
}

TEST(Rating, NeutralBandAroundTheAverage) {
  // 29 closes at 100, then the last close: MA5 = (4 x 100 + c) / 5.
  struct Case {
    double pct;  // last close vs MA5, in percent
    RatingBias bias;
  };
  for (const auto& c : std::vector<Case>{{0.09, RatingBias::neutral},
                                         {0.11, RatingBias::bull},
                                         {-0.09, RatingBias::neutral},
                                         {-0.11, RatingBias::bear},
                                         {0, RatingBias::neutral}}) {
    // c = m (1 + p) and m = (400 + c) / 5  =>  c = 400 (1 + p) / (4 - p)
    const double p = c.pct / 100;
    const double close = 400 * (1 + p) / (4 - p);
    std::vector<double> closes(29, 100.0);
    closes.push_back(close);
    OwnedBars b = bars_of(closes);
    auto [r, note] = compute_rating(b.frame(), Period::d1);
    ASSERT_NE(item(r.ma, "MA5"), nullptr);
    EXPECT_EQ(item(r.ma, "MA5")->bias, c.bias) << c.pct;
  }
}

TEST(Rating, ItemsWithoutAValueAreSkippedNotNeutral) {
  // A missing close one bar back leaves MA5..MA30 without a last value;
  // the EMAs carry over a missing input and still vote.
  std::vector<double> closes = ramp(30, 10, 0.1);
  closes[28] = NaN;
  OwnedBars b = bars_of(closes);
  auto [r, note] = compute_rating(b.frame(), Period::d1);
  EXPECT_EQ(ids(r.ma), (std::vector<std::string>{"EMA10", "EMA20"}));
  EXPECT_EQ(r.ma.bull + r.ma.bear + r.ma.neutral, 2);
  EXPECT_EQ(item(r.oscillators, "MTM(10)"), nullptr) << "close - REF(close, 10) is missing one bar back";
}

TEST(Rating, RsiVotesOnlyWhenTurningInsideItsZone) {
  // A steady fall keeps RSI at its floor: in the zone but not turning, so
  // neutral (never bear); one up bar after it turns RSI up inside the zone.
  std::vector<double> falling = ramp(40, 100, -1);
  OwnedBars b1 = bars_of(falling);
  auto [r1, n1] = compute_rating(b1.frame(), Period::d1);
  ASSERT_NE(item(r1.oscillators, "RSI(14)"), nullptr);
  EXPECT_LT(*item(r1.oscillators, "RSI(14)")->value, 30);
  EXPECT_EQ(item(r1.oscillators, "RSI(14)")->bias, RatingBias::neutral);

  falling.push_back(falling.back() + 0.5);
  OwnedBars b2 = bars_of(falling);
  auto [r2, n2] = compute_rating(b2.frame(), Period::d1);
  EXPECT_LT(*item(r2.oscillators, "RSI(14)")->value, 30);
  EXPECT_EQ(item(r2.oscillators, "RSI(14)")->bias, RatingBias::bull);
  // The momentum turned up but is still negative: neither rule holds.
  EXPECT_EQ(item(r2.oscillators, "MTM(10)")->bias, RatingBias::neutral);

  // Mirror: a steady rise holds RSI at its ceiling (neutral); one down bar is bear.
  std::vector<double> rising = ramp(40, 10, 1);
  rising.push_back(rising.back() - 0.5);
  OwnedBars b3 = bars_of(rising);
  auto [r3, n3] = compute_rating(b3.frame(), Period::d1);
  EXPECT_GT(*item(r3.oscillators, "RSI(14)")->value, 70);
  EXPECT_EQ(item(r3.oscillators, "RSI(14)")->bias, RatingBias::bear);
}

TEST(Rating, GroupScoresAndTotal) {
  // A steady rise over 300 bars: all ten averages bull; MACD (DIF above DEA)
  // and DMI (ADX above 20, +DI above -DI) bull; RSI stays at 100 without
  // turning (neutral).
  OwnedBars b = bars_of(ramp(300, 10, 0.1), 0.05);
  auto [r, note] = compute_rating(b.frame(), Period::d1);
  EXPECT_EQ(r.ma.bull, 10);
  EXPECT_EQ(r.ma.score, 1.0);
  EXPECT_EQ(item(r.oscillators, "MACD(12,26,9)")->bias, RatingBias::bull);
  EXPECT_EQ(item(r.oscillators, "DMI(14,6)")->bias, RatingBias::bull);
  EXPECT_EQ(item(r.oscillators, "RSI(14)")->bias, RatingBias::neutral);
  const auto& o = r.oscillators;
  EXPECT_DOUBLE_EQ(o.score, static_cast<double>(o.bull - o.bear) / static_cast<double>(o.bull + o.bear + o.neutral));
  EXPECT_DOUBLE_EQ(r.score, (1.0 + o.score) / 2);
  EXPECT_EQ(r.level, level_of(r.score));
}

}  // namespace
}  // namespace qx::analysis
