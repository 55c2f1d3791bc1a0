/*
 * Implements the test clock, whose wall and monotonic readings sit behind one mutex and move
 * together, and hands out the single shared system clock.
 */
#include "core/base/clock.h"

#include <thread>

namespace qx {

void SystemClock::sleep_for(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }

ManualClock::ManualClock(SysTime start) : now_(start), mono_(std::chrono::steady_clock::time_point{}) {}

SysTime ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  std::lock_guard lk(mu_);
  return mono_;
}

void ManualClock::set(SysTime t) {
  std::lock_guard lk(mu_);
  // Only a forward jump moves the monotonic reading: going from 10 s to 15 s adds 5 s, while going
  // back to 4 s adds nothing.
  if (t > now_) mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - now_);
  now_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds d) const {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace qx
