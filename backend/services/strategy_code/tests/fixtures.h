// Small synthetic universes for the strategy signal tests: random-walk daily
// bars with every column, on consecutive day numbers, and the filters that
// keep every entry (so results line up with the bars one to one).
#pragma once
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

inline StrategySpec code_spec(std::string src) {
  StrategySpec s;
  s.mode = "code";
  s.code = std::move(src);
  return s;
}

}  // namespace qx::strategy::testing
