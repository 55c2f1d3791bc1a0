// The chip model on small hand-computed inputs: triangles, decay mixing,
// skipped days, history points, bands, peaks, shapes, frames and the cache.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "core/base/table.h"
#include "services/market/chips.h"

namespace qx::chips {
namespace {

std::vector<double> grid(double lo, double hi, std::size_t n = GRID) {
  std::vector<double> c(n);
  for (std::size_t k = 0; k < n; ++k) c[k] = lo + (hi - lo) * (static_cast<double>(k) + 0.5) / static_cast<double>(n);
  return c;
}

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// Days as (high, low, close, turnover fraction); avg is the typical price.
ChipInput input(const std::vector<std::array<double, 4>>& days) {
  ChipInput in;
  for (std::size_t i = 0; i < days.size(); ++i) {
    auto [h, l, c, t] = days[i];
    in.dates.push_back(static_cast<std::int32_t>(20000 + i));
    in.ts.push_back((20000 + static_cast<std::int64_t>(i)) * 86400000LL);
    in.high.push_back(h);
    in.low.push_back(l);
    in.close.push_back(c);
    in.avg.push_back((h + l + c) / 3);
    in.turnover.push_back(t);
  }
  return in;
}

TEST(ChipTriangle, PutsItsWeightWhereTheRulesSay) {
  const auto c = grid(0, 10, 10);  // centres 0.5, 1.5, ... 9.5
  struct Case {
    const char* name;
    double high, low, avg;
    std::size_t only_bin;  // index holding all the weight, or npos
  };
  const std::size_t none = static_cast<std::size_t>(-1);
  for (const Case& k : std::vector<Case>{
           {"high equal to low goes to the bin nearest the low", 3.2, 3.2, 3.2, 3},
           {"a range between two centres goes to the bin nearest the average", 4.6, 4.55, 4.58, 4},
           {"a tie between two centres takes the lower", 5.0, 5.0, 5.0, 4},
           {"a wide range spreads", 9, 1, 5, none},
       }) {
    auto w = triangle(c, k.high, k.low, k.avg);
    EXPECT_NEAR(sum(w), 1.0, 1e-12) << k.name;
    if (k.only_bin != none) {
      EXPECT_EQ(w[k.only_bin], 1.0) << k.name;
    } else {
      EXPECT_GT(w[4], w[1]) << k.name;  // peaks at the average
      EXPECT_EQ(w[0], 0.0) << k.name;   // centre 0.5 is below the low
    }
  }
}

TEST(ChipModel, MixesByTurnoverAndSkipsUnknownDays) {
  const double nan = std::nan("");
  // Day 0 starts the distribution even with an unknown turnover.
  auto a = compute_chips(input({{11, 9, 10, nan}, {11, 9, 10, nan}, {21, 19, 20, nan}}), 250, {}, 120);
  auto b = compute_chips(input({{11, 9, 10, nan}}), 250, {}, 120);
  EXPECT_EQ(a.history.size(), 1U);  // skipped days give no history point
  EXPECT_EQ(a.history[0].date, 20000);
  EXPECT_GT(a.avg_cost, 9.0);
  EXPECT_LT(a.avg_cost, 11.0);
  EXPECT_EQ(a.date, 20002);  // the result still names the last day and its close
  EXPECT_EQ(a.price, 20.0);
  EXPECT_NEAR(b.profit_ratio, 0.5, 0.05);

  // Turnover 1.0 replaces the distribution by the day's triangle.
  auto r = compute_chips(input({{11, 9, 10, 0.3}, {21, 19, 20, 1.0}}), 250, {}, 120);
  auto tri = triangle(r.centers, 21, 19, 20);
  for (std::size_t k = 0; k < GRID; ++k) EXPECT_NEAR(r.dist[k], tri[k], 1e-12) << k;
  EXPECT_EQ(r.history.size(), 2U);
  EXPECT_NEAR(r.history[1].profit_ratio, r.profit_ratio, 1e-12);

  // A limit-up day (high = low) adds its turnover share to the one nearest bin.
  auto before = compute_chips(input({{11, 9, 10, 0.5}}), 250, {}, 0);
  auto lim = compute_chips(input({{11, 9, 10, 0.5}, {10.9, 10.9, 10.9, 0.25}}), 250, {}, 0);
  ASSERT_EQ(lim.centers, before.centers);  // same window extremes
  std::size_t bin = 0;
  for (std::size_t k = 1; k < GRID; ++k) {
    if (std::abs(lim.centers[k] - 10.9) < std::abs(lim.centers[bin] - 10.9)) bin = k;
  }
  for (std::size_t k = 0; k < GRID; ++k) {
    double expect = before.dist[k] * 0.75 + (k == bin ? 0.25 : 0.0);
    EXPECT_NEAR(lim.dist[k], expect, 1e-12) << k;
  }
  EXPECT_NEAR(sum(lim.dist), 1.0, 1e-12);
}

TEST(ChipModel, GridAndHistoryFollowTheWindow) {
  std::vector<std::array<double, 4>> days;
  for (int i = 0; i < 30; ++i) days.push_back({10.0 + i, 9.0 + i, 9.5 + i, 0.1});
  auto r = compute_chips(input(days), 10, {}, 4);
  EXPECT_NEAR(r.lo250, 29.0, 1e-12);  // lows of the last 10 days: 29..38
  EXPECT_NEAR(r.hi250, 39.0, 1e-12);
  EXPECT_NEAR(r.centers.front(), 29 * 0.98 + (39 * 1.02 - 29 * 0.98) / 300, 1e-9);
  ASSERT_EQ(r.history.size(), 4U);
  EXPECT_EQ(r.history.back().date, 20029);
  EXPECT_EQ(r.history.front().date, 20026);
  EXPECT_TRUE(compute_chips(input(days), 10, {}, 0).history.empty());
}

TEST(ChipFigures, BandsAndPeaks) {
  const auto c = grid(0, 15, 15);  // centres 0.5 .. 14.5
  std::vector<double> d(15, 0.0);
  d[2] = 0.5;
  d[12] = 0.5;
  auto b = band(d, c, 0.05, 0.95);
  EXPECT_EQ(b.low, 2.5);
  EXPECT_EQ(b.high, 12.5);
  EXPECT_NEAR(b.concentration_pct, 10.0 / 15.0 * 100, 1e-9);
  EXPECT_NEAR(profit_ratio(d, c, 2.5), 0.5, 1e-12);  // centre at the close counts
  EXPECT_NEAR(avg_cost(d, c), 7.5, 1e-12);

  // A single-bin spike smooths into a flat top: no candidate at all.
  EXPECT_TRUE(find_peaks(d, c).empty());

  std::vector<double> e(15, 0.0);
  for (std::size_t base : {0U, 10U}) {
    const double hump[] = {0.05, 0.1, 0.2, 0.1, 0.05};
    for (std::size_t j = 0; j < 5; ++j) e[base + j] = hump[j];
  }
  auto p = find_peaks(e, c);
  ASSERT_EQ(p.size(), 2U);
  EXPECT_EQ(p[0].price, 2.5);  // equal heights: the lower price first
  EXPECT_EQ(p[1].price, 12.5);
  EXPECT_NEAR(p[0].ratio, 0.5, 1e-12);  // the five bins around it
  e[12] = 0.01;  // a small hump under 30 % of the highest smoothed value is not a peak
  e[11] = e[13] = 0.005;
  e[10] = e[14] = 0.0;
  EXPECT_EQ(find_peaks(e, c).size(), 1U);
}

TEST(ChipShape, Rules) {
  struct Case {
    const char* name;
    std::vector<Peak> peaks;
    double conc;
    std::string shape;
    std::string text;
  };
  for (const Case& k : std::vector<Case>{
           {"a wide band is dispersed whatever the peaks", {{10, 0.5}, {20, 0.4}}, 25.0, "dispersed",
            "筹码分散：成本分布很宽，持股者的成本差异大"},
           {"only the third peak 10% away still makes it multi-peak, naming the two strongest",
            {{10.5, 0.4}, {10.0, 0.3}, {11.6, 0.2}}, 5.0, "multi_peak",
            "多峰分布：在 10.00、10.50 附近各有一批筹码，上方的筹码可能形成压力"},
           {"a single peak low in the range", {{10.2, 0.6}}, 5.0, "low_single_peak",
            "低位单峰密集：筹码集中在近一年的低位区域（10.20 附近）"},
           {"a single peak high in the range", {{19.0, 0.6}}, 5.0, "high_single_peak",
            "高位单峰密集：筹码集中在近一年的高位区域（19.00 附近）"},
           {"no peak: the middle of the range", {}, 5.0, "mid_single_peak", "中位单峰：筹码主要集中在 15.00 附近"},
       }) {
    Band b{0, 0, k.conc};
    auto [shape, text] = shape_of(k.peaks, b, 20, 10, 2);
    EXPECT_EQ(shape, k.shape) << k.name;
    EXPECT_EQ(text, k.text) << k.name;
  }
  auto etf = shape_of({{1.2345, 0.6}}, Band{0, 0, 5}, 2, 1, 3);
  EXPECT_EQ(etf.second, "低位单峰密集：筹码集中在近一年的低位区域（1.234 附近）");  // three decimals for ETFs
}

TEST(ChipFrames, IndicesAndOneGrid) {
  auto idx = frame_indices(300, 60, 5);
  ASSERT_EQ(idx.size(), 12U);
  EXPECT_EQ(idx.back(), 299U);
  EXPECT_EQ(idx.front(), 244U);
  EXPECT_EQ(frame_indices(3, 60, 5), (std::vector<std::size_t>{2}));
  EXPECT_EQ(frame_indices(10, 10, 3), (std::vector<std::size_t>{0, 3, 6, 9}));

  std::vector<std::array<double, 4>> days;
  for (int i = 0; i < 300; ++i) days.push_back({10.0 + i % 7, 9.0 + i % 7, 9.5 + i % 7, i == 298 ? std::nan("") : 0.05});
  auto r = compute_chips(input(days), 250, frame_indices(300, 60, 5), 0);
  // Day 298 (unknown turnover) is not a frame index; all 12 frames exist, the last on the latest day.
  ASSERT_EQ(r.frames.size(), 12U);
  EXPECT_EQ(r.frames.back().date, 20299);
  EXPECT_EQ(r.frames.back().dist, r.dist);
  auto skip = compute_chips(input(days), 250, {298, 299}, 0);
  EXPECT_EQ(skip.frames.size(), 1U);  // a skipped day has no frame
}

TEST(ChipInputs, AveragePriceFallbackAndTurnoverFromFloat) {
  Column date("date", ColType::Date), high = Column::of_f64("high", {11, 11}), low = Column::of_f64("low", {9, 9}),
         close = Column::of_f64("close", {10, 10}), vol = Column::of_f64("volume", {1000, 1000}),
         amt = Column::of_f64("amount", {10500, 10500}), turn = Column::of_f64("turnover_pct", {std::nan(""), 2.0});
  date.push_int(20000);
  date.push_int(20001);
  Table qfq({date, high, low, close, vol, amt, turn});
  Column rdate("date", ColType::Date);
  rdate.push_int(20000);
  Table raw({rdate, Column::of_f64("close", {5.0})});  // day 0 adjusted x2; day 1 (live) has no raw bar
  auto in = build_input(qfq, raw, 100000.0);
  // Day 0: 10.5 x (10 / 5) = 21 lies above the high: typical price.
  EXPECT_DOUBLE_EQ(in.avg[0], 10.0);
  // Day 1 without a raw close: typical price too.
  EXPECT_DOUBLE_EQ(in.avg[1], 10.0);
  EXPECT_DOUBLE_EQ(in.turnover[0], 0.01);  // 1000 / 100000 x 100 = 1 %
  EXPECT_DOUBLE_EQ(in.turnover[1], 0.02);
  auto unknown = build_input(qfq, raw, std::nullopt);
  EXPECT_TRUE(std::isnan(unknown.turnover[0]));
  Table big({date, high, low, close, vol, amt, Column::of_f64("turnover_pct", {150.0, 2.0})});
  EXPECT_DOUBLE_EQ(build_input(big, raw, std::nullopt).turnover[0], 1.0);  // capped
}

TEST(ChipsCacheTest, KeepsSixtyFourInRecentUseOrder) {
  ChipsCache cache;
  auto key = [](int i) { return ChipsCache::key("SH:600000", std::nullopt, 250, i, 10.0); };
  for (int i = 0; i < 64; ++i) {
    schemas::ChipsData d;
    d.shape = std::to_string(i);
    cache.put(key(i), d);
  }
  ASSERT_TRUE(cache.get(key(0)));  // a hit moves key 0 to the recent end
  cache.put(key(64), {});
  EXPECT_EQ(cache.size(), 64U);
  EXPECT_TRUE(cache.get(key(0)));
  EXPECT_FALSE(cache.get(key(1)));  // the oldest untouched entry went
  cache.put(key(65), {});
  EXPECT_FALSE(cache.get(key(2)));
  EXPECT_NE(ChipsCache::key("SH:600000", std::nullopt, 250, 1, 10.0),
            ChipsCache::key("SH:600000", std::nullopt, 250, 1, 10.01));  // a moving price is a new entry
  EXPECT_NE(ChipsCache::key("SH:600000", 20000, 250, 1, 10.0), ChipsCache::key("SH:600000", std::nullopt, 250, 1, 10.0));
}

}  // namespace
}  // namespace qx::chips
