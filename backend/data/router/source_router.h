// SourceRouter: the only way business code fetches outside market data. A
// caller names a capability and its parameters; the router answers from its
// cache when it can, otherwise tries the capability's implementations in
// priority order, skipping those whose circuit breaker is open or whose
// cooldown group is cooling down, retries a network failure once, runs each
// outside call on the shared pool of fetch threads with the implementation's
// time-out (the deadline reaches the HTTP layer, so a timed-out call ends and
// frees its thread), paces each source group, normalises and checks the
// answer, caches it, and when every implementation fails gives the last good
// answer marked stale or fails with SOURCE_UNAVAILABLE. It keeps breakers,
// cooldowns and per-capability statistics, publishes breaker changes on the
// event bus (topic "system", kind "source_state") and feeds a statistics sink.
//
// One router serves the whole backend (Runtime::router): route handlers, jobs
// and the quote poller share it.
//
// Empty answers. An implementation that answers no rows fails with
// EmptyResult unless it allows empty answers. Such a failure counts against
// its breaker and statistics only when the request asks for a whole list: a
// request that names particular items (a non-null `symbol`, or a non-empty
// `symbols`, `codes`, `ids`, `cusips`, `ticker` or `cik`) moves on to the next
// implementation without counting anything, because a security without data
// is no fault of the source, and several capabilities share one breaker
// (sina.hq_batch serves the whole-market batch, every live A-share quote and
// the option quotes). Failures an implementation marks as not counted
// (ProviderError with counted() false: not built, empty symbol universe,
// parameters it does not serve) never count either.
//
// Thread-safety: every member may be called from any thread. One lock guards
// breakers, cooldowns and statistics; another the cache and the per-key lock
// map; one lock per cache key serialises identical fetches, so a burst of
// identical requests makes one outside call. Events and the statistics sink
// are called outside every lock; the bus's listeners must not call back into
// the router synchronously.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "data/router/capability.h"
#include "data/router/fetch_pool.h"

namespace qx {

class EventBus;
namespace data {
class RateLimiter;
}

// ---------------------------------------------------------------------------
// Constants

inline constexpr int FAIL_THRESHOLD = 3;                // consecutive counted failures that open a breaker
inline constexpr double OPEN_SECONDS = 600;             // open breaker refuses calls this long, then half open
inline constexpr double SOURCE_FAIL_WINDOW = 120;       // window of counted network failures of a group
inline constexpr int SOURCE_FAIL_THRESHOLD = 1;         // network failures in the window that start a cooldown
inline constexpr double SOURCE_COOLDOWN = 300;          // base cooldown after network failures
inline constexpr double SOURCE_COOLDOWN_MAX = 3600;
inline constexpr double REFUSED_COOLDOWN = 1800;        // base cooldown after the peer refused the connection
inline constexpr double REFUSED_COOLDOWN_MAX = 21600;
inline constexpr std::array<std::string_view, 5> REFUSED_MARKERS = {
    "Remote end closed connection", "RemoteDisconnected", "Connection reset by peer", "ConnectionResetError",
    "Empty reply from server"};
inline constexpr std::size_t FETCH_THREADS = 8;
inline constexpr std::size_t KEPT_DURATIONS = 20;  // successful call durations kept per breaker
inline constexpr std::size_t KEPT_FAILURES = 10;   // network failure times kept per cooldown group
// The cache keeps an expired entry for stale answers and peek, but not for
// ever: entries expired longer than this are dropped, and past CACHE_MAX_ENTRIES
// the entries that expired first go.
inline constexpr double CACHE_KEEP_EXPIRED_S = 86400;
inline constexpr std::size_t CACHE_MAX_ENTRIES = 20000;

// ---------------------------------------------------------------------------
// Records

enum class BreakerState { closed, open, half_open };
std::string_view breaker_state_text(BreakerState s);

struct Breaker {
  std::string impl_id;
  BreakerState state = BreakerState::closed;
  int consecutive_failures = 0;
  std::optional<std::chrono::steady_clock::time_point> opened_at;  // router clock
  std::optional<SysTime> last_success_at;
  std::optional<std::string> last_error;
  std::optional<SysTime> last_error_at;
  std::deque<double> durations;  // ms of the last successful calls
  std::int64_t calls = 0;        // successes plus counted failures
};

// Statistics of one (capability, implementation).
struct CapStats {
  std::optional<SysTime> last_success_at;
  std::optional<std::int64_t> last_rows;
  std::optional<double> last_ms;
  std::optional<std::string> last_error;
  std::optional<SysTime> last_error_at;
  std::int64_t calls = 0;
  std::int64_t failures = 0;
};

// One health row (GET /api/v1/system/sources).
struct SourceHealth {
  std::string impl_id;
  std::string source;
  std::vector<std::string> capabilities;
  bool verified = false;
  std::string state = "closed";  // "closed", "open" or "half_open"
  std::int64_t consecutive_failures = 0;
  std::optional<ZonedTime> last_success_at;
  std::optional<std::string> last_error;
  std::optional<ZonedTime> last_error_at;
  std::optional<double> avg_ms;
  std::int64_t calls = 0;
};
QX_RECORD(SourceHealth, impl_id, source, capabilities, verified, state, consecutive_failures, last_success_at,
          last_error, last_error_at, avg_ms, calls)

// Called with (capability id, implementation id, a copy of the statistics).
using StatsSinkFn = std::function<void(const std::string&, const std::string&, const CapStats&)>;

struct FetchOptions {
  // Cache lifetime in seconds for storing this answer; nullopt: the
  // capability's default (60 s without one); 0: not stored. Never bypasses a
  // fresh entry another call stored.
  std::optional<double> ttl_s;
  // When every implementation fails, answer the cached copy marked stale.
  bool allow_stale = true;
};

struct RouterOptions {
  std::shared_ptr<EventBus> bus;                 // may be null: no events
  std::shared_ptr<const Registry> registry;      // null: the process registry
  std::shared_ptr<data::RateLimiter> limiter;    // null: the process limiter
  std::shared_ptr<const Clock> clock;            // null: the system clock
  std::size_t fetch_threads = FETCH_THREADS;
};

// ---------------------------------------------------------------------------

class SourceRouter {
 public:
  explicit SourceRouter(RouterOptions options = {});
  ~SourceRouter();  // shutdown()
  SourceRouter(const SourceRouter&) = delete;
  SourceRouter& operator=(const SourceRouter&) = delete;

  // The capability's table: from the cache while fresh, else from the first
  // implementation that serves. params is a JSON object (null: none).
  // Throws QxError SOURCE_UNAVAILABLE (503, "<label>暂时无法获取", detail
  // capability and attempts) when every implementation failed and no stale
  // copy may be given; std::invalid_argument ("unknown capability <id>") for a
  // capability the registry does not know (a programming error).
  FetchResult fetch(std::string_view capability);
  FetchResult fetch(std::string_view capability, const Json& params, const FetchOptions& options = {});

  // The cached result for exactly these parameters, fresh or expired; never fetches.
  std::optional<FetchResult> peek(std::string_view capability, const Json& params) const;
  // nullopt empties the cache; an id removes every parameter variant of exactly that capability.
  void invalidate(std::optional<std::string_view> capability = std::nullopt);

  // The breaker of an implementation id (a closed one when never used).
  Breaker breaker(std::string_view impl_id) const;
  // Closes the breaker, publishes its state and returns it; cooldowns are untouched.
  Breaker reset(std::string_view impl_id);
  // Resets the breaker of every registered implementation whose source group
  // is in the set, then clears the cooldown bookkeeping of those groups and of
  // those implementations' cooldown groups.
  void reset_sources(const std::set<std::string>& sources);

  // True while the cooldown group is blocked (an expired block is removed here).
  bool source_blocked(std::string_view group);
  // Blocked groups and their remaining seconds (one decimal).
  std::map<std::string, double> blocked_sources() const;
  // The part of blocked_sources blocked for a refusal.
  std::map<std::string, double> refused_pools() const;
  // Continues a refusal cooldown across a restart: blocks the group for what
  // remains of REFUSED_COOLDOWN after `age_s` seconds, if anything remains.
  void restore_refused(std::string_view group, double age_s);

  // Breakers in state open (half-open ones are not counted).
  int open_count() const;
  // A copy of the statistics keyed by (capability, implementation id).
  std::map<std::pair<std::string, std::string>, CapStats> cap_stats() const;
  // One row per distinct implementation id, in registry order of first appearance.
  std::vector<SourceHealth> health() const;
  // The row of one implementation id, or nullopt for an unknown id.
  std::optional<SourceHealth> health_one(std::string_view impl_id) const;

  // The cache key: the capability id followed by the parameters as JSON with
  // sorted keys and ", " / ": " separators, non-ASCII kept.
  static std::string cache_key(std::string_view capability, const Json& params);

  void set_stats_sink(StatsSinkFn sink);
  // Stops the fetch pool without waiting: queued calls are cancelled, running
  // ones finish in the background and are dropped.
  void shutdown();

  const Registry& registry() const { return *registry_; }
  const Clock& clock() const { return *clock_; }
  // Fetch threads running an outside call now.
  std::size_t busy_fetch_threads() const { return pool_.busy(); }
  std::size_t cache_size() const;

 private:
  using Mono = std::chrono::steady_clock::time_point;
  struct CacheEntry {
    Mono expires;
    std::shared_ptr<const FetchResult> result;
  };
  struct Group {
    std::deque<Mono> failures;
    std::optional<Mono> blocked_until;
    int strikes = 0;
  };
  struct Failure;
  struct Event {
    std::string impl_id;
    std::string state;
    std::optional<std::string> last_error;
  };

  std::shared_ptr<const FetchResult> fresh_entry(const std::string& key) const;
  std::shared_ptr<std::mutex> key_lock(const std::string& key);
  void store(const std::string& key, const FetchResult& result, double ttl_s);
  void sweep_locked(Mono now);

  // Runs one implementation (at most two tries); the table or the failure.
  std::optional<Table> run_impl(const Impl& impl, const CapabilityInfo* info, std::string_view capability,
                                const Json& params, Failure& failure);
  std::optional<RawAnswer> call_once(const Impl& impl, const Json& params, Failure& failure);

  Breaker& breaker_locked(std::string_view impl_id);
  bool blocked_locked(const std::string& group, Mono now);
  void count_success(std::string_view capability, const Impl& impl, std::int64_t rows, double ms);
  void count_failure(std::string_view capability, const Impl& impl, const Failure& failure, double ms);
  void network_failure_locked(const std::string& group, bool refused, Mono now);
  void publish(const std::vector<Event>& events) const;
  void feed_sink(std::string_view capability, std::string_view impl_id, const CapStats& stats) const;
  SourceHealth health_row(const Registry::ImplEntry& entry) const;

  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<data::RateLimiter> limiter_;
  std::shared_ptr<const Clock> clock_;

  mutable std::mutex cache_mu_;  // cache_, key_locks_, last_sweep_
  std::unordered_map<std::string, CacheEntry> cache_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> key_locks_;
  Mono last_sweep_;

  mutable std::mutex state_mu_;  // everything below
  std::unordered_map<std::string, Breaker> breakers_;
  std::map<std::pair<std::string, std::string>, CapStats> stats_;
  std::unordered_map<std::string, Group> groups_;
  std::set<std::string, std::less<>> refused_;
  StatsSinkFn sink_;

  FetchPool pool_;
};

// Whether a failure is a refusal: a connection the peer closed without an
// answer or reset, or an error text holding one of REFUSED_MARKERS.
bool is_refused(const std::exception& error);
bool is_refused_text(std::string_view error_text);
bool is_refused(const std::optional<std::string>& error_text);

// The kind name of a failure for error texts: FetchError and ProviderError
// kinds, a QxError's code, else the exception's class name.
std::string exception_kind(const std::exception& error);

// The first n characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);
// Seconds for messages: whole numbers without a fraction ("60"), others in
// their shortest form ("0.5").
std::string seconds_text(double seconds);

// Whether the parameters name particular items (see "Empty answers" above).
bool names_items(const Json& params);

}  // namespace qx
