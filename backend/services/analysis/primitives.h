// Array functions from which every indicator, screen feature, backtest helper
// and analyzer is built. Names, argument orders and meanings follow the
// Chinese charting formula language (REF with a shift, SMA with a weight, SUM
// with 0 as a running total, ...), because screens, backtests, alerts and
// charts must agree to the last bar.
//
// A series is an array of doubles, oldest first; a missing value is NaN.
// The sum-based windows (MA, SUM, STD, STDP, AVEDEV, WMA, SLOPE, SUMBARS)
// also treat infinities as missing, since one would poison a running sum.
// Every function returns a new series as long as its (first) series input
// and never changes its inputs. Conditions are series whose non-zero values
// are true; the functions that produce conditions (CROSS) answer 1 and 0.
//
// Rolling windows run in O(length) whatever the window. MA and SUM (and the
// means inside AVEDEV) keep compensated running sums, so that a window's sum
// is in practice the correctly rounded sum of its values whatever passed
// through the window before: two computations of the same window over
// different histories agree to the last bit (crossings and tight bands
// would otherwise flip between a screen and a chart). STD works on values
// shifted by a recent mean, with sums rebuilt from the window periodically
// and whenever they would lose precision. HHV/LLV use van Herk / Gil-Werman
// blocks. Flat windows are exact: a mean within 4 ulps of the window's
// newest value is that value, and a variance below 1e-28 of its square is 0.
//
// Stateless and safe to call from any thread; each thread keeps a small pool
// of scratch blocks (at most 512 KiB) for intermediate series.
//
// Errors: a window below its allowed minimum (n < 1 unless the function gives
// 0 a meaning) and an SMA weight outside (0, 1] raise QxError BAD_REQUEST,
// since user strategies reach these functions with their own numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

namespace qx::primitives {

using Series = std::vector<double>;
using In = std::span<const double>;

// Any range of numbers (or booleans, which become 1 and 0) as a float series.
template <std::ranges::input_range R>
Series arr(const R& values) {
  Series out;
  if constexpr (std::ranges::sized_range<R>) out.reserve(std::ranges::size(values));
  for (const auto& v : values) out.push_back(static_cast<double>(v));
  return out;
}

// ---- arithmetic -----------------------------------------------------------

// a / b; missing where b is 0 or missing, or a is missing. A number applies
// to every bar; series must have equal lengths (the first series' length).
Series safe_div(In a, In b);
Series safe_div(In a, double b);
Series safe_div(double a, In b);
// |a|; missing stays missing.
Series ABS(In a);
// Element-wise max/min; when one side is missing the other side is the
// result; missing only when both are.
Series MAX(In a, In b);
Series MAX(In a, double b);
Series MAX(double a, In b);
Series MIN(In a, In b);
Series MIN(In a, double b);
Series MIN(double a, In b);
// a where cond is true (non-zero or missing), else b.
Series IF(In cond, In a, In b);
Series IF(In cond, double a, In b);
Series IF(In cond, In a, double b);
Series IF(In cond, double a, double b);

// ---- shifting and windows -------------------------------------------------

// x shifted n bars into the past: the first n results missing; n <= 0 copies
// x; n >= length gives all missing.
Series REF(In x, long n);
// Simple moving average; missing for the first n-1 bars and wherever the
// window holds a missing value.
Series MA(In x, long n);
// Rolling sum with MA's missing rule; n = 0: running total from the first bar
// with missing values counted as 0 (never missing).
Series SUM(In x, long n);
// Highest / lowest non-missing value of the last n bars, with shorter windows
// at the start (no warm-up); missing only when the whole window is missing
// (-inf for HHV, +inf for LLV count as missing too). n = 0: running max/min
// since the first bar, missing where x itself is.
Series HHV(In x, long n);
Series LLV(In x, long n);
// Rolling sample (n-1) / population (n) standard deviation with MA's missing
// rule; STD(x, 1) is all missing, STDP(x, 1) is 0 wherever x has a value.
Series STD(In x, long n);
Series STDP(In x, long n);
// Rolling mean absolute deviation from the window mean; MA's missing rule.
Series AVEDEV(In x, long n);
// Linearly weighted average, weights 1..n oldest to newest; MA's missing rule.
Series WMA(In x, long n);
// Least-squares slope per bar over the last n values; MA's missing rule, all
// missing when n < 2.
Series SLOPE(In x, long n);

// ---- recursive averages -----------------------------------------------------

// Exponential smoothing with weight 2/(n+1), seeded by the first non-missing
// value; a missing input repeats the previous result and does not advance
// the recursion.
Series EMA(In x, long n);
// The same smoothing with weight m/n; raises BAD_REQUEST unless 0 < m/n <= 1.
Series SMA(In x, long n, double m);
// Dynamic moving average with per-bar weight a clipped to [0, 1]; a bar whose
// x or weight is missing gives missing and leaves the running value as it is.
Series DMA(In x, In a);
Series DMA(In x, double a);

// ---- conditions and counts ------------------------------------------------

// How many of the last n bars have a true condition; missing for the first
// n-1 bars and for windows holding a missing condition value.
Series COUNT(In cond, long n);
// 1 on bar i when a[i] > b[i] and a[i-1] <= b[i-1] with all four present,
// else 0 (always 0 on the first bar). Equal lengths expected; a shorter b is
// treated as missing beyond its end.
Series CROSS(In a, In b);
Series CROSS(In a, double b);
// Bars since cond last held (0 where it holds); missing before it first held.
// A missing condition value counts as true.
Series BARSLAST(In cond);
// Length of the run of true conditions ending at each bar; 0 where false.
// Never missing (a missing condition value counts as true, as in IF).
Series BARSLASTCOUNT(In cond);
// Fewest bars, counting back from each bar, whose values (missing and
// non-positive ones as 0) add up to at least a; missing when all bars so far
// fall short, and when above max_n if given. Callers pass a > 0.
Series SUMBARS(In x, double a, std::optional<long> max_n = std::nullopt);

// ---- bar ranges -------------------------------------------------------------

// Per bar: the largest of high-low, |prev close - high|, |prev close - low|,
// ignoring missing terms; the first bar is high-low.
Series true_range(In high, In low, In close);
// MA of the true range over n bars (simple average, not Wilder's smoothing).
Series atr(In high, In low, In close, long n = 14);
// Percentile rank (0..100, ties counted half) of each value within its
// trailing window of non-missing values; missing for the first window-1
// bars and where x is missing; all missing when window > length.
// O(length x log length).
Series pct_rank(In x, long window);
// Short trend before bar i from the 10-bar MA of close (or the given ma10):
// -1 falling, +1 rising, 0 otherwise (also when the averages are missing).
int trend_context(In close, std::size_t i, std::optional<In> ma10 = std::nullopt);

}  // namespace qx::primitives
