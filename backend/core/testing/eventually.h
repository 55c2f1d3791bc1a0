// Test helper: polls a condition until it holds or the time is up. The limit
// is generous on purpose, so that a loaded 2-core machine still passes; tests
// never assert on how quickly the condition came true.
#pragma once
#include <chrono>
#include <thread>

namespace qx::testing {

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace qx::testing
