#include "data/rate_limit.h"

#include <cstdlib>

#include "core/base/log.h"
#include "data/endpoints.h"

namespace qx::data {

namespace {
const log::Logger rate_limit_log("quibex.data.rate_limit");
}  // namespace

std::map<std::string, double, std::less<>> min_intervals(double factor) {
  std::map<std::string, double, std::less<>> out;
  for (const auto& [group, seconds] : MIN_INTERVAL) out.emplace(std::string(group), seconds * factor);
  return out;
}

double test_pacing_factor() {
  auto text = test_setting(PACING_TEST_SETTING);
  if (!text) return 1.0;
  char* end = nullptr;
  const double f = std::strtod(text->c_str(), &end);
  if (end == text->c_str() || *end != '\0' || !(f > 0.0 && f <= 1.0)) {
    rate_limit_log.warning("{} ignored: '{}' is no factor in (0, 1]", PACING_TEST_SETTING, *text);
    return 1.0;
  }
  rate_limit_log.warning("test pacing: every source group's request interval is scaled by {}", f);
  return f;
}

RateLimiter::RateLimiter() : RateLimiter(min_intervals()) {}

RateLimiter::RateLimiter(std::map<std::string, double, std::less<>> intervals, std::shared_ptr<const Clock> clock)
    : intervals_(std::move(intervals)), clock_(clock ? std::move(clock) : system_clock()) {}

double RateLimiter::interval(std::string_view group) const {
  std::lock_guard lk(guard_);
  auto it = intervals_.find(group);
  return it == intervals_.end() ? 0.0 : it->second;
}

void RateLimiter::set_interval(std::string_view group, double seconds) {
  std::lock_guard lk(guard_);
  intervals_.insert_or_assign(std::string(group), seconds);
}

RateLimiter::GroupState& RateLimiter::state(std::string_view group) {
  std::lock_guard lk(guard_);
  auto it = groups_.find(group);
  if (it == groups_.end()) it = groups_.emplace(std::string(group), std::make_unique<GroupState>()).first;
  return *it->second;
}

void RateLimiter::wait(std::string_view group) {
  const double seconds = interval(group);
  if (seconds <= 0) return;
  const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  GroupState& st = state(group);
  // Sleeping while holding the lock is the point: the next caller of the group
  // measures its interval from this caller's start, not from its own arrival.
  std::lock_guard lk(st.mu);
  if (st.last) {
    auto elapsed = clock_->monotonic() - *st.last;
    if (elapsed < gap) clock_->sleep_for(gap - elapsed);
  }
  st.last = clock_->monotonic();
}

RateLimiter& limiter() {
  // Never destroyed, for the same reason as the clients: a caller may be
  // waiting here while the process exits.
  static RateLimiter* instance = new RateLimiter(min_intervals(test_pacing_factor()));
  return *instance;
}

}  // namespace qx::data
