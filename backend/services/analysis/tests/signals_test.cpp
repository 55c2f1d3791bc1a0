// Counts, oversold signal, candlestick patterns and divergences on
// hand-built bars, plus the prefix properties the callers rely on (a
// screener computing yesterday's value must agree with today's run).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "services/analysis/candles.h"
#include "services/analysis/counts.h"
#include "services/analysis/divergence.h"
#include "services/analysis/primitives.h"
#include "services/analysis/tests/signals_testing.h"

namespace qx::analysis {
namespace {

using testing::Bars;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ---- sequential counts --------------------------------------------------------

TEST(SeqCounts, StrictComparisonsAndMissingReferenceEndRuns) {
  struct Case {
    const char* name;
    std::vector<double> close;
    std::vector<int> up, down;
  };
  const Case cases[] = {
      {"rising", {1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 0, 1, 2, 3}, {0, 0, 0, 0, 0, 0, 0}},
      {"equal is no step", {5, 5, 5, 5, 5, 6, 4}, {0, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 0, 1}},
      {"falling then rising", {9, 9, 9, 9, 8, 7, 9, 10, 11}, {0, 0, 0, 0, 0, 0, 0, 1, 2}, {0, 0, 0, 0, 1, 2, 0, 0, 0}},
      // The reference of bar 6 is bar 2, which is missing: the up run ends.
      {"missing reference", {1, 2, NaN, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 1, 2, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"missing close", {1, 2, 3, 4, 5, NaN, 7}, {0, 0, 0, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto got = seq_counts(c.close, 4);
    EXPECT_EQ(got.up, c.up) << c.name;
    EXPECT_EQ(got.down, c.down) << c.name;
  }
}

TEST(SeqCounts, CountsDoNotChangeWhenBarsAreAppended) {
  Bars b = Bars::random(400, 13);
  b.close[200] = NaN;
  const auto all = seq_counts(b.close, 4);
  for (std::size_t m : {3u, 150u, 203u, 399u}) {
    const auto part = seq_counts(b.prefix(m).close, 4);
    EXPECT_EQ(part.up, std::vector<int>(all.up.begin(), all.up.begin() + static_cast<std::ptrdiff_t>(m))) << m;
    EXPECT_EQ(part.down, std::vector<int>(all.down.begin(), all.down.begin() + static_cast<std::ptrdiff_t>(m))) << m;
  }
}

TEST(SeqMarks, CompleteRunsAndTheOpenRunOnTheLastBar) {
  // 14 rising bars after 4 flat ones: counts 1..14 on bars 4..17.
  std::vector<double> close = {10, 10, 10, 10};
  for (int i = 1; i <= 14; ++i) close.push_back(10 + i);
  const auto up = seq_counts(close).up;
  auto marks = seq_marks(up, 13, 5);
  ASSERT_EQ(marks.size(), 13u);  // the 14th bar adds no label
  for (int k = 1; k <= 13; ++k) EXPECT_EQ(marks.at(static_cast<std::size_t>(3 + k)), k);
  EXPECT_FALSE(marks.contains(17));

  struct Case {
    std::vector<int> counts;
    std::map<std::size_t, int> want;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}},  // open run at 7
      {{0, 0, 1, 2, 3, 4}, {}},                                                              // 4 < show_min
      {{1, 2, 3, 0, 1, 2, 3, 4, 5}, {{4, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(seq_marks(c.counts, 13, 5), c.want);
  // A run that reached the target and goes on is not labelled again as open.
  std::vector<int> long_run;
  for (int i = 1; i <= 15; ++i) long_run.push_back(i);
  EXPECT_EQ(seq_marks(long_run, 13, 5).size(), 13u);
}

// ---- oversold first up day --------------------------------------------------------

// A steady 3 % daily fall with 10 % turnover a day (a turnover cycle of 10
// bars): every bar is a new low, far below the cost line and near the 5-day
// drop reference, so the oversold condition starts once 8 low days counted.
Bars falling(std::size_t n) {
  Bars b;
  double c = 100;
  for (std::size_t i = 0; i < n; ++i) {
    b.push(c * 1.01, c * 1.015, c * 0.995, c, 1e6);
    b.turnover_pct.push_back(10);
    c *= 0.97;
  }
  return b;
}

TEST(OversoldSignal, OnlyTheFirstUpDayAfterTheStartSignals) {
  Bars b = falling(60);
  const auto base = oversold_signal(b.frame());
  // The cycle is 10 bars from bar 9 on; low-day counts start at bar 7.
  EXPECT_TRUE(std::isnan(base.window[8]));
  EXPECT_EQ(base.window[9], 10);
  EXPECT_TRUE(std::isnan(base.low_days[6]));
  EXPECT_EQ(base.low_days[9], 1);
  EXPECT_EQ(base.low_days[20], 8);
  EXPECT_NEAR(base.base[30], std::min(0.83 * b.close[25], 0.72 * b.close[9]), 1e-9);
  std::size_t start = 0;
  while (start < 60 && !base.cond[start]) ++start;
  ASSERT_LT(start, 50u) << "the fall never became oversold";
  for (std::size_t i = start; i < 60; ++i) EXPECT_TRUE(base.cond[i]) << i;
  for (auto s : base.signal) EXPECT_FALSE(s);  // down bars only

  struct Case {
    const char* name;
    std::vector<std::size_t> up_days;  // offsets from the first oversold bar
    std::vector<std::size_t> signals;
  };
  const Case cases[] = {
      {"first of two consecutive up days", {2, 3}, {2}},
      {"up day on the start bar", {0}, {0}},
      {"up day 4 bars after the start", {4}, {4}},
      {"up day 5 bars after the start", {5}, {}},
      {"second up day 5 bars after the first", {0, 5}, {0}},
  };
  for (const auto& c : cases) {
    Bars m = b;
    for (auto k : c.up_days) m.open[start + k] = m.close[start + k] * 0.99;
    const auto got = oversold_signal(m.frame());
    std::vector<std::size_t> sig;
    for (std::size_t i = 0; i < got.signal.size(); ++i)
      if (got.signal[i]) sig.push_back(i - start);
    EXPECT_EQ(sig, c.signals) << c.name;
  }
}

TEST(OversoldSignal, NoTurnoverOrTooLittleTurnoverNeverSignals) {
  Bars b = falling(60);
  for (std::size_t k = 20; k < 60; k += 3) b.open[k] = b.close[k] * 0.99;
  Bars none = b;
  none.turnover_pct.clear();  // absent column
  Bars thin = b;
  for (auto& t : thin.turnover_pct) t = 0.3;  // 60 bars add up to 18 %
  for (const Bars* x : {&none, &thin}) {
    const auto got = oversold_signal(x->frame());
    for (std::size_t i = 0; i < got.window.size(); ++i) {
      EXPECT_TRUE(std::isnan(got.window[i]));
      EXPECT_FALSE(got.cond[i]);
      EXPECT_FALSE(got.signal[i]);
    }
  }
}

TEST(OversoldSignal, ArraysDoNotChangeWhenBarsAreAppended) {
  Bars full = falling(40);
  for (std::size_t k = 0; k < 40; ++k) full.turnover_pct[k] = 5 + (k % 7);
  Bars more = Bars::random(160, 7, full.close.back());
  for (std::size_t k = 0; k < more.size(); ++k) {
    full.push(more.open[k], more.high[k], more.low[k], more.close[k], more.volume[k]);
    full.turnover_pct.push_back(more.turnover_pct[k]);
  }
  full.close[70] = NaN;  // a hole
  const auto all = oversold_signal(full.frame());
  for (std::size_t m : {1u, 25u, 41u, 71u, 120u}) {
    const auto part = oversold_signal(full.prefix(m).frame());
    for (std::size_t i = 0; i < m; ++i) {
      EXPECT_EQ(part.signal[i], all.signal[i]) << m << "/" << i;
      EXPECT_EQ(part.cond[i], all.cond[i]) << m << "/" << i;
      for (auto [a, b] : {std::pair{part.cost[i], all.cost[i]}, {part.gap_pct[i], all.gap_pct[i]},
                          {part.base[i], all.base[i]}, {part.near[i], all.near[i]},
                          {part.low_days[i], all.low_days[i]}, {part.window[i], all.window[i]}}) {
        EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || a == b) << m << "/" << i;
      }
    }
  }
}

// ---- candlestick patterns ------------------------------------------------------------

// 20 falling down bars (context -1 from bar 7 on; ATR(14) present from bar
// 13), then the bars under test.
Bars downtrend() {
  Bars b;
  for (int j = 0; j < 20; ++j) {
    const double c = 100 - j;
    b.push(c + 0.5, c + 0.75, c - 0.25, c);
  }
  return b;
}
Bars uptrend() {
  Bars b;
  for (int j = 0; j < 20; ++j) {
    const double c = 100 + j;
    b.push(c - 0.5, c + 0.25, c - 0.75, c);
  }
  return b;
}
// Alternating closes: a flat 10-bar average, so the context is 0.
Bars sideways() {
  Bars b;
  for (int j = 0; j < 20; ++j) {
    const double c = 100 + 0.5 * (j % 2);
    b.push(c + 0.2, c + 0.3, c - 0.1, c);
  }
  return b;
}

std::vector<PatternHit> detect_last(const Bars& b) {
  const auto a = primitives::atr(b.high, b.low, b.close, 14);
  const auto m = primitives::MA(b.close, 10);
  return detect(b.open, b.high, b.low, b.close, b.size() - 1, a, m);
}

TEST(CandleDetect, PatternsOnTheLastBar) {
  struct Case {
    const char* name;
    Bars (*base)();
    std::vector<std::array<double, 4>> bars;  // o, h, l, c
    std::vector<PatternHit> want;
  };
  const Case cases[] = {
      {"hammer after a fall", downtrend, {{80.0, 80.22, 78.8, 80.2}}, {{"hammer", -1}}},
      {"hammer and doji", downtrend, {{80.0, 80.12, 78.8, 80.1}}, {{"hammer", -1}, {"doji", -1}}},
      {"hanging man after a rise", uptrend, {{120.0, 120.22, 118.8, 120.2}}, {{"hanging_man", 1}}},
      {"shooting star after a rise", uptrend, {{120.0, 121.4, 119.98, 120.2}}, {{"shooting_star", 1}}},
      {"no range", downtrend, {{80.0, 80.0, 80.0, 80.0}}, {}},
      {"bullish engulfing after a fall", downtrend, {{80.9, 81.7, 80.8, 81.6}}, {{"bullish_engulfing", -1}}},
      {"engulfing after a sideways stretch", sideways, {{99.9, 101.1, 99.5, 101.0}}, {}},
      {"piercing into a long down bar", downtrend, {{81.5, 81.6, 79.9, 80.0}, {79.8, 81.0, 79.7, 80.9}}, {{"piercing", -1}}},
      {"morning star judged before its first bar",
       downtrend,
       {{83.5, 83.6, 81.9, 82.0}, {81.8, 82.0, 81.6, 81.9}, {82.0, 83.3, 81.95, 83.2}},
       {{"morning_star", -1}}},
      {"three white soldiers in any trend",
       sideways,
       {{100.2, 101.3, 100.1, 101.2}, {100.8, 101.9, 100.7, 101.8}, {101.5, 102.6, 101.4, 102.5}},
       {{"three_white_soldiers", 1}}},
  };
  for (const auto& c : cases) {
    Bars b = c.base();
    if (std::string(c.name) == "morning star judged before its first bar") {
      // Replace the last two trend bars so the star's first bar is bar 18.
      b = b.prefix(18);
    }
    for (const auto& x : c.bars) b.push(x[0], x[1], x[2], x[3]);
    EXPECT_EQ(detect_last(b), c.want) << c.name;
  }
}

TEST(CandleDetect, NothingBeforeTheAtrExists) {
  Bars b = downtrend();
  const auto a = primitives::atr(b.high, b.low, b.close, 14);
  const auto m = primitives::MA(b.close, 10);
  // Bars 1..13 have no ATR on their previous bar; a hammer-shaped bar 10 finds nothing.
  b.open[10] = 90, b.high[10] = 90.22, b.low[10] = 88.8, b.close[10] = 90.2;
  EXPECT_TRUE(detect(b.open, b.high, b.low, b.close, 10, a, m).empty());
  EXPECT_TRUE(detect(b.open, b.high, b.low, b.close, 0, a, m).empty());
  EXPECT_TRUE(detect(b.open, b.high, b.low, b.close, 99, a, m).empty());
}

TEST(CandleScan, HitsOfAPrefixDoNotChangeWhenBarsAreAppended) {
  Bars b = Bars::random(600, 11);
  b.close[300] = NaN;
  b.high[301] = b.low[301];
  const auto all = scan(b.frame());
  ASSERT_GT(all.size(), 20u);
  for (std::size_t m : {15u, 100u, 302u, 450u}) {
    std::vector<ScanHit> want;
    for (const auto& h : all)
      if (h.i < m) want.push_back(h);
    EXPECT_EQ(scan(b.prefix(m).frame()), want) << m;
  }
  for (const auto& h : all) EXPECT_NE(find_candle_pattern(h.kind), nullptr);
}

// ---- divergences ----------------------------------------------------------------------

TEST(FindDivergences, PairsPivotsWithinTheGapBoundsInclusive) {
  const Bars b = testing::two_peaks(40, 20, 100);
  const auto rsi12 = indicators::rsi_one(b.close, 12);
  struct Case {
    long min_gap, max_gap;
    bool found;
  };
  for (const Case c : {Case{10, 60, true}, Case{20, 20, true}, Case{21, 60, false}, Case{10, 19, false}}) {
    const auto got = find_divergences(b.frame(), "RSI", 5, c.min_gap, c.max_gap);
    std::vector<Divergence> tops;
    for (const auto& d : got)
      if (d.kind == "top") tops.push_back(d);
    ASSERT_EQ(tops.size(), c.found ? 1u : 0u) << c.min_gap << ".." << c.max_gap;
    if (!c.found) continue;
    const auto& d = tops[0];
    EXPECT_EQ(d.p1.i, 40);
    EXPECT_EQ(d.p2.i, 60);
    EXPECT_DOUBLE_EQ(d.p2.price, 121.1);
    EXPECT_EQ(d.confirmed_i, 65u);
    EXPECT_EQ(d.p2.ts, testing::kT0 + 60 * testing::kDay);
    // The extremes are the largest RSI12 within two bars of each pivot.
    for (auto [i, v, p] : {std::tuple{d.ind_i1, d.ind_v1, 40}, std::tuple{d.ind_i2, d.ind_v2, 60}}) {
      double best = -1;
      for (int j = p - 2; j <= p + 2; ++j) best = std::max(best, rsi12[static_cast<std::size_t>(j)]);
      EXPECT_EQ(v, best);
      EXPECT_EQ(rsi12[i], v);
    }
    EXPECT_GE(d.ind_v1, 60);
    EXPECT_GE(d.ind_v1 - d.ind_v2, 2);
  }
}

TEST(FindDivergences, OrderStartAndBadArguments) {
  const Bars b = Bars::random(800, 3);
  for (const char* ind : {"MACD", "RSI"}) {
    const auto all = find_divergences(b.frame(), ind);
    ASSERT_FALSE(all.empty()) << ind;
    for (std::size_t k = 1; k < all.size(); ++k) {
      const auto &x = all[k - 1], &y = all[k];
      EXPECT_TRUE(x.p2.i < y.p2.i || (x.p2.i == y.p2.i && x.kind == "bottom" && y.kind == "top"));
    }
    for (const auto& d : all) {
      EXPECT_GE(d.p2.i - d.p1.i, 10);
      EXPECT_LE(d.p2.i - d.p1.i, 60);
      EXPECT_EQ(d.kind == "top", d.p2.price > d.p1.price);
    }
    const auto late = find_divergences(b.frame(), ind, 5, 10, 60, 400);
    std::vector<std::int64_t> want, got;
    for (const auto& d : all)
      if (d.p2.i >= 400) want.push_back(d.p2.i);
    for (const auto& d : late) got.push_back(d.p2.i);
    EXPECT_EQ(got, want);
  }
  EXPECT_THROW(find_divergences(b.frame(), "KDJ"), std::exception);
  EXPECT_THROW(find_divergences(b.frame(), "RSI", 0), std::exception);
  EXPECT_TRUE(find_divergences(Bars{}.frame(), "MACD").empty());
}

TEST(FindDivergences, APrefixFindsTheConfirmedOnesOfTheFullSeries) {
  Bars b = Bars::random(900, 5);
  b.close[500] = NaN;
  b.high[620] = NaN;
  for (const char* ind : {"MACD", "RSI"}) {
    const auto all = find_divergences(b.frame(), ind);
    for (std::size_t m : {150u, 333u, 501u, 700u}) {
      const auto part = find_divergences(b.prefix(m).frame(), ind);
      std::vector<std::pair<std::int64_t, std::int64_t>> want, got;
      for (const auto& d : all)
        if (d.confirmed_i <= m - 1) want.push_back({d.p1.i, d.p2.i});
      for (const auto& d : part) got.push_back({d.p1.i, d.p2.i});
      EXPECT_EQ(got, want) << ind << " " << m;
    }
  }
}

}  // namespace
}  // namespace qx::analysis
