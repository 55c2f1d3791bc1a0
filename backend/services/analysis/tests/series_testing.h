// Helpers shared by the indicator tests: NaN-aware series comparison and
// reproducible random series with holes.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qx::testing_series {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Equal lengths, missing at the same bars, values within tol x max(1, |expected|).
inline ::testing::AssertionResult same_series(const std::vector<double>& actual, const std::vector<double>& expected,
                                              double tol = 0.0) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "length " << actual.size() << " != " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    double a = actual[i], e = expected[i];
    if (std::isnan(e) || std::isnan(a)) {
      if (std::isnan(e) != std::isnan(a)) {
        return ::testing::AssertionFailure() << "bar " << i << ": " << a << " vs expected " << e;
      }
      continue;
    }
    double limit = tol * std::max(1.0, std::fabs(e));
    if (!(std::fabs(a - e) <= limit)) {
      return ::testing::AssertionFailure() << "bar " << i << ": " << std::hexfloat << a << " vs expected " << e
                                           << std::defaultfloat << " (" << a << " vs " << e << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// A price-like random walk around `level` with about `hole_ratio` of the bars
// missing.
inline std::vector<double> random_walk(std::size_t n, unsigned seed, double level = 100.0, double hole_ratio = 0.03) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 0.015);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(n);
  double p = level;
  for (std::size_t i = 0; i < n; ++i) {
    p *= std::exp(step(rng));
    // Prices on a 0.01 tick, as stored bars are.
    x[i] = std::round(p * 100.0) / 100.0;
    if (u(rng) < hole_ratio) x[i] = NaN;
  }
  return x;
}

}  // namespace qx::testing_series
