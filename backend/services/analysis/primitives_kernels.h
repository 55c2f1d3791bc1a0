// The rolling-window kernels behind the primitives, writing into a caller's
// buffer so that the indicator library can chain them without a temporary
// series per step. Internal to the analysis library: other code calls the
// functions of primitives.h.
//
// Every kernel writes exactly x.size() values to out (out may not alias x
// unless a kernel says so) and validates its window like the public function.
#pragma once
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>

namespace qx::primitives::kernels {

using In = std::span<const double>;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A missing value of the sum-based windows: NaN and infinities, which would
// poison a running sum long after they left the window.
inline bool is_bad(double v) { return !(std::fabs(v) <= std::numeric_limits<double>::max()); }

// Compensated (Neumaier) accumulator: every addition's rounding error is
// captured exactly and folded back in value(), so a running window sum is
// the correctly rounded sum of its current values in practice, independent
// of how many bars passed through it before.
struct CompSum {
  double s = 0.0;
  double c = 0.0;
  void add(double v) {
    double t = s + v;
    double bp = t - s;
    c += (s - (t - bp)) + (v - bp);
    s = t;
  }
  // add(v - o) with the subtraction itself exact (two-sum), keeping one
  // addition on the dependency chain per step.
  void add_diff(double v, double o) {
    double d = v - o;
    double bv = d - v;
    double dl = (v - (d - bv)) + (-o - bv);
    add(d);
    c += dl;
  }
  double value() const { return s + c; }
  void reset() { s = c = 0.0; }
};

// Two doubles in one SSE2 register (GCC vector extension); arithmetic is
// IEEE per lane, so a lane computes exactly what scalar code would.
typedef double V2 __attribute__((vector_size(16)));
typedef long long V2Mask __attribute__((vector_size(16)));
inline V2 vabs(V2 a) {
  constexpr long long kNoSign = 0x7fffffffffffffffLL;
  return (V2)((V2Mask)a & V2Mask{kNoSign, kNoSign});
}

// Uninitialised scratch space for intermediate series (a vector would zero
// it first, which costs as much as a cheap kernel). Blocks up to
// kPooledDoubles are kept in a small per-thread pool and reused: freeing
// them would let the allocator hand the pages back to the system and fault
// them in again on the next call, which costs more than the computation at
// chart sizes. Larger blocks (long backtest series) go straight to the heap.
class Buffer {
 public:
  static constexpr std::size_t kPooledDoubles = 1 << 13;  // 64 KiB, 8,192 bars
  explicit Buffer(std::size_t n);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : p_(std::move(o.p_)), n_(o.n_) {}
  Buffer& operator=(Buffer&&) = delete;

  double* data() { return p_.get(); }
  const double* data() const { return p_.get(); }
  std::span<const double> span() const { return {p_.get(), n_}; }
  double& operator[](std::size_t i) { return p_[i]; }

 private:
  std::unique_ptr<double[]> p_;
  std::size_t n_;
};

// Element-wise max / min ignoring a missing side.
inline double nmax(double a, double b) { return std::isnan(a) ? b : (b > a ? b : a); }
inline double nmin(double a, double b) { return std::isnan(a) ? b : (b < a ? b : a); }

void ma(In x, long n, double* out);
void sum(In x, long n, double* out);
void hhv(In x, long n, double* out);
void llv(In x, long n, double* out);
// ddof 1: sample, 0: population.
void stdev(In x, long n, int ddof, double* out);
// out may not alias x; uses out as scratch for the window means.
void avedev(In x, long n, double* out);
// The same given the window means of x (MA(x, n)); out may alias mean.
void avedev_from_mean(In x, long n, const double* mean, double* out);
// Exponential smoothing with weight alpha in (0, 1] (not checked here);
// out may alias x.
void ewm(In x, double alpha, double* out);
// Two independent smoothings of ewm in one pass: the recursions are bound
// by their latency, so two chains side by side take the time of one.
// Results are identical to two ewm calls.
void ewm2(In x0, double a0, double* out0, In x1, double a1, double* out1);
void count(In cond, long n, double* out);
void true_range(In high, In low, In close, double* out);

// Window validation shared with the public functions; raises BAD_REQUEST.
void check_window(const char* fn, long n, long min_n);
// Smoothing weight of EMA(n) / SMA(n, m); raises BAD_REQUEST outside (0, 1].
double ema_alpha(long n);
double sma_alpha(long n, double m);

}  // namespace qx::primitives::kernels
