// The moving-average and Bollinger-band analyzers through run, on hand-built
// series whose crosses, squeezes and breakouts are placed by construction.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "services/analysis/format.h"
#include "services/analysis/ma_boll.h"
#include "services/analysis/primitives.h"
#include "tests/analysis_testing.h"

namespace qx::analysis {
namespace {

using namespace qx::analysis::testing;

schemas::AnalysisResult run_on(const Analyzer& a, const OwnedBars& bars, const char* params = "{}", int prec = 2) {
  AnalysisContext ctx = context_of(bars, prec);
  return a.run(ctx, Json::parse(params));
}

// 68 closes falling by 0.5 from 100, a jump of 30 on bar 68, flat on bar 69:
// MA5 crosses above MA20 on bar 68 (the second-to-last bar) and nowhere else.
std::vector<double> golden_on_second_to_last() {
  std::vector<double> c;
  for (int i = 0; i < 68; ++i) c.push_back(100 - 0.5 * i);
  c.push_back(c.back() + 30);
  c.push_back(c.back());
  return c;
}

TEST(MaAnalyzer, ShortSeries) {
  MaAnalyzer ma;
  auto r = run_on(ma, bars_of(std::vector<double>(45, 10.0)));
  EXPECT_EQ(r.bias, Bias::neutral);
  EXPECT_EQ(r.card.reading, (std::vector<std::string>{"数据不足：这项分析至少需要 60 根 K 线"}));
  EXPECT_EQ(r.card.what, card_texts(AnalysisType::ma).what);
  EXPECT_EQ(r.card.interpretation, card_texts(AnalysisType::ma).interpretation);
  EXPECT_TRUE(r.drawings.empty());
  EXPECT_TRUE(r.indicators.empty());
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(r.card.history.has_value());
  EXPECT_EQ(r.title, "均线系统");
}

TEST(MaAnalyzer, GoldenCrossOnTheSecondToLastBar) {
  MaAnalyzer ma;
  OwnedBars bars = bars_of(golden_on_second_to_last());
  auto r = run_on(ma, bars);
  EXPECT_EQ(r.bias, Bias::watch);
  ASSERT_EQ(r.drawings.size(), 1u);
  const auto& m = r.drawings[0];
  EXPECT_EQ(m.kind, "marker");
  EXPECT_EQ(m.role, "signal_bull");
  EXPECT_EQ(m.text, "金叉");
  EXPECT_EQ(m.data.get()["position"], "below");
  EXPECT_EQ(m.points.at(0).timestamp, bars.ts[68]);
  EXPECT_EQ(m.points.at(0).value, 96.5);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, "golden_cross");
  EXPECT_EQ(r.events[0].label, "金叉");
  EXPECT_EQ(r.events[0].bias, Bias::bull);
  EXPECT_EQ(r.events[0].price, 96.5);
  EXPECT_EQ(r.indicators, (std::vector<std::string>{"MA(5,10,20,60)"}));
  ASSERT_EQ(r.card.reading.size(), 4u);
  // MA20 = 73.325 and MA60 = 81.275 on the last bar (worked out by hand).
  EXPECT_EQ(r.card.reading[0].rfind("现价 96.50，在 MA20（73.3", 0), 0u) << r.card.reading[0];
  EXPECT_NE(r.card.reading[0].find("上方 31.6%，在 MA60（81.2"), std::string::npos) << r.card.reading[0];
  EXPECT_NE(r.card.reading[0].find("上方 18.7%"), std::string::npos) << r.card.reading[0];
  EXPECT_EQ(r.card.reading[1], "均线交织，方向不一致");  // MA5 78.8 > MA10 73.9 > MA20 73.325 < MA60
  EXPECT_EQ(r.card.reading[2], "最近一次金叉：" + fmt_date(bars.ts[68]) +
                                   "（1 个交易日前）；最近一次死叉：近 250 个交易日内没有");
  // MA60 twenty bars back is still warming up: the change counts as 0.
  EXPECT_EQ(r.card.reading[3], "MA60 走平（近 20 个交易日 +0.0%）");
  ASSERT_TRUE(r.card.history.has_value());
  EXPECT_EQ(r.card.history->signal, "MA5 上穿 MA20 之后");
  EXPECT_EQ(r.card.history->horizons.at(0).n, 0);  // no 5-day return after the cross yet
  EXPECT_EQ(r.card.history->note, "这只股票上没有出现过这个信号");

  // Other periods: the indicator spec lists them; the reading still names MA20 and MA60.
  auto r2 = run_on(ma, bars, R"({"periods": [10, 30]})");
  EXPECT_EQ(r2.indicators, (std::vector<std::string>{"MA(10,30)"}));
  EXPECT_EQ(r2.card.reading[0], r.card.reading[0]);
  EXPECT_EQ(r2.card.reading[1], r.card.reading[1]);
  EXPECT_EQ(r2.bias, Bias::watch);
}

TEST(MaAnalyzer, DeathCrossAndCrossesOutsideTheLookback) {
  MaAnalyzer ma;
  // The mirror image: a steady rise and a drop of 30 on bar 68.
  std::vector<double> c;
  for (int i = 0; i < 68; ++i) c.push_back(50 + 0.5 * i);
  c.push_back(c.back() - 30);
  c.push_back(c.back());
  OwnedBars bars = bars_of(c);
  auto r = run_on(ma, bars);
  EXPECT_EQ(r.bias, Bias::watch);
  ASSERT_EQ(r.drawings.size(), 1u);
  EXPECT_EQ(r.drawings[0].role, "signal_bear");
  EXPECT_EQ(r.drawings[0].text, "死叉");
  EXPECT_EQ(r.drawings[0].data.get()["position"], "above");
  EXPECT_EQ(r.events.at(0).kind, "death_cross");
  EXPECT_EQ(r.card.history->signal, "MA5 下穿 MA20 之后");

  // Twelve more flat bars put the cross 13 bars back; a lookback of 5 misses
  // it: no marker, "no cross" texts with the lookback, no event study.
  for (int i = 0; i < 12; ++i) c.push_back(c.back());
  OwnedBars later = bars_of(c);
  auto r2 = run_on(ma, later, R"({"lookback": 5})");
  EXPECT_TRUE(r2.drawings.empty());
  EXPECT_TRUE(r2.events.empty());
  EXPECT_EQ(r2.card.reading[2], "最近一次金叉：近 5 个交易日内没有；最近一次死叉：近 5 个交易日内没有");
  EXPECT_FALSE(r2.card.history.has_value());
  EXPECT_NE(r2.bias, Bias::watch);
}

TEST(MaAnalyzer, BullishAlignment) {
  MaAnalyzer ma;
  std::vector<double> c;
  for (int i = 0; i < 100; ++i) c.push_back(10 + 0.1 * i);
  auto r = run_on(ma, bars_of(c));
  EXPECT_EQ(r.bias, Bias::bull);
  EXPECT_EQ(r.card.reading[1], "均线多头排列：MA5 > MA10 > MA20 > MA60");
  // MA60 16.95 now, 14.95 twenty bars ago.
  EXPECT_EQ(r.card.reading[3], "MA60 向上（近 20 个交易日 +13.4%）");
  EXPECT_TRUE(r.drawings.empty()) << "a steady rise never crosses";
  EXPECT_FALSE(r.card.history.has_value());
}

// Random walk with holes-free prices, for the append properties.
std::vector<double> walk(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> step(0, 1);
  std::vector<double> c;
  double x = 50;
  for (std::size_t i = 0; i < n; ++i) {
    x = std::max(5.0, x + step(rng));
    c.push_back(x);
  }
  return c;
}

TEST(MaAnalyzer, CrossesDoNotChangeWhenBarsAreAppended) {
  MaAnalyzer ma;
  std::vector<double> c = walk(400, 7);
  OwnedBars all = bars_of(c);
  OwnedBars head = bars_of(std::vector<double>(c.begin(), c.begin() + 250));
  auto r_all = run_on(ma, all, R"({"lookback": 1000})");
  auto r_head = run_on(ma, head, R"({"lookback": 1000})");
  std::vector<std::string> a, h;
  for (const auto& e : r_all.events) {
    if (e.timestamp <= head.ts.back()) a.push_back(std::to_string(e.timestamp) + e.kind);
  }
  for (const auto& e : r_head.events) h.push_back(std::to_string(e.timestamp) + e.kind);
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(a, h);
}

// 100 bars alternating 10 and 11 (a wide band), then `flat` bars at 10.5
// (the band closes to nothing), then the given tail.
std::vector<double> squeeze_series(int flat, std::vector<double> tail = {}) {
  std::vector<double> c;
  for (int i = 0; i < 100; ++i) c.push_back(i % 2 ? 11 : 10);
  for (int i = 0; i < flat; ++i) c.push_back(10.5);
  c.insert(c.end(), tail.begin(), tail.end());
  return c;
}

TEST(BollAnalyzer, WindowRankMatchesPctRank) {
  std::vector<double> x = walk(700, 4);
  for (std::size_t i = 0; i < x.size(); i += 9) x[i] = NaN;
  for (std::size_t i = 3; i < x.size(); i += 11) x[i] = std::round(x[i]);  // ties
  for (long w : {1L, 5L, 120L, 512L, 600L, 800L}) {
    std::vector<double> a = window_pct_rank(x, w), b = primitives::pct_rank(x, w);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::isnan(b[i])) {
        EXPECT_TRUE(std::isnan(a[i])) << w << " " << i;
      } else {
        EXPECT_EQ(a[i], b[i]) << w << " " << i;
      }
    }
  }
}

TEST(BollAnalyzer, SqueezeEndingOnTheLastBar) {
  BollAnalyzer boll;
  OwnedBars bars = bars_of(squeeze_series(30));
  auto r = run_on(boll, bars);
  const auto& lines = r.card.reading;
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("带宽 0.0%，在近 120 日中处于 ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("% 分位，属于收口状态")) << lines[0];
  EXPECT_EQ(lines[1], "%B = 0.50：在中轨附近");  // upper == lower on a flat window
  EXPECT_EQ(lines[2], "中轨（20 日均线）走平");
  EXPECT_TRUE(lines[3].starts_with("最近一次收口：")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("–" + fmt_date(bars.ts.back()) + "，之后尚未突破")) << lines[3];
  EXPECT_EQ(r.bias, Bias::watch);
  ASSERT_FALSE(r.drawings.empty());
  const auto& z = r.drawings.back();
  EXPECT_EQ(z.kind, "zone");
  EXPECT_EQ(z.role, "squeeze");
  EXPECT_EQ(z.text, "收口");
  EXPECT_EQ(z.points.at(1).timestamp, bars.ts.back());
  EXPECT_GE(z.points.at(0).value, z.points.at(1).value);
  EXPECT_EQ(r.indicators, (std::vector<std::string>{"BOLL(20,2)"}));

  // The run is cut at the window start.
  auto cut = run_on(boll, bars, R"({"lookback": 3, "p": 2.5})");
  ASSERT_EQ(cut.drawings.size(), 1u);
  EXPECT_EQ(cut.drawings[0].points.at(0).timestamp, bars.ts[bars.ts.size() - 3]);
  EXPECT_EQ(cut.indicators, (std::vector<std::string>{"BOLL(20,2.5)"}));
}

TEST(BollAnalyzer, BreakoutsAfterASqueeze) {
  BollAnalyzer boll;
  struct Case {
    double jump;
    Bias bias;
    const char* role;
    const char* text;
    const char* position;
    const char* kind;
    const char* state;
  };
  for (const auto& c : std::vector<Case>{
           {12, Bias::bull, "signal_bull", "上破", "below", "squeeze_breakout_up", "向上突破"},
           {9, Bias::bear, "signal_bear", "下破", "above", "squeeze_breakout_down", "向下跌破"}}) {
    OwnedBars bars = bars_of(squeeze_series(30, {c.jump}));
    auto r = run_on(boll, bars);
    EXPECT_EQ(r.bias, c.bias) << c.jump;
    ASSERT_GE(r.drawings.size(), 2u);
    const auto& m = r.drawings.back();
    EXPECT_EQ(m.kind, "marker");
    EXPECT_EQ(m.role, c.role);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.data.get()["position"], c.position);
    EXPECT_EQ(m.points.at(0).timestamp, bars.ts.back());
    EXPECT_EQ(r.drawings.front().kind, "zone") << "zones come before the markers";
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, c.kind);
    EXPECT_EQ(r.events[0].price, c.jump);
    EXPECT_TRUE(r.card.reading.at(3).ends_with(std::string("之后") + c.state)) << r.card.reading.at(3);
    // Fewer than 5 up breakouts in the whole series: the close-over-upper study.
    EXPECT_EQ(r.card.history->signal, "收盘价上穿布林带上轨之后（收口突破样本不足 5 次，改用上穿上轨）");
  }
}

TEST(BollAnalyzer, RidingTheUpperBand) {
  BollAnalyzer boll;
  // A flat stretch, then five closes each well above the last.
  OwnedBars bars = bars_of(squeeze_series(40, {11, 12, 13, 14, 15}));
  auto r = run_on(boll, bars);
  bool found = false;
  for (const auto& l : r.card.reading) {
    if (l.starts_with("最近 5 个交易日有 ") && l.ends_with("天收在上轨之上，属于沿上轨运行的强势状态")) found = true;
  }
  EXPECT_TRUE(found) << nlohmann::json(r.card.reading).dump();
  EXPECT_EQ(r.bias, Bias::bull);
}

TEST(BollAnalyzer, SqueezesPastTheRankWindowDoNotChangeWhenBarsAreAppended) {
  BollAnalyzer boll;
  std::vector<double> c = walk(500, 11);
  OwnedBars all = bars_of(c);
  OwnedBars head = bars_of(std::vector<double>(c.begin(), c.begin() + 300));
  const char* p = R"({"lookback": 100000, "squeeze_window": 60, "squeeze_rank": 20})";
  auto zones = [&](const schemas::AnalysisResult& r, std::int64_t until) {
    std::vector<std::string> out;
    for (const auto& d : r.drawings) {
      if (d.points.back().timestamp < until) out.push_back(schema::to_json_text(d));
    }
    return out;
  };
  // Runs that end at least 11 bars before the head's end have their
  // breakout window inside the head too.
  const std::int64_t until = head.ts[300 - 11];
  auto a = zones(run_on(boll, all, p), until), h = zones(run_on(boll, head, p), until);
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(a, h);
}

}  // namespace
}  // namespace qx::analysis
