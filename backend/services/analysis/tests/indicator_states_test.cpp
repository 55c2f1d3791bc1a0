// Indicator states on hand-built series: short data, markets, crosses,
// divergences, BIAS bounds and gaps.
#include "services/analysis/indicator_states.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "services/analysis/tests/signals_testing.h"

namespace qx::analysis {
namespace {

using testing::Bars;

std::map<std::string, StateItem> by_id(const IndicatorStates& s) {
  std::map<std::string, StateItem> out;
  for (const auto& c : s.categories)
    for (const auto& i : c.items) out[i.id] = i;
  return out;
}

TEST(IndicatorStates, ShortFramesJudgeOnlyIndicatorsWithEnoughBars) {
  Bars b = Bars::random(30, 1);
  const auto s = evaluate_states(b.frame(), "cn", "1d");
  auto items = by_id(s);
  ASSERT_EQ(items.size(), 17u);
  for (const char* id : {"MA", "MACD", "OBV", "BOLL", "ATR"}) {
    EXPECT_EQ(items[id].state, "insufficient") << id;
    EXPECT_EQ(items[id].state_label, "数据不足");
    EXPECT_EQ(items[id].text, "上市时间较短，数据不足以判断");
    EXPECT_FALSE(items[id].values.empty()) << id;  // values are reported anyway
  }
  for (const char* id : {"DMI", "EMA", "SAR", "KDJ", "VOL", "PSY", "TURN"}) EXPECT_NE(items[id].state, "insufficient") << id;
  EXPECT_EQ(s.bull + s.bear + s.neutral, 17);
  EXPECT_EQ(s.date, "2020-01-30");
  EXPECT_EQ(items["MA"].name, "MA 移动平均线");
  EXPECT_EQ(items["MA"].category, "trend");
  ASSERT_EQ(items["MA"].values.size(), 4u);
  EXPECT_EQ(items["MA"].values[3].first, "MA60");
  EXPECT_FALSE(items["MA"].values[3].second);  // missing with 30 bars
}

TEST(IndicatorStates, MarketsAndEmptyFrames) {
  Bars b = Bars::random(300, 2);
  const auto hk = evaluate_states(b.frame(), "hk", "1d");
  EXPECT_EQ(by_id(hk).size(), 16u);
  EXPECT_FALSE(by_id(hk).contains("TURN"));
  EXPECT_EQ(hk.bull + hk.bear + hk.neutral, 16);
  ASSERT_EQ(hk.categories.size(), 5u);
  EXPECT_EQ(hk.categories[2].name, "量能类");
  EXPECT_EQ(hk.categories[2].items.size(), 3u);

  const auto empty = evaluate_states(Bars{}.frame(), "cn", "1w");
  EXPECT_FALSE(empty.date);
  EXPECT_EQ(empty.neutral, 17);
  EXPECT_EQ(empty.period, "1w");
  for (const auto& [id, item] : by_id(empty)) {
    EXPECT_EQ(item.state, "insufficient") << id;
    EXPECT_TRUE(item.values.empty()) << id;
  }
  const Json j = states_json(empty);
  EXPECT_TRUE(j["date"].is_null());
  EXPECT_EQ(j["summary"]["neutral"], 17);
  EXPECT_EQ(j["categories"][0]["items"][0]["values"], Json::object());

  // Mainland turnover that averages 0 over 20 bars: TURN cannot be judged.
  Bars zero = b;
  for (auto& t : zero.turnover_pct) t = 0;
  EXPECT_EQ(by_id(evaluate_states(zero.frame(), "cn", "1d"))["TURN"].state, "insufficient");
  EXPECT_NE(by_id(evaluate_states(b.frame(), "cn", "1d"))["TURN"].state, "insufficient");
}

TEST(IndicatorStates, MaGoldenCrossIsRecentForThreeBars) {
  std::vector<double> c;
  for (int i = 0; i < 69; ++i) c.push_back(100 - 20.0 * i / 68);
  c.push_back(200);  // MA5 jumps over MA20 on the last bar
  Bars b = Bars::from_close(c);
  auto ma = by_id(evaluate_states(b.frame(), "cn", "1d"))["MA"];
  EXPECT_EQ(ma.state, "golden_cross");
  EXPECT_EQ(ma.bias, "bull");
  EXPECT_EQ(ma.text, "MA5 在 0 个交易日前上穿 MA20，短期走强");
  for (int k = 0; k < 2; ++k) b.push(200, 202, 198, 200);
  EXPECT_EQ(by_id(evaluate_states(b.frame(), "cn", "1d"))["MA"].text, "MA5 在 2 个交易日前上穿 MA20，短期走强");
  b.push(200, 202, 198, 200);
  EXPECT_NE(by_id(evaluate_states(b.frame(), "cn", "1d"))["MA"].state, "golden_cross");
}

TEST(IndicatorStates, RsiDivergenceDecidesForTenBarsAfterItsSecondPivot) {
  // The RSI12 top divergence of the two-peaks series has its second pivot on bar 60.
  for (auto [n, want] : {std::pair{71, true}, {72, false}}) {
    const Bars b = testing::two_peaks(40, 20, n);
    const auto rsi = by_id(evaluate_states(b.frame(), "cn", "1d"))["RSI"];
    EXPECT_EQ(rsi.state == "top_divergence", want) << n;
    if (want) {
      EXPECT_EQ(rsi.text, "价格创新高但 RSI 没有创新高");
    }
  }
}

TEST(IndicatorStates, BiasBoundsFromHistoryOrFixed) {
  auto alternating = [](int n) {
    std::vector<double> c;
    for (int i = 0; i < n; ++i) c.push_back(i % 2 ? 12.0 : 10.0);
    c.push_back(11.9);  // BIAS12 about +6.6 % (MA12 of 6 twelves, 5 tens and 11.9)
    return Bars::from_close(c);
  };
  // Under 120 present values: the fixed +6 bound makes it overbought.
  const auto few = by_id(evaluate_states(alternating(40).frame(), "cn", "1d"))["BIAS"];
  EXPECT_EQ(few.state, "overbought");
  EXPECT_EQ(few.text, "收盘价高于 12 日均线 6.6%，处于这只股票历史上 90% 以上的偏离水平");
  // A long history that swings ±9 % puts +6.6 % inside the normal range.
  const auto many = by_id(evaluate_states(alternating(300).frame(), "cn", "1d"))["BIAS"];
  EXPECT_EQ(many.state, "neutral");
  EXPECT_EQ(many.text, "偏离 12 日均线 6.6%，在正常范围内");
}

TEST(IndicatorStates, BollSqueezeOnTheNarrowestBand) {
  // A random walk, then 30 bars swinging by a cent: the last band width is
  // the narrowest of the last 120 bars.
  Bars b = Bars::random(200, 6);
  const double level = b.close.back();
  for (int i = 0; i < 30; ++i) {
    const double c = level + 0.01 * (i % 2);
    b.push(c, c + 0.01, c - 0.01, c);
  }
  const auto boll = by_id(evaluate_states(b.frame(), "cn", "1d"))["BOLL"];
  EXPECT_EQ(boll.state, "squeeze");
  EXPECT_EQ(boll.bias, "neutral");
  EXPECT_EQ(boll.text.rfind("带宽 0.", 0), 0u) << boll.text;
  EXPECT_NE(boll.text.find("%，处于近 120 日最窄的区间，常在大波动之前出现"), std::string::npos);
  // A close far above the upper band right after the squeeze breaks out.
  b.push(level * 1.1, level * 1.12, level, level * 1.1);
  const auto out = by_id(evaluate_states(b.frame(), "cn", "1d"))["BOLL"];
  EXPECT_EQ(out.state, "breakout_up");
  EXPECT_EQ(out.text, "布林带收口后向上突破上轨");
}

TEST(IndicatorStates, GapsFlatSeriesAndMissingValuesNeverLeakNan) {
  Bars gappy = Bars::random(400, 4);
  for (std::size_t i = 390; i < 400; i += 3) gappy.close[i] = NAN;
  gappy.volume[399] = NAN;
  Bars flat = Bars::from_path(std::vector<double>(200, 10.0));
  Bars no_volume = Bars::random(200, 5);
  no_volume.volume.clear();
  no_volume.amount.clear();
  for (const Bars* b : {&gappy, &flat, &no_volume}) {
    const auto s = evaluate_states(b->frame(), "cn", "1d", 3);
    for (const auto& [id, item] : by_id(s)) {
      EXPECT_EQ(item.text.find("nan"), std::string::npos) << id << ": " << item.text;
      EXPECT_EQ(item.text.find("inf"), std::string::npos) << id << ": " << item.text;
      EXPECT_TRUE(item.bias == "bull" || item.bias == "bear" || item.bias == "neutral");
      for (const auto& [k, v] : item.values) EXPECT_TRUE(!v || std::isfinite(*v)) << id << k;
    }
    EXPECT_EQ(s.bull + s.bear + s.neutral, 17);
  }
}

}  // namespace
}  // namespace qx::analysis
