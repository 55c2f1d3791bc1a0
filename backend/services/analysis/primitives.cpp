#include "services/analysis/primitives.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/base/errors.h"
#include "services/analysis/primitives_kernels.h"

namespace qx::primitives {

namespace kernels {

namespace {
// At most this many pooled blocks per thread (512 KiB): enough for the
// temporaries of any one indicator.
constexpr std::size_t kPoolBlocks = 8;
thread_local std::vector<std::unique_ptr<double[]>> t_pool;
}  // namespace

Buffer::Buffer(std::size_t n) : n_(n) {
  if (n <= kPooledDoubles && !t_pool.empty()) {
    p_ = std::move(t_pool.back());
    t_pool.pop_back();
  } else {
    p_.reset(new double[n <= kPooledDoubles ? kPooledDoubles : n]);
  }
}

Buffer::~Buffer() {
  if (p_ && n_ <= kPooledDoubles && t_pool.size() < kPoolBlocks) t_pool.push_back(std::move(p_));
}

void check_window(const char* fn, long n, long min_n) {
  if (n >= min_n) return;
  if (min_n == 0) throw bad_request(fmt::format("{} 的窗口长度应为非负整数，收到 {}", fn, n));
  throw bad_request(fmt::format("{} 的窗口长度应为不小于 {} 的整数，收到 {}", fn, min_n, n));
}

double ema_alpha(long n) {
  if (n < 1) throw bad_request(fmt::format("EMA 的周期应为正整数，收到 {}", n));
  return 2.0 / (static_cast<double>(n) + 1.0);
}

double sma_alpha(long n, double m) {
  double alpha = n > 0 ? m / static_cast<double>(n) : kNaN;
  if (!(alpha > 0.0 && alpha <= 1.0)) {
    throw bad_request(fmt::format("SMA 的权重 M/N 应在 (0, 1] 之间，收到 N={} M={}", n, m));
  }
  return alpha;
}

namespace {

// Length of the run of equal, present values ending at the current bar; a
// run covering the whole window means the window is flat.
struct FlatRun {
  std::size_t run = 0;
  double prev = kNaN;
  void push(double v, bool bad) {
    run = bad ? 0 : (v == prev ? run + 1 : 1);
    prev = v;
  }
};

// Rolling sums keep a compensated running sum: the rounding error of every
// step is captured exactly and folded back in, so a window's sum is the
// correctly rounded sum of its values in practice, whatever passed through
// the window before. Two computations of the same window (a screen over 420
// days, a chart over 20 years) then give the same number, which keeps
// crossings and tight bands from flipping between them.
//
// A mean within a few ulps of the window's newest value is taken as that
// value: this makes a flat window give exactly its value (the mean of ten
// copies of 0.3 is 0.3, not its neighbour), so that averages of a series
// gone flat do not cross each other on rounding noise. Any window whose
// mean is that close is indistinguishable from it in floating point anyway.
constexpr double kSnap = 4.0 * std::numeric_limits<double>::epsilon();

inline double snap(double r, double v) { return std::fabs(r - v) <= kSnap * std::fabs(v) ? v : r; }

// Window sums, compensated, of a series with missing values (as 0).
void rolling_sum_holes(const double* x, std::size_t len, std::size_t w, std::size_t first, double scale, bool flat,
                       double* out) {
  long bad = 0;
  CompSum acc;
  auto take = [&](double v) {
    bool b = is_bad(v);
    bad += b;
    return b ? 0.0 : v;
  };
  for (std::size_t j = first + 1 - w; j <= first; ++j) acc.add(take(x[j]));
  for (std::size_t i = first;;) {
    double r = acc.value() * scale;
    out[i] = bad ? kNaN : (flat ? snap(r, x[i]) : r);
    if (++i == len) break;
    double v = take(x[i]);
    bad -= is_bad(x[i - w]);
    acc.add_diff(v, is_bad(x[i - w]) ? 0.0 : x[i - w]);
  }
}

// The same for a series without missing values. Returns false (leaving out
// partly written) when it meets one after all; missing values and
// infinities poison the running sums, so checking their final state is
// enough. The compensated step costs a dozen additions, so it is bound by
// arithmetic rather than by its dependency chain: four stretches of the
// series run side by side in the lanes of vector registers (each seeded with
// an exact sum of its first window). Built for AVX-512 machines (the same
// four lanes, with compares into mask registers), for AVX2 (one register)
// and for plain x86-64 (two), chosen at load time; every lane does exactly
// the scalar arithmetic (no contraction into fused multiply-adds, see
// CMakeLists.txt), so all give identical results.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) bool rolling_sum_fast(
    const double* x, std::size_t len, std::size_t w, std::size_t first, double scale, bool flat, double* out) {
  typedef double V4 __attribute__((vector_size(32)));
  typedef long long V4Mask __attribute__((vector_size(32)));
  CompSum acc;
  for (std::size_t j = first + 1 - w; j <= first; ++j) acc.add(x[j]);
  double r0 = acc.value() * scale;
  out[first] = flat ? snap(r0, x[first]) : r0;
  std::size_t start = first + 1;
  bool finite = true;
  const std::size_t quarter = (len - start) / 4;
  if (quarter >= 32) {
    CompSum seed[3];
    for (std::size_t q = 1; q < 4; ++q) {
      const std::size_t end = first + q * quarter;
      for (std::size_t j = end + 1 - w; j <= end; ++j) seed[q - 1].add(x[j]);
    }
    V4 s = {acc.s, seed[0].s, seed[1].s, seed[2].s}, c = {acc.c, seed[0].c, seed[1].c, seed[2].c};
    const V4 sc = {scale, scale, scale, scale};
    // A negative tolerance turns the snap off.
    const double t = flat ? kSnap : -1.0;
    const V4 tol = {t, t, t, t};
    constexpr long long kNoSign = 0x7fffffffffffffffLL;
    const V4Mask no_sign = {kNoSign, kNoSign, kNoSign, kNoSign};
    const double* x0 = x + start;
    const double* o0 = x + start - w;
    for (std::size_t k = 0; k < quarter; ++k) {
      V4 v = {x0[k], x0[k + quarter], x0[k + 2 * quarter], x0[k + 3 * quarter]};
      V4 o = {o0[k], o0[k + quarter], o0[k + 2 * quarter], o0[k + 3 * quarter]};
      V4 d = v - o;
      V4 bv = d - v;
      V4 dl = (v - (d - bv)) + (-o - bv);
      V4 u = s + d;
      V4 bp = u - s;
      c += (s - (u - bp)) + (d - bp);
      s = u;
      c += dl;
      V4 r = (s + c) * sc;
      const V4 dev = (V4)((V4Mask)(r - v) & no_sign), mag = (V4)((V4Mask)v & no_sign);
      r = dev <= tol * mag ? v : r;
      out[start + k] = r[0];
      out[start + k + quarter] = r[1];
      out[start + k + 2 * quarter] = r[2];
      out[start + k + 3 * quarter] = r[3];
    }
    for (int q = 0; q < 4; ++q) finite = finite && std::isfinite(s[q] + c[q]);
    acc.s = s[3];
    acc.c = c[3];
    start += 4 * quarter;
  }
  for (std::size_t i = start; i < len; ++i) {
    acc.add_diff(x[i], x[i - w]);
    double r = acc.value() * scale;
    out[i] = flat ? snap(r, x[i]) : r;
  }
  return finite && std::isfinite(acc.value());
}

// Window sums times `scale`, missing during the warm-up and for windows with
// a missing value; with `flat`, see kSnap.
void window_sum(In x, long n, double scale, bool flat, double* out) {
  const std::size_t len = x.size();
  const std::size_t w = static_cast<std::size_t>(n);
  const double* p = x.data();
  // Leading missing values (derived series start with them) only delay the
  // first window.
  std::size_t lead = 0;
  while (lead < len && is_bad(p[lead])) ++lead;
  const std::size_t first = lead + w - 1;
  std::fill(out, out + std::min(first, len), kNaN);
  if (w > len || first >= len) return;
  if (!rolling_sum_fast(p, len, w, first, scale, flat, out)) rolling_sum_holes(p, len, w, first, scale, flat, out);
}

}  // namespace

void ma(In x, long n, double* out) {
  check_window("MA", n, 1);
  window_sum(x, n, 1.0 / static_cast<double>(n), true, out);
}

void sum(In x, long n, double* out) {
  check_window("SUM", n, 0);
  const std::size_t len = x.size();
  if (n == 0) {
    CompSum acc;
    for (std::size_t i = 0; i < len; ++i) {
      double v = x[i];
      acc.add(is_bad(v) ? 0.0 : v);
      out[i] = acc.value();
    }
    return;
  }
  window_sum(x, n, 1.0, false, out);
}

namespace {

// Sliding extreme over the non-missing values (van Herk / Gil-Werman): with
// the series cut into blocks of w bars, a window is the tail of one block
// and the head of the next, so a running extreme forward and one backward
// within each block give every window in two comparisons per bar. Missing
// values enter as -inf (+inf for the minimum) and a window of only those
// comes out missing.
//
// Block by block, so that the backward extremes (of the block before) stay
// in the first-level cache rather than making a series-long pass of their
// own.
template <bool kMax>
void extreme(In x, long n, double* out) {
  const std::size_t len = x.size();
  constexpr double kNone = kMax ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Folds v into cur; a comparison with NaN is false, so a missing v leaves
  // cur as it is without a test of its own.
  auto fold = [](double cur, double v) { return (kMax ? v > cur : v < cur) ? v : cur; };
  auto result = [](double r) { return r == kNone ? kNaN : r; };
  if (n == 0) {
    double cur = kNone;
    for (std::size_t i = 0; i < len; ++i) {
      cur = fold(cur, x[i]);
      out[i] = std::isnan(x[i]) ? kNaN : cur;
    }
    return;
  }
  const std::size_t w = static_cast<std::size_t>(n);
  if (w == 1) {
    std::copy(x.begin(), x.end(), out);
    return;
  }
  if (w >= len) {
    // One block: the forward extremes are the answers.
    double cur = kNone;
    for (std::size_t i = 0; i < len; ++i) out[i] = result(cur = fold(cur, x[i]));
    return;
  }
  // back[j]: extreme of block bars j.. of the block before; all missing
  // before the first block, which leaves the forward extremes as they are.
  Buffer back_buf(w);
  double* back = back_buf.data();
  std::fill(back, back + w, kNone);
  for (std::size_t b = 0; b < len; b += w) {
    const std::size_t e = std::min(b + w, len);
    // The window ending at i (before the block's last bar) is bars i+1-w..b-1
    // of the block before plus the block's head up to i.
    double cur = kNone;
    for (std::size_t i = b; i < std::min(e, b + w - 1); ++i) {
      cur = fold(cur, x[i]);
      out[i] = result(fold(back[i + 1 - b], cur));
    }
    double tail = kNone;
    for (std::size_t i = e; i-- > b;) back[i - b] = tail = fold(tail, x[i]);
    // The window ending at the block's last bar is the block itself.
    if (e == b + w) out[e - 1] = result(fold(back[0], fold(cur, x[e - 1])));
  }
}

}  // namespace

void hhv(In x, long n, double* out) {
  check_window("HHV", n, 0);
  extreme<true>(x, n, out);
}

void llv(In x, long n, double* out) {
  check_window("LLV", n, 0);
  extreme<false>(x, n, out);
}

namespace {

// Plain running sums are rebuilt exactly from the window every kRebuildEvery
// bars, and at once when a sum has shrunk far below the largest magnitude it
// held since the last rebuild (the rounding of large values that passed
// through would show in the small sum).
constexpr std::size_t kRebuildEvery = 256;
constexpr double kShrink = 1.0 / 64.0;

// Sums of y = x - K and y^2 over a window, with K near the window's mean:
// raw sums of squares at price levels cancel catastrophically. Both sums are
// rebuilt from the window (with K re-chosen) on that schedule, and also when
// the mean of y carries most of the sum of squares (K has gone stale, e.g.
// after a level shift).
template <bool kHoles>
struct ShiftedMoments {
  double k = 0.0;
  double s1 = 0.0, s2 = 0.0, hi = 0.0;
  std::size_t since = 0;

  double y(double v) const { return kHoles && is_bad(v) ? 0.0 : v - k; }

  void rebuild(const double* x, std::size_t first, std::size_t last) {
    double total = 0.0;
    std::size_t present = 0;
    for (std::size_t j = first; j <= last; ++j) {
      if (kHoles && is_bad(x[j])) continue;
      total += x[j];
      ++present;
    }
    if (present) k = total / static_cast<double>(present);
    s1 = s2 = 0.0;
    for (std::size_t j = first; j <= last; ++j) {
      if (kHoles && is_bad(x[j])) continue;
      double d = x[j] - k;
      s1 += d;
      s2 += d * d;
    }
    hi = s2;
    since = 0;
  }
  // Slides the window by one bar; true when the sums should be rebuilt.
  bool slide(double v, double o, double inv_n) {
    double yn = y(v), yo = y(o);
    s1 += yn - yo;
    s2 += yn * yn - yo * yo;
    hi = s2 > hi ? s2 : hi;
    return ++since == kRebuildEvery || s2 < hi * kShrink || s1 * s1 * inv_n > 0.98 * s2;
  }
};

// A variance this small against the newest value's square is rounding
// residue of a flat window (about 1e-14 of the level as a deviation).
constexpr double kFlatVariance = 1e-28;

// Fills out with window standard deviations (the square root taken here, in
// the shadow of the sums' dependency chain, rather than in a pass of its
// own). Without kHoles, returns false when a missing value turned up after
// all (it poisons the sums, which every rebuild and the end check).
template <bool kHoles>
bool moments_loop(const double* x, std::size_t len, std::size_t w, std::size_t first, double inv_denom, double* out) {
  const double inv_n = 1.0 / static_cast<double>(w);
  ShiftedMoments<kHoles> mom;
  long bad = 0;
  bool finite = true;
  if constexpr (kHoles) {
    for (std::size_t j = first + 1 - w; j <= first; ++j) bad += is_bad(x[j]);
  }
  auto deviation = [&](double v) {
    double var = (mom.s2 - mom.s1 * mom.s1 * inv_n) * inv_denom;
    var = var <= kFlatVariance * v * v ? 0.0 : var;
    return var > 0.0 ? std::sqrt(var) : (var == var ? 0.0 : kNaN);
  };
  mom.rebuild(x, first + 1 - w, first);
  out[first] = bad ? kNaN : deviation(x[first]);
  for (std::size_t i = first + 1; i < len; ++i) {
    double v = x[i], o = x[i - w];
    if constexpr (kHoles) bad += static_cast<long>(is_bad(v)) - static_cast<long>(is_bad(o));
    if (mom.slide(v, o, inv_n)) {
      finite = finite && std::isfinite(mom.s1 + mom.s2);
      mom.rebuild(x, i + 1 - w, i);
    }
    out[i] = kHoles && bad ? kNaN : deviation(v);
  }
  return finite && std::isfinite(mom.s1 + mom.s2);
}

}  // namespace

void stdev(In x, long n, int ddof, double* out) {
  check_window(ddof ? "STD" : "STDP", n, 1);
  const std::size_t len = x.size();
  const std::size_t w = static_cast<std::size_t>(n);
  const double* p = x.data();
  std::size_t lead = 0;
  while (lead < len && is_bad(p[lead])) ++lead;
  const std::size_t first = lead + w - 1;
  if (static_cast<long>(w) <= ddof || w > len || first >= len) {
    std::fill(out, out + len, kNaN);
    return;
  }
  std::fill(out, out + first, kNaN);
  const double inv_denom = 1.0 / static_cast<double>(w - static_cast<std::size_t>(ddof));
  if (!moments_loop<false>(p, len, w, first, inv_denom, out)) moments_loop<true>(p, len, w, first, inv_denom, out);
}

void avedev(In x, long n, double* out) {
  check_window("AVEDEV", n, 1);
  ma(x, n, out);
  avedev_from_mean(x, n, out, out);
}

void avedev_from_mean(In x, long n, const double* mean, double* out) {
  check_window("AVEDEV", n, 1);
  const std::size_t len = x.size();
  const std::size_t w = static_cast<std::size_t>(n);
  if (w > len) {
    std::fill(out, out + len, kNaN);
    return;
  }
  // Window position outermost so that the inner loop runs across bars
  // (vectorisable) while each bar still sums oldest to newest; in chunks
  // whose sums and means stay in the first-level cache across the w passes.
  // A chunk's means are taken before its results overwrite them (out may
  // alias mean).
  constexpr std::size_t kChunk = 1024;
  double acc[kChunk], m[kChunk];
  const double inv_n = 1.0 / static_cast<double>(n);
  std::fill(out, out + (w - 1), kNaN);
  for (std::size_t c0 = w - 1; c0 < len; c0 += kChunk) {
    const std::size_t cn = std::min(kChunk, len - c0);
    std::copy(mean + c0, mean + c0 + cn, m);
    std::fill(acc, acc + cn, 0.0);
    for (std::size_t j = 0; j < w; ++j) {
      const double* p = x.data() + c0 + 1 - w + j;
      for (std::size_t i = 0; i < cn; ++i) acc[i] += std::fabs(p[i] - m[i]);
    }
    // A missing mean marks a window with a missing value.
    for (std::size_t i = 0; i < cn; ++i) out[c0 + i] = std::isnan(m[i]) ? kNaN : acc[i] * inv_n;
  }
}

void ewm(In x, double alpha, double* out) {
  const std::size_t len = x.size();
  const double beta = 1.0 - alpha;
  std::size_t i = 0;
  for (; i < len && std::isnan(x[i]); ++i) out[i] = kNaN;
  if (i == len) return;
  double y = x[i];
  out[i++] = y;
  for (; i < len; ++i) {
    double v = x[i];
    if (!std::isnan(v)) y = alpha * v + beta * y;
    out[i] = y;
  }
}

void ewm2(In x0, double a0, double* out0, In x1, double a1, double* out1) {
  const std::size_t len = std::min(x0.size(), x1.size());
  const double b0 = 1.0 - a0, b1 = 1.0 - a1;
  double y0 = kNaN, y1 = kNaN;
  auto step = [](double v, double a, double b, double& y) {
    if (!std::isnan(v)) y = std::isnan(y) ? v : a * v + b * y;
    return y;
  };
  // One lane at a time until both recursions are seeded.
  std::size_t i = 0;
  for (; i < len && (std::isnan(y0) || std::isnan(y1)); ++i) {
    out0[i] = step(x0[i], a0, b0, y0);
    out1[i] = step(x1[i], a1, b1, y1);
  }
  V2 y = {y0, y1};
  const V2 a = {a0, a1}, b = {b0, b1};
  for (; i < len; ++i) {
    const double v0 = x0[i], v1 = x1[i];
    if (v0 == v0 && v1 == v1) {
      V2 v = {v0, v1};
      y = a * v + b * y;
    } else {
      if (v0 == v0) y[0] = a0 * v0 + b0 * y[0];
      if (v1 == v1) y[1] = a1 * v1 + b1 * y[1];
    }
    out0[i] = y[0];
    out1[i] = y[1];
  }
}

void count(In cond, long n, double* out) {
  check_window("COUNT", n, 1);
  const std::size_t len = cond.size();
  const std::size_t w = static_cast<std::size_t>(n);
  long hits = 0, bad = 0;
  for (std::size_t i = 0; i < len; ++i) {
    double c = cond[i];
    bool b = std::isnan(c);
    bad += b;
    hits += !b && c != 0.0;
    if (i >= w) {
      double o = cond[i - w];
      bool bo = std::isnan(o);
      bad -= bo;
      hits -= !bo && o != 0.0;
    }
    out[i] = (i + 1 < w || bad) ? kNaN : static_cast<double>(hits);
  }
}

void true_range(In high, In low, In close, double* out) {
  const std::size_t len = high.size();
  if (len == 0) return;
  if (low.size() < len || close.size() < len) {
    auto at = [](In s, std::size_t i) { return i < s.size() ? s[i] : kNaN; };
    out[0] = high[0] - at(low, 0);
    for (std::size_t i = 1; i < len; ++i) {
      double h = high[i], l = at(low, i), pc = at(close, i - 1);
      out[i] = nmax(nmax(h - l, std::fabs(pc - h)), std::fabs(pc - l));
    }
    return;
  }
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  out[0] = high[0] - low[0];
  // The largest of the three ranges, a missing one skipped by the false
  // comparison; none at all leaves -inf, which becomes missing.
  for (std::size_t i = 1; i < len; ++i) {
    const double h = high[i], l = low[i], pc = close[i - 1];
    double r = kNone;
    const double a = h - l, b = std::fabs(pc - h), c = std::fabs(pc - l);
    r = a > r ? a : r;
    r = b > r ? b : r;
    r = c > r ? c : r;
    out[i] = r == kNone ? kNaN : r;
  }
}

}  // namespace kernels

using kernels::kNaN;

namespace {

double at(In s, std::size_t i) { return i < s.size() ? s[i] : kNaN; }

template <class F>
Series map1(In a, F f) {
  Series out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i]);
  return out;
}

template <class F>
Series map2(In a, In b, F f) {
  Series out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = f(a[i], at(b, i));
  return out;
}

double div_or_nan(double a, double b) { return b == 0.0 ? kNaN : a / b; }

template <void (*K)(In, long, double*)>
Series window(In x, long n) {
  Series out(x.size());
  K(x, n, out.data());
  return out;
}

}  // namespace

// ---- arithmetic -------------------------------------------------------------

Series safe_div(In a, In b) { return map2(a, b, div_or_nan); }
Series safe_div(In a, double b) { return map1(a, [b](double v) { return div_or_nan(v, b); }); }
Series safe_div(double a, In b) { return map1(b, [a](double v) { return div_or_nan(a, v); }); }

Series ABS(In a) { return map1(a, [](double v) { return std::fabs(v); }); }
Series MAX(In a, In b) { return map2(a, b, kernels::nmax); }
Series MAX(In a, double b) { return map1(a, [b](double v) { return kernels::nmax(v, b); }); }
Series MIN(In a, In b) { return map2(a, b, kernels::nmin); }
Series MIN(In a, double b) { return map1(a, [b](double v) { return kernels::nmin(v, b); }); }
Series MAX(double a, In b) { return MAX(b, a); }
Series MIN(double a, In b) { return MIN(b, a); }

// NaN != 0 holds, so a missing condition value selects a.
Series IF(In cond, In a, In b) {
  Series out(cond.size());
  for (std::size_t i = 0; i < cond.size(); ++i) out[i] = cond[i] != 0.0 ? at(a, i) : at(b, i);
  return out;
}
Series IF(In cond, double a, In b) {
  Series out(cond.size());
  for (std::size_t i = 0; i < cond.size(); ++i) out[i] = cond[i] != 0.0 ? a : at(b, i);
  return out;
}
Series IF(In cond, In a, double b) {
  Series out(cond.size());
  for (std::size_t i = 0; i < cond.size(); ++i) out[i] = cond[i] != 0.0 ? at(a, i) : b;
  return out;
}
Series IF(In cond, double a, double b) {
  return map1(cond, [a, b](double c) { return c != 0.0 ? a : b; });
}

// ---- shifting and windows ---------------------------------------------------

Series REF(In x, long n) {
  const std::size_t len = x.size();
  if (n <= 0) return Series(x.begin(), x.end());
  Series out(len, kNaN);
  const std::size_t s = static_cast<std::size_t>(n);
  if (s < len) std::copy(x.begin(), x.end() - static_cast<std::ptrdiff_t>(s), out.begin() + static_cast<std::ptrdiff_t>(s));
  return out;
}

Series MA(In x, long n) { return window<kernels::ma>(x, n); }
Series SUM(In x, long n) { return window<kernels::sum>(x, n); }
Series HHV(In x, long n) { return window<kernels::hhv>(x, n); }
Series LLV(In x, long n) { return window<kernels::llv>(x, n); }
Series AVEDEV(In x, long n) { return window<kernels::avedev>(x, n); }

Series STD(In x, long n) {
  Series out(x.size());
  kernels::stdev(x, n, 1, out.data());
  return out;
}

Series STDP(In x, long n) {
  Series out(x.size());
  kernels::stdev(x, n, 0, out.data());
  return out;
}

Series WMA(In x, long n) {
  kernels::check_window("WMA", n, 1);
  const std::size_t len = x.size();
  const std::size_t w = static_cast<std::size_t>(n);
  Series out(len, kNaN);
  if (w > len) return out;
  const double dn = static_cast<double>(w);
  const double weight_sum = dn * (dn + 1.0) / 2.0;
  // Weighted sum W and plain sum S of the window, missing values as 0:
  // sliding by one bar, W gains n * new and loses the old window's S. Both
  // are rebuilt from the window every `period` bars to bound rounding drift
  // of the n * new products.
  const std::size_t period = std::max<std::size_t>(w, 64);
  kernels::CompSum ws, ss;
  kernels::FlatRun flat;
  long bad = 0;
  std::size_t next_rebuild = w - 1;
  for (std::size_t i = 0; i < len; ++i) {
    double v = x[i];
    bool b = kernels::is_bad(v);
    flat.push(v, b);
    bad += b;
    if (i >= w) bad -= kernels::is_bad(x[i - w]);
    if (i + 1 < w) continue;
    if (i == next_rebuild) {
      ws.reset();
      ss.reset();
      for (std::size_t j = 0; j < w; ++j) {
        double xj = x[i + 1 - w + j];
        if (kernels::is_bad(xj)) continue;
        ws.add(static_cast<double>(j + 1) * xj);
        ss.add(xj);
      }
      next_rebuild += period;
    } else {
      double o = x[i - w];
      double vn = b ? 0.0 : v;
      double vo = kernels::is_bad(o) ? 0.0 : o;
      ws.add(dn * vn);
      ws.add(-ss.value());
      ss.add_diff(vn, vo);
    }
    out[i] = bad ? kNaN : (flat.run >= w ? v : ws.value() / weight_sum);
  }
  return out;
}

Series SLOPE(In x, long n) {
  kernels::check_window("SLOPE", n, 1);
  const std::size_t len = x.size();
  const std::size_t w = static_cast<std::size_t>(n);
  Series out(len, kNaN);
  if (w < 2 || w > len) return out;
  const double dn = static_cast<double>(w);
  const double st = dn * (dn - 1.0) / 2.0;
  const double st2 = (dn - 1.0) * dn * (2.0 * dn - 1.0) / 6.0;
  const double den = dn * st2 - st * st;
  // Over y = x - K with K the window mean at the last rebuild (sums of raw
  // prices would cancel): T = sum of t * y over positions t = 0 (oldest) ..
  // n-1 and S = sum of y. Sliding by one bar, T loses the old S, regains the
  // leaving y and adds (n-1) * new y. Both are compensated and rebuilt with
  // a fresh K every `period` bars.
  const std::size_t period = std::max<std::size_t>(w, 64);
  double k = 0.0;
  kernels::CompSum ts, ss;
  kernels::FlatRun flat;
  long bad = 0;
  std::size_t next_rebuild = 0;
  auto y = [&](double v) { return kernels::is_bad(v) ? 0.0 : v - k; };
  auto rebuild = [&](std::size_t i) {
    double total = 0.0;
    std::size_t present = 0;
    for (std::size_t j = i + 1 - w; j <= i; ++j) {
      if (kernels::is_bad(x[j])) continue;
      total += x[j];
      ++present;
    }
    if (present) k = total / static_cast<double>(present);
    ts.reset();
    ss.reset();
    for (std::size_t j = 0; j < w; ++j) {
      double yj = y(x[i + 1 - w + j]);
      ts.add(static_cast<double>(j) * yj);
      ss.add(yj);
    }
    next_rebuild = i + period;
  };
  for (std::size_t i = 0; i < len; ++i) {
    double v = x[i];
    bool b = kernels::is_bad(v);
    flat.push(v, b);
    bad += b;
    if (i >= w) bad -= kernels::is_bad(x[i - w]);
    if (i + 1 < w) continue;
    if (i + 1 == w || i >= next_rebuild) {
      rebuild(i);
    } else {
      double yo = y(x[i - w]), yn = y(v);
      ts.add(-ss.value());
      ts.add(yo);
      ts.add((dn - 1.0) * yn);
      ss.add_diff(yn, yo);
    }
    if (bad) continue;
    out[i] = flat.run >= w ? 0.0 : (dn * ts.value() - st * ss.value()) / den;
  }
  return out;
}

// ---- recursive averages -----------------------------------------------------

Series EMA(In x, long n) {
  Series out(x.size());
  kernels::ewm(x, kernels::ema_alpha(n), out.data());
  return out;
}

Series SMA(In x, long n, double m) {
  Series out(x.size());
  kernels::ewm(x, kernels::sma_alpha(n, m), out.data());
  return out;
}

namespace {
template <class W>
Series dma_impl(In x, W weight) {
  Series out(x.size());
  double y = kNaN;
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = x[i];
    double a = weight(i);
    if (std::isnan(v) || std::isnan(a)) {
      out[i] = kNaN;
      continue;
    }
    a = std::clamp(a, 0.0, 1.0);
    y = std::isnan(y) ? v : a * v + (1.0 - a) * y;
    out[i] = y;
  }
  return out;
}
}  // namespace

Series DMA(In x, In a) {
  return dma_impl(x, [a](std::size_t i) { return at(a, i); });
}
Series DMA(In x, double a) {
  return dma_impl(x, [a](std::size_t) { return a; });
}

// ---- conditions and counts --------------------------------------------------

Series COUNT(In cond, long n) { return window<kernels::count>(cond, n); }

// Comparisons with NaN are false, so a missing value among the four never
// gives a cross.
Series CROSS(In a, In b) {
  const std::size_t len = a.size();
  Series out(len, 0.0);
  for (std::size_t i = 1; i < len; ++i) {
    out[i] = (a[i] > at(b, i) && a[i - 1] <= at(b, i - 1)) ? 1.0 : 0.0;
  }
  return out;
}

Series CROSS(In a, double b) {
  const std::size_t len = a.size();
  Series out(len, 0.0);
  for (std::size_t i = 1; i < len; ++i) out[i] = (a[i] > b && a[i - 1] <= b) ? 1.0 : 0.0;
  return out;
}

Series BARSLAST(In cond) {
  Series out(cond.size());
  std::size_t last = 0;
  bool seen = false;
  for (std::size_t i = 0; i < cond.size(); ++i) {
    if (cond[i] != 0.0) {
      last = i;
      seen = true;
    }
    out[i] = seen ? static_cast<double>(i - last) : kNaN;
  }
  return out;
}

Series BARSLASTCOUNT(In cond) {
  Series out(cond.size());
  double run = 0.0;
  for (std::size_t i = 0; i < cond.size(); ++i) {
    run = cond[i] != 0.0 ? run + 1.0 : 0.0;
    out[i] = run;
  }
  return out;
}

// Values are non-negative after clipping, so the latest qualifying start
// only moves forward: a two-pointer sweep over a compensated window sum.
Series SUMBARS(In x, double a, std::optional<long> max_n) {
  const std::size_t len = x.size();
  Series out(len, kNaN);
  auto clip = [](double v) { return v > 0.0 && !kernels::is_bad(v) ? v : 0.0; };
  kernels::CompSum acc;
  std::size_t j = 0;
  bool reached = false;
  for (std::size_t k = 0; k < len; ++k) {
    acc.add(clip(x[k]));
    if (!reached) {
      if (!(acc.value() >= a)) continue;
      reached = true;
    }
    while (j < k) {
      double head = clip(x[j]);
      if (!(acc.value() - head >= a)) break;
      acc.add(-head);
      ++j;
    }
    double bars = static_cast<double>(k - j + 1);
    if (max_n && bars > static_cast<double>(*max_n)) continue;
    out[k] = bars;
  }
  return out;
}

// ---- bar ranges ---------------------------------------------------------------

Series true_range(In high, In low, In close) {
  Series out(high.size());
  kernels::true_range(high, low, close, out.data());
  return out;
}

Series atr(In high, In low, In close, long n) {
  kernels::check_window("ATR", n, 1);
  Series tr = true_range(high, low, close);
  Series out(high.size());
  kernels::ma(tr, n, out.data());
  return out;
}

Series pct_rank(In x, long window) {
  kernels::check_window("pct_rank", window, 1);
  const std::size_t len = x.size();
  const std::size_t w = static_cast<std::size_t>(window);
  Series out(len, kNaN);
  if (w > len) return out;
  // Ranks of the distinct present values; a Fenwick tree over ranks counts
  // the window's values below each value, a plain array the equal ones.
  std::vector<double> sorted;
  sorted.reserve(len);
  for (double v : x)
    if (!std::isnan(v)) sorted.push_back(v);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const std::size_t m = sorted.size();
  if (m == 0) return out;
  std::vector<std::uint32_t> rank(len, 0);
  for (std::size_t i = 0; i < len; ++i) {
    if (!std::isnan(x[i])) {
      rank[i] = static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), x[i]) - sorted.begin());
    }
  }
  // Sized by the series (m <= len) rather than by m, which GCC cannot bound.
  std::vector<std::int32_t> tree(len + 1, 0), equal(len, 0);
  auto update = [&](std::size_t r, int d) {
    equal[r] += d;
    for (std::size_t p = r + 1; p <= m; p += p & (~p + 1)) tree[p] += d;
  };
  auto below = [&](std::size_t r) {
    std::int64_t s = 0;
    for (std::size_t p = r; p > 0; p -= p & (~p + 1)) s += tree[p];
    return s;
  };
  std::int64_t present = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (!std::isnan(x[i])) {
      update(rank[i], +1);
      ++present;
    }
    if (i >= w && !std::isnan(x[i - w])) {
      update(rank[i - w], -1);
      --present;
    }
    if (i + 1 < w || std::isnan(x[i])) continue;
    double lo = static_cast<double>(below(rank[i]));
    double eq = static_cast<double>(equal[rank[i]]);
    out[i] = (lo + 0.5 * eq) / static_cast<double>(present) * 100.0;
  }
  return out;
}

int trend_context(In close, std::size_t i, std::optional<In> ma10) {
  Series own;
  In avg;
  if (ma10) {
    avg = *ma10;
  } else {
    own = MA(close, 10);
    avg = own;
  }
  if (i < 6 || i > close.size()) return 0;
  double a1 = at(avg, i - 1), a6 = at(avg, i - 6), c1 = at(close, i - 1);
  if (std::isnan(a1) || std::isnan(a6)) return 0;
  if (c1 < a1 && a1 < a6) return -1;
  if (c1 > a1 && a1 > a6) return 1;
  return 0;
}

}  // namespace qx::primitives
