#include "data/rate_limit.h"

namespace qx::data {

namespace {
std::map<std::string, double, std::less<>> default_intervals() {
  std::map<std::string, double, std::less<>> out;
  for (const auto& [group, seconds] : MIN_INTERVAL) out.emplace(std::string(group), seconds);
  return out;
}
}  // namespace

RateLimiter::RateLimiter() : RateLimiter(default_intervals()) {}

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
  static RateLimiter* instance = new RateLimiter;
  return *instance;
}

}  // namespace qx::data
