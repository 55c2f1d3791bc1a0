// Small synthetic universes for the strategy signal tests: random-walk daily
// bars with every column, on consecutive day numbers, and the filters that
// keep every entry (so results line up with the bars one to one); a
// worker's mark that it is inside a call, and a driver of a pool's clock.
#pragma once
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/testing/hang_guard.h"
#include "services/strategy_code/pool.h"
#include "services/strategy_code/signals.h"
#include "services/strategy_code/worker_process.h"

namespace qx::strategy::testing {

// The pools' workers are the backend the build made (ctest names it); without
// it they would be this test program, which refuses to serve as one.
inline void use_built_backend() {
  if (const char* exe = std::getenv("QUIBEX_BACKEND"))
    set_worker_executable(exe);
  else
    ADD_FAILURE() << "QUIBEX_BACKEND names no backend: run through ctest, or set it to build/bin/quibex-backend";
}

struct OwnedSymbol {
  std::string symbol;
  std::vector<std::int64_t> ords;
  std::vector<double> open, high, low, close, volume, amount, turnover, f, mv;
  std::int64_t list_base = 500;
  bool is_st = false;
  bool with_mv = false;

  SymbolInput input() const {
    SymbolInput in;
    in.symbol = symbol;
    in.ords = ords;
    in.open = open;
    in.high = high;
    in.low = low;
    in.close = close;
    in.volume = volume;
    in.amount = amount;
    in.turnover_pct = turnover;
    in.f = f;
    in.list_base = list_base;
    in.is_st = is_st;
    if (with_mv) in.total_mv = std::span<const double>(mv);
    return in;
  }
};

inline constexpr std::int64_t kFirstDay = 737000;

inline OwnedSymbol random_symbol(int k, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed * 7919u + static_cast<unsigned>(k));
  std::normal_distribution<double> step(0.0, 0.02);
  OwnedSymbol s;
  s.symbol = "SZ:" + std::to_string(100000 + k);
  double price = 10 + k % 17;
  for (std::size_t i = 0; i < n; ++i) {
    double o = price * (1 + step(rng) / 4);
    price *= 1 + step(rng);
    double c = price;
    s.ords.push_back(kFirstDay + static_cast<std::int64_t>(i));
    s.open.push_back(o);
    s.close.push_back(c);
    s.high.push_back(std::max(o, c) * (1 + std::abs(step(rng)) / 2));
    s.low.push_back(std::min(o, c) * (1 - std::abs(step(rng)) / 2));
    s.volume.push_back(1e6 * (1 + std::abs(step(rng)) * 20));
    s.amount.push_back(s.volume.back() * c);
    s.turnover.push_back(1 + step(rng));
    s.f.push_back(i < n / 2 ? 1.0 : 1.25);
    s.mv.push_back(1e9 + k);
  }
  return s;
}

struct Universe {
  std::vector<OwnedSymbol> symbols;
  std::vector<std::int64_t> days;
  PayloadSet payloads() const {
    std::vector<SymbolInput> in;
    for (const auto& s : symbols) in.push_back(s.input());
    return payloads_of(in);
  }
};

inline Universe random_universe(int count, std::size_t n, unsigned seed = 1) {
  Universe u;
  for (int k = 0; k < count; ++k) u.symbols.push_back(random_symbol(k, n, seed));
  for (std::size_t i = 0; i < n; ++i) u.days.push_back(kFirstDay + static_cast<std::int64_t>(i));
  return u;
}

inline EntryFilters keep_all() {
  EntryFilters f;
  f.exclude_st = false;
  f.min_list_days = 0;
  return f;
}

// A strategy line that names its worker kInCall (its main thread's name, read
// in /proc): a test sees the worker inside a call, not a time that may pass
// before the work reaches it.
inline const std::string kInCall = "qx-in-call";
inline const std::string kSayInCall = "    np.ctypeslib.ctypes.CDLL(None).prctl(15, b'" + kInCall + "', 0, 0, 0)\n";

inline bool in_call(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(comm, name) && name == kInCall;
}

// Drives a pool's clock from the computation's cancellation check, so that a
// row sees the pool keep one of its times to the millisecond on any machine.
// The clock stands still until `ready` has held at two checks (by the second
// the pool has read whatever made it true); it then moves `goes_on` past
// where it stood, and the computation must go on to the next check; there it
// moves on to `ends_by`, and the computation must end before the check is
// asked again, which otherwise throws. A check past the hang guard of real
// time throws too: a clock that stands still never ends a computation.
class ClockDriver {
 public:
  ClockDriver(std::shared_ptr<ManualClock> clock, std::chrono::milliseconds goes_on, std::chrono::milliseconds ends_by,
              std::function<bool()> ready = [] { return true; })
      : clock_(std::move(clock)), goes_on_(goes_on), ends_by_(ends_by), ready_(std::move(ready)) {}
  // The cancellation check to give the computation; the driver must outlive it.
  std::function<void()> check() {
    return [this] { step(); };
  }
  // 0 not moved, 1 moved to goes_on, 2 moved to ends_by.
  int moved() const { return moved_; }

 private:
  void step() {
    if (std::chrono::steady_clock::now() - start_ > qx::testing::kHangGuard)
      throw std::runtime_error("no end within the hang guard");
    if (moved_ == 0 && (seen_ > 0 || ready_()) && ++seen_ == 2) {
      clock_->advance(goes_on_);
      moved_ = 1;
    } else if (moved_ == 1) {
      clock_->advance(ends_by_ - goes_on_);
      moved_ = 2;
    } else if (moved_ == 2) {
      throw std::runtime_error("the computation went on past the time it was to end by");
    }
  }
  std::shared_ptr<ManualClock> clock_;
  std::chrono::milliseconds goes_on_, ends_by_;
  std::function<bool()> ready_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int seen_ = 0, moved_ = 0;
};

inline StrategySpec code_spec(std::string src) {
  StrategySpec s;
  s.mode = "code";
  s.code = std::move(src);
  return s;
}

}  // namespace qx::strategy::testing
