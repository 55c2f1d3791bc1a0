// The replaceable clock: production code asks it for the time and sleeps
// through it, so tests can run time-dependent logic without waiting.
// SystemClock and ManualClock are safe to use from any thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/base/time.h"

namespace qx {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;                  // wall-clock UTC
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
};

class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override;
};

// A clock that moves only when told to. sleep_for advances it instead of waiting.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime{});
  SysTime now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  void sleep_for(std::chrono::nanoseconds d) const override { advance(d); }
  void set(SysTime t);
  void advance(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable SysTime now_;
  mutable std::chrono::steady_clock::time_point mono_;
};

std::shared_ptr<Clock> system_clock();

}  // namespace qx
