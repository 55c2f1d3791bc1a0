#include "services/analysis/primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "services/analysis/tests/series_testing.h"

namespace qx::primitives {
namespace {

using testing_series::NaN;
using testing_series::random_walk;
using testing_series::same_series;

// ---- the documented edge cases ------------------------------------------------

TEST(Primitives, DocumentedEdgeCases) {
  struct Case {
    std::string name;
    Series actual;
    Series expected;
  };
  const Series x6 = {1, 2, NaN, 4, 5, 6};
  const Case cases[] = {
      {"MA with a hole", MA(x6, 2), {NaN, 1.5, NaN, NaN, 4.5, 5.5}},
      {"HHV no warm-up", HHV(Series{3, NaN, 1, 5}, 3), {3, 3, 3, 5}},
      {"HHV running, own hole missing", HHV(Series{3, NaN, 1}, 0), {3, NaN, 3}},
      {"LLV running", LLV(Series{3, NaN, 1, 2}, 0), {3, NaN, 1, 1}},
      {"HHV window as long as the series", HHV(Series{3, NaN, 1}, 3), {3, 3, 3}},
      {"LLV window longer than the series", LLV(Series{NaN, 2, 1}, 5), {NaN, 2, 1}},
      {"LLV all-missing window", LLV(Series{NaN, NaN, 4, NaN, NaN}, 2), {NaN, NaN, 4, 4, NaN}},
      {"SUM running total", SUM(Series{1, NaN, 2}, 0), {1, 1, 3}},
      {"SUM window with hole", SUM(Series{1, NaN, 2}, 2), {NaN, NaN, NaN}},
      {"EMA leading hole", EMA(Series{NaN, 10, 20}, 3), {NaN, 10, 15}},
      {"EMA inner hole", EMA(Series{10, NaN, 20}, 3), {10, 10, 15}},
      {"SMA weight", SMA(Series{0, 100}, 3, 1), {0, 100.0 / 3.0}},
      {"DMA hole is missing", DMA(Series{10, NaN, 20}, 0.5), {10, NaN, 15}},
      {"DMA weight clipped", DMA(Series{10, 20, 30}, Series{0.5, 2, NaN}), {10, 20, NaN}},
      {"STD n=1", STD(Series{1, 2, 3}, 1), {NaN, NaN, NaN}},
      {"STDP n=1", STDP(Series{1, NaN, 3}, 1), {0, NaN, 0}},
      {"STD sample", STD(Series{2, 4, 4, 4, 5, 5, 7, 9}, 8), {NaN, NaN, NaN, NaN, NaN, NaN, NaN, std::sqrt(32.0 / 7.0)}},
      {"STDP population", STDP(Series{2, 4, 4, 4, 5, 5, 7, 9}, 8), {NaN, NaN, NaN, NaN, NaN, NaN, NaN, 2.0}},
      {"CROSS first bar false", CROSS(Series{5, 1, 3}, Series{1, 2, 2}), {0, 0, 1}},
      {"CROSS missing previous", CROSS(Series{0, NaN, 3, 1, 3}, Series{1, 1, 1, 1, 1}), {0, 0, 0, 0, 1}},
      {"CROSS with a number", CROSS(Series{0, 2, 2, 0, 1}, 1.0), {0, 1, 0, 0, 0}},
      {"BARSLAST", BARSLAST(Series{0, 1, 0, 0, 1}), {NaN, 0, 1, 2, 0}},
      {"BARSLAST missing counts as true", BARSLAST(Series{0, NaN, 0}), {NaN, 0, 1}},
      {"BARSLASTCOUNT", BARSLASTCOUNT(Series{1, 1, 0, 1}), {1, 2, 0, 1}},
      {"SUMBARS", SUMBARS(Series{50, 30, NaN, 40}, 60), {NaN, 2, 3, 3}},
      {"SUMBARS max_n", SUMBARS(Series{50, 30, NaN, 40}, 60, 2), {NaN, 2, NaN, NaN}},
      {"SUMBARS skips non-positive", SUMBARS(Series{70, -5, 0, 10}, 60), {1, 2, 3, 4}},
      {"REF 0 copies", REF(x6, 0), x6},
      {"REF by length", REF(Series{1, 2, 3}, 3), {NaN, NaN, NaN}},
      {"REF by one", REF(Series{1, 2, 3}, 1), {NaN, 1, 2}},
      {"true_range first bar ignores close", true_range(Series{10, 12}, Series{8, 11}, Series{NaN, 11.5}), {2, 1}},
      {"true_range gap", true_range(Series{10, 12, 9}, Series{8, 11, 8.5}, Series{9, 11.5, 9}), {2, 3, 3}},
      {"true_range missing previous close", true_range(Series{10, 12}, Series{8, 11}, Series{NaN, NaN}), {2, 1}},
      {"atr is a simple average", atr(Series{10, 12, 9}, Series{8, 11, 8.5}, Series{9, 11.5, 9}, 2), {NaN, 2.5, 3}},
      {"pct_rank flat", pct_rank(Series(7, 4.0), 5), {NaN, NaN, NaN, NaN, 50, 50, 50}},
      {"pct_rank ties and holes", pct_rank(Series{1, 3, NaN, 3, 2}, 4), {NaN, NaN, NaN, 200.0 / 3.0, 50.0 / 3.0}},
      {"pct_rank window too long", pct_rank(Series{1, 2}, 3), {NaN, NaN}},
      {"COUNT warm-up", COUNT(Series{1, 0, 1, 1}, 3), {NaN, NaN, 2, 2}},
      {"COUNT missing condition", COUNT(Series{1, NaN, 1, 1, 1}, 2), {NaN, NaN, NaN, 2, 2}},
      {"AVEDEV", AVEDEV(Series{1, 2, 3, 4}, 3), {NaN, NaN, 2.0 / 3.0, 2.0 / 3.0}},
      {"AVEDEV shorter than n", AVEDEV(Series{1, 2}, 3), {NaN, NaN}},
      {"WMA", WMA(Series{1, 2, 3, NaN, 5}, 2), {NaN, 5.0 / 3.0, 8.0 / 3.0, NaN, NaN}},
      {"SLOPE", SLOPE(Series{1, 3, 5, 4}, 3), {NaN, NaN, 2, 0.5}},
      {"SLOPE n=1", SLOPE(Series{1, 3, 5}, 1), {NaN, NaN, NaN}},
      {"safe_div zero and missing", safe_div(Series{1, 1, NaN, 6}, Series{0, NaN, 2, 3}), {NaN, NaN, NaN, 2}},
      {"MAX ignores one missing side", MAX(Series{1, NaN, 3, NaN}, Series{2, 5, NaN, NaN}), {2, 5, 3, NaN}},
      {"MIN with a number", MIN(Series{1, NaN, 3}, 2.0), {1, 2, 2}},
      {"IF missing condition is true", IF(Series{1, 0, NaN}, Series{1, 2, 3}, 9.0), {1, 9, 3}},
      {"ABS", ABS(Series{-1, NaN, 2}), {1, NaN, 2}},
      {"arr of booleans", arr(std::vector<bool>{true, false}), {1, 0}},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_series(c.actual, c.expected, 1e-15)) << c.name;
}

TEST(Primitives, TrendContext) {
  // A rising tail above a rising 10-bar mean, and its mirror.
  Series up(20), down(20);
  for (int i = 0; i < 20; ++i) {
    up[i] = 10 + i;
    down[i] = 30 - i;
  }
  EXPECT_EQ(trend_context(up, 19), 1);
  EXPECT_EQ(trend_context(down, 19), -1);
  EXPECT_EQ(trend_context(up, 12), 0);  // the mean at bar 6 is still missing
  EXPECT_EQ(trend_context(Series(20, 5.0), 19), 0);
  Series ma10 = MA(up, 10);
  EXPECT_EQ(trend_context(up, 19, ma10), 1);
}

TEST(Primitives, RejectsInvalidWindowsAndWeights) {
  Series x{1, 2, 3};
  const std::vector<std::function<void()>> calls = {
      [&] { MA(x, 0); },      [&] { SUM(x, -1); },     [&] { HHV(x, -1); }, [&] { STD(x, 0); },
      [&] { EMA(x, 0); },     [&] { SMA(x, 3, 4); },   [&] { SMA(x, 3, 0); }, [&] { SMA(x, 0, 1); },
      [&] { COUNT(x, 0); },   [&] { pct_rank(x, 0); }, [&] { WMA(x, 0); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "call " << i << " did not throw";
    } catch (const QxError& e) {
      EXPECT_EQ(e.code(), "BAD_REQUEST") << i;
    }
  }
}

// ---- against naive references ---------------------------------------------------

bool window_has_hole(const Series& x, std::size_t i, std::size_t n) {
  for (std::size_t j = i + 1 - n; j <= i; ++j)
    if (std::isnan(x[j])) return true;
  return false;
}

// Applies f to every full, hole-free window (MA's missing rule).
Series naive_window(const Series& x, std::size_t n, const std::function<double(const double*, std::size_t)>& f) {
  Series out(x.size(), NaN);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i + 1 < n || window_has_hole(x, i, n)) continue;
    out[i] = f(x.data() + i + 1 - n, n);
  }
  return out;
}

double mean_of(const double* p, std::size_t n) { return std::accumulate(p, p + n, 0.0) / static_cast<double>(n); }

double var_of(const double* p, std::size_t n, int ddof) {
  double m = mean_of(p, n), s = 0;
  for (std::size_t j = 0; j < n; ++j) s += (p[j] - m) * (p[j] - m);
  return s / static_cast<double>(n - ddof);
}

Series naive_ewm(const Series& x, double a) {
  Series out(x.size(), NaN);
  double y = NaN;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!std::isnan(x[i])) y = std::isnan(y) ? x[i] : a * x[i] + (1 - a) * y;
    out[i] = y;
  }
  return out;
}

Series naive_extreme(const Series& x, std::size_t n, bool want_max) {
  Series out(x.size(), NaN);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double best = NaN;
    for (std::size_t j = i + 1 >= n ? i + 1 - n : 0; j <= i; ++j) {
      if (std::isnan(x[j])) continue;
      if (std::isnan(best) || (want_max ? x[j] > best : x[j] < best)) best = x[j];
    }
    out[i] = best;
  }
  return out;
}

TEST(Primitives, MatchNaiveReferencesOnRandomSeriesWithHoles) {
  for (unsigned seed : {1u, 2u, 3u}) {
    // The third series has no holes, so that long windows are checked too.
    const Series x = random_walk(3000, seed, seed == 3 ? 25000.0 : 60.0, seed == 3 ? 0.0 : 0.03);
    for (std::size_t n : {1u, 2u, 5u, 14u, 20u, 60u, 250u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " n " + std::to_string(n));
      const long ln = static_cast<long>(n);
      EXPECT_TRUE(same_series(MA(x, ln), naive_window(x, n, mean_of), 1e-12));
      EXPECT_TRUE(same_series(SUM(x, ln), naive_window(x, n, [](const double* p, std::size_t k) {
                                return std::accumulate(p, p + k, 0.0);
                              }),
                              1e-12));
      EXPECT_TRUE(same_series(STDP(x, ln), naive_window(x, n, [](const double* p, std::size_t k) {
                                return std::sqrt(var_of(p, k, 0));
                              }),
                              1e-12));
      if (n > 1) {
        EXPECT_TRUE(same_series(STD(x, ln), naive_window(x, n, [](const double* p, std::size_t k) {
                                  return std::sqrt(var_of(p, k, 1));
                                }),
                                1e-12));
        EXPECT_TRUE(same_series(SLOPE(x, ln), naive_window(x, n, [](const double* p, std::size_t k) {
                                  double tm = (static_cast<double>(k) - 1) / 2, m = mean_of(p, k), num = 0, den = 0;
                                  for (std::size_t j = 0; j < k; ++j) {
                                    num += (static_cast<double>(j) - tm) * (p[j] - m);
                                    den += (static_cast<double>(j) - tm) * (static_cast<double>(j) - tm);
                                  }
                                  return num / den;
                                }),
                                1e-12));
      }
      EXPECT_TRUE(same_series(AVEDEV(x, ln), naive_window(x, n, [](const double* p, std::size_t k) {
                                double m = mean_of(p, k), s = 0;
                                for (std::size_t j = 0; j < k; ++j) s += std::fabs(p[j] - m);
                                return s / static_cast<double>(k);
                              }),
                              1e-12));
      EXPECT_TRUE(same_series(WMA(x, ln), naive_window(x, n, [](const double* p, std::size_t k) {
                                double s = 0;
                                for (std::size_t j = 0; j < k; ++j) s += static_cast<double>(j + 1) * p[j];
                                return s / (static_cast<double>(k) * (static_cast<double>(k) + 1) / 2);
                              }),
                              1e-12));
      EXPECT_TRUE(same_series(HHV(x, ln), naive_extreme(x, n, true)));
      EXPECT_TRUE(same_series(LLV(x, ln), naive_extreme(x, n, false)));
      EXPECT_TRUE(same_series(EMA(x, ln), naive_ewm(x, 2.0 / (static_cast<double>(n) + 1)), 1e-12));
      EXPECT_TRUE(same_series(SMA(x, ln, 1), naive_ewm(x, 1.0 / static_cast<double>(n)), 1e-12));

      // COUNT of "above the previous close", and pct_rank.
      Series cond(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) cond[i] = i == 0 ? NaN : (x[i] > x[i - 1] ? 1.0 : 0.0);
      EXPECT_TRUE(same_series(COUNT(cond, ln), naive_window(cond, n, [](const double* p, std::size_t k) {
                                return static_cast<double>(std::count(p, p + k, 1.0));
                              })));
      Series rank(x.size(), NaN);
      for (std::size_t i = n - 1; i < x.size(); ++i) {
        if (std::isnan(x[i])) continue;
        double lo = 0, eq = 0, present = 0;
        for (std::size_t j = i + 1 - n; j <= i; ++j) {
          if (std::isnan(x[j])) continue;
          present += 1;
          lo += x[j] < x[i];
          eq += x[j] == x[i];
        }
        rank[i] = (lo + 0.5 * eq) / present * 100;
      }
      EXPECT_TRUE(same_series(pct_rank(x, ln), rank));
    }
    // SUMBARS against a backward scan; the target lies off the 0.01 price
    // grid, so no window sums to it exactly and rounding cannot decide.
    const double target = 500.003;
    Series bars(x.size(), NaN);
    for (std::size_t k = 0; k < x.size(); ++k) {
      double s = 0;
      for (std::size_t j = k + 1; j-- > 0;) {
        s += x[j] > 0 ? x[j] : 0;
        if (s >= target) {
          bars[k] = static_cast<double>(k - j + 1);
          break;
        }
      }
    }
    EXPECT_TRUE(same_series(SUMBARS(x, target), bars));
  }
}

// A running sum that only adds and subtracts drifts once large values have
// passed through the window; the MA of the later, small values must not.
TEST(Primitives, WindowSumsDoNotDriftAfterLargeValues) {
  Series x;
  for (int i = 0; i < 500; ++i) x.push_back(1e9 + 0.37 * i);
  for (int i = 0; i < 5000; ++i) x.push_back(0.01 * (i % 97) + 0.1);
  Series got = MA(x, 5);
  Series ref = naive_window(x, 5, mean_of);
  for (std::size_t i = 510; i < x.size(); ++i) ASSERT_NEAR(got[i], ref[i], 1e-15) << i;
  Series sd = STD(x, 5);
  Series sd_ref = naive_window(x, 5, [](const double* p, std::size_t k) { return std::sqrt(var_of(p, k, 1)); });
  for (std::size_t i = 510; i < x.size(); ++i) ASSERT_NEAR(sd[i], sd_ref[i], 1e-13) << i;
}

// Flat windows give their value and zero deviation exactly, so a CROSS of two
// averages of a series that has gone flat does not flicker.
TEST(Primitives, FlatWindowsAreExact) {
  Series x = random_walk(200, 7, 10.0, 0.0);
  x.resize(400, 0.1 + 0.2);  // a value that is not exact in binary
  Series ma5 = MA(x, 5), ma10 = MA(x, 10), sd = STD(x, 20), dev = AVEDEV(x, 20), w = WMA(x, 7), sl = SLOPE(x, 9);
  for (std::size_t i = 220; i < x.size(); ++i) {
    ASSERT_EQ(ma5[i], x[i]);
    ASSERT_EQ(ma10[i], x[i]);
    ASSERT_EQ(sd[i], 0.0);
    ASSERT_EQ(dev[i], 0.0);
    ASSERT_EQ(w[i], x[i]);
    ASSERT_EQ(sl[i], 0.0);
  }
  Series crosses = CROSS(ma5, ma10), back = CROSS(ma10, ma5);
  for (std::size_t i = 215; i < x.size(); ++i) ASSERT_EQ(crosses[i] + back[i], 0.0) << i;
}

TEST(Primitives, InfinitiesCountAsMissingInSums) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(same_series(MA(Series{1, inf, 3, 5, 7}, 2), {NaN, NaN, NaN, 4, 6}));
  EXPECT_TRUE(same_series(SUM(Series{1, inf, 3}, 0), {1, 1, 4}));
}

}  // namespace
}  // namespace qx::primitives
