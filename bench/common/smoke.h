// The smallest size of a benchmark program: set QX_BENCH_SMOKE (to anything
// but "" or "0"), as the bench_smoke tests do, and the program runs its real
// paths once over a small fraction of its data, so that `make test` sees it
// still run; its figures then mean nothing. Safe from any thread.
#pragma once
#include <cstdlib>
#include <cstring>

namespace qx::bench {

inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("QX_BENCH_SMOKE");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return on;
}

// `full`, or `small` at the smallest size.
template <class T>
T sized(T full, T small) {
  return smoke() ? small : full;
}

}  // namespace qx::bench
