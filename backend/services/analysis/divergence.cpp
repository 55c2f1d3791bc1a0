#include "services/analysis/divergence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "core/base/errors.h"

namespace qx::analysis {

std::string_view divergence_spec(std::string_view indicator) {
  return indicator == "MACD" ? "MACD(12,26,9)" : "RSI(6,12,24)";
}
std::string_view divergence_line(std::string_view indicator) { return indicator == "MACD" ? "DIF" : "RSI12"; }
std::string_view divergence_kind_name(std::string_view kind) { return kind == "top" ? "顶背离" : "底背离"; }

namespace {
// Bar of the highest (top) or lowest (bottom) value within 2 bars of i; the
// first on ties; npos when all are missing.
std::size_t extreme_near(std::span<const double> line, std::size_t i, bool top) {
  const std::size_t lo = i >= 2 ? i - 2 : 0, hi = std::min(line.size() - 1, i + 2);
  std::size_t best = std::string_view::npos;
  for (std::size_t j = lo; j <= hi; ++j) {
    const double v = line[j];
    if (std::isnan(v)) continue;
    if (best == std::string_view::npos || (top ? v > line[best] : v < line[best])) best = j;
  }
  return best;
}
}  // namespace

std::vector<Divergence> find_divergences(const BarFrame& f, std::string_view indicator, long k, long min_gap,
                                         long max_gap, long start) {
  const bool macd = indicator == "MACD";
  if (!macd && indicator != "RSI") throw bad_request("find_divergences: indicator must be MACD or RSI");
  if (k < 1) throw bad_request("find_divergences: k must be at least 1");
  if (min_gap > max_gap) throw bad_request("find_divergences: min_gap must not exceed max_gap");
  std::vector<Divergence> out;
  const std::size_t n = f.size;
  if (n == 0 || f.high.size() < n || f.low.size() < n || f.close.size() < n) return out;
  const std::string_view ind = macd ? std::string_view("MACD") : std::string_view("RSI");
  primitives::Series line =
      macd ? indicators::macd(f, {}).at("DIF") : indicators::rsi_one(f.close.first(n), 12);
  const auto pivots = indicators::fractal_pivots(f.high.first(n), f.low.first(n), k, f.ts);

  for (const bool top : {true, false}) {
    std::vector<indicators::Pivot> piv;
    for (const auto& p : pivots) {
      if (p.kind == (top ? 'H' : 'L')) piv.push_back(p);
    }
    for (std::size_t b = 0; b < piv.size(); ++b) {
      const auto& p2 = piv[b];
      if (p2.i < start) continue;
      const indicators::Pivot* p1 = nullptr;
      for (std::size_t a = 0; a < b; ++a) {
        const std::int64_t gap = p2.i - piv[a].i;
        if (gap < min_gap || gap > max_gap) continue;
        if (!p1 || (top ? piv[a].price > p1->price : piv[a].price < p1->price)) p1 = &piv[a];
      }
      if (!p1) continue;
      if (!(top ? p2.price > p1->price : p2.price < p1->price)) continue;
      const std::size_t i1 = extreme_near(line, static_cast<std::size_t>(p1->i), top);
      const std::size_t i2 = extreme_near(line, static_cast<std::size_t>(p2.i), top);
      if (i1 == std::string_view::npos || i2 == std::string_view::npos) continue;
      const double v1 = line[i1], v2 = line[i2];
      const double gap = top ? v1 - v2 : v2 - v1;
      bool ok;
      if (macd) {
        ok = gap > 0 && gap >= 0.05 * std::max(std::fabs(v1), std::fabs(v2)) && (top ? v1 > 0 : v1 < 0);
      } else {
        ok = gap >= 2 && (top ? v1 >= 60 : v1 <= 40);
      }
      if (!ok) continue;
      out.push_back(Divergence{top ? "top" : "bottom", ind, *p1, p2, i1, v1, i2, v2,
                               static_cast<std::size_t>(p2.i + k)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Divergence& a, const Divergence& b) {
    if (a.p2.i != b.p2.i) return a.p2.i < b.p2.i;
    return a.kind == "bottom" && b.kind == "top";
  });
  return out;
}

}  // namespace qx::analysis
