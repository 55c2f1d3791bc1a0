// Minimum spacing between the starts of two requests of one source group.
// The source router waits here before each implementation call, and the HTTP
// layer before each request, so that calls of one group are spaced whichever
// road they take.
//
// Thread-safe. One lock per group serialises the waiting: callers of one group
// pass one after another, each at least the interval after the one before, in
// the order they take the lock; groups never wait for each other.
#pragma once
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.h"

namespace qx::data {

// Seconds between the starts of two requests of a group; groups not listed
// (wscn, futu) are not paced.
inline constexpr std::array<std::pair<std::string_view, double>, 25> MIN_INTERVAL = {{
    {"em", 0.6},        {"em_dc", 0.6},     {"sina", 0.3},     {"ths", 0.5},       {"cls", 0.5},
    {"xueqiu", 0.5},    {"baidu", 0.5},     {"cninfo", 0.5},   {"csindex", 0.5},   {"sw", 0.5},
    {"exchanges", 0.5}, {"yahoo", 0.5},     {"feishu", 0.5},   {"cboe", 0.5},      {"sec", 0.15},
    {"openfigi", 2.5},  {"polymarket", 0.3}, {"cftc", 1.0},    {"apewisdom", 1.0}, {"kalshi", 0.5},
    {"crypto", 0.5},    {"github", 0.5},    {"misc_cn", 0.5},  {"legu", 0.5},      {"tencent", 0.3},
}};

// The test setting that scales every group's interval of the process-wide
// limiter by a factor in (0, 1], so that end-to-end runs against the fake
// upstream keep the pacing's order and code path without the sites' seconds.
// Honoured only with a loopback upstream (see test_setting in endpoints.h).
inline constexpr const char* PACING_TEST_SETTING = "QUIBEX_TEST_PACING";

// MIN_INTERVAL as a map, every interval multiplied by `factor`.
std::map<std::string, double, std::less<>> min_intervals(double factor = 1.0);
// The factor PACING_TEST_SETTING names when it is honoured and a number in
// (0, 1]; 1 otherwise (a malformed or out-of-range value is logged and ignored).
double test_pacing_factor();

class RateLimiter {
 public:
  // Intervals default to MIN_INTERVAL (unscaled); the clock gives monotonic time and sleeps.
  RateLimiter();
  explicit RateLimiter(std::map<std::string, double, std::less<>> intervals,
                       std::shared_ptr<const Clock> clock = system_clock());

  // Returns at once for a group without an interval (or 0). Otherwise holds the
  // group's lock, sleeps out the rest of the interval since the group's last
  // recorded start, records now as the group's last start and returns.
  void wait(std::string_view group);

  // The group's interval in seconds (0 when not paced).
  double interval(std::string_view group) const;
  // Changes one group's interval (tests scale long batches with it).
  void set_interval(std::string_view group, double seconds);

 private:
  struct GroupState {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> last;
  };
  GroupState& state(std::string_view group);

  mutable std::mutex guard_;  // intervals_ and groups_
  std::map<std::string, double, std::less<>> intervals_;
  std::map<std::string, std::unique_ptr<GroupState>, std::less<>> groups_;
  std::shared_ptr<const Clock> clock_;
};

// The one process-wide limiter; the router and every provider share it. Its
// intervals are MIN_INTERVAL scaled by test_pacing_factor(), read at first use.
RateLimiter& limiter();

}  // namespace qx::data
