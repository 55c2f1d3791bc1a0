// Bar builders shared by the signal and analyzer tests.
#pragma once
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "services/analysis/bar_frame.h"

namespace qx::analysis::testing {

inline constexpr std::int64_t kDay = 86'400'000;
inline constexpr std::int64_t kT0 = 1'577'836'800'000;  // 2020-01-01 00:00 UTC

struct Bars : OwnedBars {
  std::size_t size() const { return close.size(); }
  BarFrame frame() const { return OwnedBars::frame(); }

  // One bar per day from 2020-01-01.
  void push(double o, double h, double l, double c, double v = 1000) {
    ts.push_back(kT0 + static_cast<std::int64_t>(close.size()) * kDay);
    open.push_back(o), high.push_back(h), low.push_back(l), close.push_back(c), volume.push_back(v);
    amount.push_back(v * c);
  }
  // Bars whose open, high, low and close all equal the path.
  static Bars from_path(const std::vector<double>& p) {
    Bars b;
    for (double x : p) b.push(x, x, x, x);
    return b;
  }
  // Closes with highs and lows 1 % around them.
  static Bars from_close(const std::vector<double>& c) {
    Bars b;
    for (std::size_t i = 0; i < c.size(); ++i) b.push(i ? c[i - 1] : c[i], c[i] * 1.01, c[i] * 0.99, c[i]);
    return b;
  }
  // The first m bars.
  Bars prefix(std::size_t m) const {
    Bars b;
    auto cut = [m](const auto& v) { return std::vector(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(m, v.size()))); };
    b.open = cut(open), b.high = cut(high), b.low = cut(low), b.close = cut(close), b.volume = cut(volume);
    b.amount = cut(amount), b.turnover_pct = cut(turnover_pct), b.ts = cut(ts);
    return b;
  }
  // Daily-like random bars.
  static Bars random(std::size_t n, unsigned seed, double level = 50) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 0.02);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Bars b;
    double p = level;
    for (std::size_t i = 0; i < n; ++i) {
      const double o = p;
      p *= std::exp(step(rng));
      const double c = std::round(p * 100) / 100;
      const double h = std::round(std::max(o, c) * (1 + 0.01 * u(rng)) * 100) / 100;
      const double l = std::round(std::min(o, c) * (1 - 0.01 * u(rng)) * 100) / 100;
      b.push(o, h, l, c, 1e5 * (0.5 + u(rng)));
      b.turnover_pct.push_back(0.5 + 3 * u(rng));
    }
    return b;
  }
};

// Linear path through (bar, price) waypoints, from the first to the last bar.
inline std::vector<double> path(const std::vector<std::pair<int, double>>& way) {
  std::vector<double> out;
  for (std::size_t k = 0; k + 1 < way.size(); ++k) {
    const auto [i0, p0] = way[k];
    const auto [i1, p1] = way[k + 1];
    for (int i = i0; i < i1; ++i) out.push_back(p0 + (p1 - p0) * (i - i0) / (i1 - i0));
  }
  out.push_back(way.back().second);
  return out;
}

// Flat, slightly alternating prices (no pivots) with a steep spike to 120 at
// bar a and, d bars later, a spike to 121 reached from a dip, so RSI12 is
// lower at the second, higher high.
inline Bars two_peaks(int a, int d, int n) {
  std::vector<double> c(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) c[static_cast<std::size_t>(i)] = 100 + 0.2 * (i % 2);
  for (int k = 0; k <= 4; ++k) c[static_cast<std::size_t>(a - 4 + k)] = 100 + 5 * k;
  for (int k = 1; k <= 4; ++k) c[static_cast<std::size_t>(a + k)] = 120 - 5 * k;
  const int b = a + d;
  for (int k = 0; k <= 3; ++k) c[static_cast<std::size_t>(b - 8 + k)] = 100 - 3 * k;  // dip to 91
  for (int k = 0; k <= 4; ++k) c[static_cast<std::size_t>(b - 4 + k)] = 91 + 7.5 * k;
  for (int k = 1; k <= 4; ++k) c[static_cast<std::size_t>(b + k)] = 121 - 5 * k;
  Bars out;
  for (int i = 0; i < n; ++i) {
    const double x = c[static_cast<std::size_t>(i)];
    out.push(x, x + 0.1, x - 0.1, x);
  }
  return out;
}

}  // namespace qx::analysis::testing
