// Test helper: polls a condition until it holds or the time is up. The limit
// is the hang guard by default; tests never assert on how quickly the
// condition came true.
#pragma once
#include <chrono>
#include <thread>

#include "core/testing/hang_guard.h"

namespace qx::testing {

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = kHangGuard) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace qx::testing
