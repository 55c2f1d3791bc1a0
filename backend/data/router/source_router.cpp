#include "data/router/source_router.h"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/app/event_bus.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/numbers.h"
#include "core/base/tz.h"
#include "data/http.h"
#include "data/normalize.h"
#include "data/rate_limit.h"

namespace qx {

namespace {

const log::Logger lg("quibex.router");

using Mono = std::chrono::steady_clock::time_point;
using std::chrono::duration;
using std::chrono::duration_cast;

double seconds_between(Mono from, Mono to) { return duration<double>(to - from).count(); }
std::chrono::steady_clock::duration secs(double s) {
  return duration_cast<std::chrono::steady_clock::duration>(duration<double>(s));
}

}  // namespace

std::string cut_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string seconds_text(double s) {
  if (s == std::floor(s) && std::abs(s) < 1e15) return fmt::format("{}", static_cast<long long>(s));
  return fmt::format("{}", s);
}

namespace {

std::string type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string error_text(std::string_view kind, std::string_view message) {
  return std::string(kind) + ": " + cut_chars(message, 200);
}

void dump_sorted(const Json& v, std::string& out) {
  if (v.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    out += '{';
    bool first = true;
    for (const auto* k : keys) {
      if (!first) out += ", ";
      first = false;
      out += Json(*k).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ": ";
      dump_sorted(v.at(*k), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      dump_sorted(item, out);
    }
    out += ']';
  } else if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    double d = v.get<double>();
    out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  } else {
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// The latest value of a `ts` column as a UTC instant: instants as they are,
// texts as ISO times (no zone: UTC), numbers as epoch seconds or, when too
// large for seconds, epoch milliseconds.
std::optional<SysTime> latest_ts(const Column& c) {
  std::optional<SysTime> best;
  auto take = [&](SysTime t) {
    if (!best || t > *best) best = t;
  };
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c.is_null(i)) continue;
    switch (c.type) {
      case ColType::Instant: take(from_micros(c.i64[i])); break;
      case ColType::Text:
        if (auto t = parse_iso_time(c.str[i])) take(*t);
        break;
      case ColType::F64:
      case ColType::I64: {
        double v = c.number(i);
        if (!std::isfinite(v)) break;
        double us = std::abs(v) >= 1e11 ? v * 1e3 : v * 1e6;
        take(from_micros(static_cast<std::int64_t>(us)));
        break;
      }
      default: break;
    }
  }
  return best;
}

std::optional<std::int32_t> latest_date(const Column& c) {
  std::optional<std::int32_t> best;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c.is_null(i)) continue;
    std::optional<std::int32_t> d;
    if (c.type == ColType::Date) d = static_cast<std::int32_t>(c.i64[i]);
    else if (c.type == ColType::Instant) d = static_cast<std::int32_t>(std::floor(c.i64[i] / 86'400'000'000.0));
    else if (c.type == ColType::Text) d = data::as_date(c.str[i]);
    if (d && (!best || *d > *best)) best = d;
  }
  return best;
}

ZonedTime as_of_of(const Table& t, Delay delay, SysTime now) {
  if (t.as_of_us) return ZonedTime::utc(from_micros(*t.as_of_us));
  if (t.rows() > 0) {
    if (const auto* ts = t.find("ts")) {
      if (auto v = latest_ts(*ts)) return ZonedTime::utc(*v);
    }
    if (delay == Delay::eod) {
      if (const auto* date = t.find("date")) {
        if (auto d = latest_date(*date)) {
          SysTime at = tz::at_local(*d, std::chrono::hours(15), tz::Zone::Shanghai);
          return ZonedTime{at, 8 * 3600};
        }
      }
    }
  }
  return ZonedTime::utc(now);
}

double round1(double v) { return round_half_even(v, 1); }

// Parameter names that single out particular items of a source.
constexpr std::array<std::string_view, 6> kItemLists = {"symbols", "codes", "ids", "cusips", "ticker", "cik"};

}  // namespace

// ---------------------------------------------------------------------------

struct SourceRouter::Failure {
  std::string text;
  bool network = false;
  bool refused = false;
  bool counted = true;
  bool empty_result = false;
  bool schema_mismatch = false;
};

std::string_view breaker_state_text(BreakerState s) {
  switch (s) {
    case BreakerState::closed: return "closed";
    case BreakerState::open: return "open";
    case BreakerState::half_open: return "half_open";
  }
  return "closed";
}

bool is_refused_text(std::string_view error_text) {
  for (auto m : REFUSED_MARKERS) {
    if (error_text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

bool is_refused(const std::optional<std::string>& error_text) { return error_text && is_refused_text(*error_text); }

bool is_refused(const std::exception& error) {
  if (const auto* ne = dynamic_cast<const data::NetworkError*>(&error)) {
    if (ne->refused()) return true;
    return is_refused_text(ne->text());
  }
  if (const auto* fe = dynamic_cast<const data::FetchError*>(&error)) return is_refused_text(fe->text());
  return is_refused_text(type_name(error) + ": " + error.what());
}

std::string exception_kind(const std::exception& error) {
  if (const auto* fe = dynamic_cast<const data::FetchError*>(&error)) return fe->kind();
  if (const auto* pe = dynamic_cast<const ProviderError*>(&error)) return pe->kind();
  if (const auto* qe = dynamic_cast<const QxError*>(&error)) return qe->code();
  return type_name(error);
}

bool names_items(const Json& params) {
  if (!params.is_object()) return false;
  if (auto it = params.find("symbol"); it != params.end() && !it->is_null()) return true;
  for (auto name : kItemLists) {
    auto it = params.find(std::string(name));
    if (it == params.end() || it->is_null()) continue;
    if (it->is_array() ? !it->empty() : !(it->is_string() && it->get_ref<const std::string&>().empty())) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

SourceRouter::SourceRouter(RouterOptions options)
    : bus_(std::move(options.bus)),
      registry_(std::move(options.registry)),
      limiter_(std::move(options.limiter)),
      clock_(std::move(options.clock)),
      pool_(options.fetch_threads == 0 ? FETCH_THREADS : options.fetch_threads, "fetch") {
  if (!registry_) registry_ = std::shared_ptr<const Registry>(&process_registry(), [](const Registry*) {});
  if (!limiter_) limiter_ = std::shared_ptr<data::RateLimiter>(&data::limiter(), [](data::RateLimiter*) {});
  if (!clock_) clock_ = system_clock();
  last_sweep_ = clock_->monotonic();
}

SourceRouter::~SourceRouter() { shutdown(); }

void SourceRouter::shutdown() { pool_.shutdown(); }

void SourceRouter::set_stats_sink(StatsSinkFn sink) {
  std::lock_guard lock(state_mu_);
  sink_ = std::move(sink);
}

std::string SourceRouter::cache_key(std::string_view capability, const Json& params) {
  std::string key(capability);
  if (params.is_null()) {
    key += "{}";
  } else {
    dump_sorted(params, key);
  }
  return key;
}

// ---- cache ----------------------------------------------------------------

std::shared_ptr<const FetchResult> SourceRouter::fresh_entry(const std::string& key) const {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.expires <= clock_->monotonic()) return nullptr;
  return it->second.result;
}

std::shared_ptr<std::mutex> SourceRouter::key_lock(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  auto& slot = key_locks_[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void SourceRouter::store(const std::string& key, const FetchResult& result, double ttl_s) {
  auto entry = std::make_shared<const FetchResult>(result);
  std::lock_guard lock(cache_mu_);
  Mono now = clock_->monotonic();
  cache_[key] = CacheEntry{now + secs(ttl_s), std::move(entry)};
  if (now - last_sweep_ >= std::chrono::seconds(60) || cache_.size() > CACHE_MAX_ENTRIES) sweep_locked(now);
}

void SourceRouter::sweep_locked(Mono now) {
  last_sweep_ = now;
  const auto keep = secs(CACHE_KEEP_EXPIRED_S);
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.expires + keep < now) it = cache_.erase(it);
    else ++it;
  }
  if (cache_.size() > CACHE_MAX_ENTRIES) {
    // Keep the newest ninety percent, so a burst does not sweep on every store.
    std::vector<std::pair<Mono, const std::string*>> order;
    order.reserve(cache_.size());
    for (const auto& [k, e] : cache_) order.emplace_back(e.expires, &k);
    std::size_t drop = cache_.size() - CACHE_MAX_ENTRIES * 9 / 10;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end());
    std::vector<std::string> doomed;
    doomed.reserve(drop);
    for (std::size_t i = 0; i < drop; ++i) doomed.push_back(*order[i].second);
    for (const auto& k : doomed) cache_.erase(k);
  }
  // A key lock nobody holds and whose entry is gone (or was never stored, as
  // for capabilities that are not cached) is created again on demand.
  for (auto it = key_locks_.begin(); it != key_locks_.end();) {
    if (it->second.use_count() == 1 && !cache_.count(it->first)) it = key_locks_.erase(it);
    else ++it;
  }
}

std::optional<FetchResult> SourceRouter::peek(std::string_view capability, const Json& params) const {
  std::string key = cache_key(capability, params);
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return *it->second.result;
}

void SourceRouter::invalidate(std::optional<std::string_view> capability) {
  std::lock_guard lock(cache_mu_);
  if (!capability) {
    cache_.clear();
    return;
  }
  std::string prefix = std::string(*capability) + "{";
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0) it = cache_.erase(it);
    else ++it;
  }
}

std::size_t SourceRouter::cache_size() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

// ---- fetch ----------------------------------------------------------------

FetchResult SourceRouter::fetch(std::string_view capability) { return fetch(capability, Json::object()); }

FetchResult SourceRouter::fetch(std::string_view capability, const Json& params_in, const FetchOptions& options) {
  const auto* impls = registry_->find(capability);
  if (!impls) throw std::invalid_argument("unknown capability " + std::string(capability));
  static const Json no_params = Json::object();
  const Json& params = params_in.is_null() ? no_params : params_in;
  std::string key = cache_key(capability, params);

  if (auto hit = fresh_entry(key)) return *hit;
  auto kl = key_lock(key);
  std::lock_guard key_guard(*kl);
  if (auto hit = fresh_entry(key)) return *hit;

  const CapabilityInfo* info = capability_info(capability);
  const bool per_item = names_items(params);
  std::vector<Attempt> attempts;

  for (const auto& ip : *impls) {
    const Impl& impl = *ip;
    // Breaker gate.
    bool skip = false;
    std::vector<Event> events;
    {
      std::lock_guard lock(state_mu_);
      Breaker& b = breaker_locked(impl.id);
      if (b.state == BreakerState::open) {
        if (b.opened_at && seconds_between(*b.opened_at, clock_->monotonic()) >= OPEN_SECONDS) {
          b.state = BreakerState::half_open;
          events.push_back(Event{b.impl_id, "half_open", b.last_error});
        } else {
          skip = true;
        }
      }
    }
    publish(events);
    if (skip) {
      attempts.push_back(Attempt{impl.id, "circuit_open", 0});
      continue;
    }
    // Cooldown gate.
    if (source_blocked(impl.cool_key())) {
      attempts.push_back(Attempt{impl.id, "source_cooldown", 0});
      continue;
    }

    Mono t0 = clock_->monotonic();
    Failure failure;
    std::optional<Table> table = run_impl(impl, info, capability, params, failure);
    double ms = round1(duration<double, std::milli>(clock_->monotonic() - t0).count());

    if (!table) {
      attempts.push_back(Attempt{impl.id, failure.text, ms});
      if (failure.schema_mismatch) lg.error("{} via {} failed: {}", capability, impl.id, failure.text);
      else lg.warning("{} via {} failed: {}", capability, impl.id, failure.text);
      if (!failure.counted) continue;
      if (failure.empty_result && per_item) continue;
      count_failure(capability, impl, failure, ms);
      continue;
    }

    auto rows = static_cast<std::int64_t>(table->rows());
    count_success(capability, impl, rows, ms);
    attempts.push_back(Attempt{impl.id, std::nullopt, ms});
    FetchResult result;
    result.as_of = as_of_of(*table, impl.delay, clock_->now());
    result.df = std::make_shared<const Table>(std::move(*table));
    result.source = impl.id;
    result.delay = impl.delay;
    result.stale = false;
    result.attempts = std::move(attempts);
    double ttl = options.ttl_s ? *options.ttl_s : (info ? info->ttl_s : 60.0);
    if (ttl > 0) store(key, result, ttl);
    return result;
  }

  if (options.allow_stale) {
    std::shared_ptr<const FetchResult> old;
    {
      std::lock_guard lock(cache_mu_);
      auto it = cache_.find(key);
      if (it != cache_.end()) old = it->second.result;
    }
    if (old) {
      FetchResult stale;
      stale.df = old->df;
      stale.source = old->source;
      stale.as_of = old->as_of;
      stale.delay = old->delay;
      stale.stale = true;
      stale.attempts = std::move(attempts);
      return stale;
    }
  }
  throw source_unavailable(capability, attempts_json(attempts), info ? info->label : std::string_view{});
}

// ---- one implementation ----------------------------------------------------

namespace {

// What a fetch thread hands back to the waiting caller.
struct CallState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RawAnswer raw;
  std::exception_ptr error;
  std::atomic<bool> cancel{false};

  void finish(RawAnswer r, std::exception_ptr e) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      raw = std::move(r);
      error = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
};

// Wakes the caller when the pool drops the task without running it.
struct DropGuard {
  explicit DropGuard(std::shared_ptr<CallState> s) : st(std::move(s)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  std::shared_ptr<CallState> st;
  ~DropGuard() {
    st->finish(std::monostate{}, std::make_exception_ptr(data::FetchError("Cancelled", "the fetch pool stopped")));
  }
};

}  // namespace

std::optional<RawAnswer> SourceRouter::call_once(const Impl& impl, const Json& params, Failure& failure) {
  auto st = std::make_shared<CallState>();
  auto guard = std::make_shared<DropGuard>(st);
  auto args = std::make_shared<const Json>(params);
  FetchRawFn fn = impl.fetch_raw;
  const auto timeout = secs(impl.timeout_s);
  // The time a call waits for a free fetch thread counts against its time-out.
  const Mono deadline = std::chrono::steady_clock::now() + timeout;

  bool queued = pool_.submit([st, guard, args, fn, deadline] {
    if (st->cancel.load() || std::chrono::steady_clock::now() >= deadline) {
      st->finish(std::monostate{}, std::make_exception_ptr(data::FetchError("Cancelled", "the call timed out in the queue")));
      return;
    }
    FetchContext ctx{deadline, &st->cancel};
    try {
      RawAnswer raw = fn ? fn(*args, ctx) : RawAnswer{};
      st->finish(std::move(raw), nullptr);
    } catch (...) {
      st->finish(std::monostate{}, std::current_exception());
    }
  });
  guard.reset();
  if (!queued) {
    failure = Failure{error_text("RuntimeError", "the fetch pool is shut down"), false, false, false};
    return std::nullopt;
  }

  std::unique_lock lock(st->mu);
  if (!st->cv.wait_until(lock, deadline, [&] { return st->done; })) {
    st->cancel.store(true);
    failure = Failure{error_text("TimeoutError", "timeout after " + seconds_text(impl.timeout_s) + "s"), true, false};
    return std::nullopt;
  }
  if (!st->error) return std::move(st->raw);

  try {
    std::rethrow_exception(st->error);
  } catch (const data::NetworkError& e) {
    failure = Failure{error_text(e.kind(), e.what()), true, false};
    failure.refused = is_refused(e);
  } catch (const data::FetchError& e) {
    failure = Failure{error_text(e.kind(), e.what())};
  } catch (const ProviderError& e) {
    failure = Failure{error_text(e.kind(), e.what())};
    failure.counted = e.counted();
  } catch (const QxError& e) {
    failure = Failure{error_text(e.code(), e.message())};
  } catch (const std::exception& e) {
    failure = Failure{error_text(type_name(e), e.what())};
  } catch (...) {
    failure = Failure{error_text("UnknownError", "unknown failure")};
  }
  return std::nullopt;
}

std::optional<Table> SourceRouter::run_impl(const Impl& impl, const CapabilityInfo* info,
                                            std::string_view capability, const Json& params, Failure& failure) {
  std::optional<RawAnswer> raw;
  for (int attempt = 0; attempt < 2 && !raw; ++attempt) {
    if (attempt == 1) clock_->sleep_for(std::chrono::seconds(1));
    limiter_->wait(impl.source);
    raw = call_once(impl, params, failure);
    if (raw) break;
    if (!failure.network) return std::nullopt;  // any other error fails at once
    if (failure.refused) return std::nullopt;   // a refusal is not asked again
  }
  if (!raw) return std::nullopt;  // two network failures: the last one stands

  std::optional<Table> table;
  try {
    table = impl.normalize ? impl.normalize(*raw, params) : std::nullopt;
  } catch (const ProviderError& e) {
    failure = Failure{error_text(e.kind(), e.what())};
    failure.counted = e.counted();
    return std::nullopt;
  } catch (const data::FetchError& e) {
    failure = Failure{error_text(e.kind(), e.what())};
    return std::nullopt;
  } catch (const std::exception& e) {
    failure = Failure{error_text(type_name(e), e.what())};
    return std::nullopt;
  }

  if (!table || table->rows() == 0) {
    if (impl.allow_empty) {
      if (!table) table = data::empty_table(info ? info->required : std::vector<std::string>{});
      return table;
    }
    failure = Failure{error_text("EmptyResult", "EMPTY_RESULT")};
    failure.empty_result = true;
    return std::nullopt;
  }
  if (info && info->has_schema) {
    std::vector<std::string> missing;
    for (const auto& c : info->required) {
      if (!table->has(c)) missing.push_back(c);
    }
    if (!missing.empty()) {
      std::string list = "[";
      for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", '" : "'") + missing[i] + "'";
      list += "]";
      std::string actual;
      for (const auto& n : table->column_names()) actual += (actual.empty() ? "" : ", ") + n;
      lg.error("schema mismatch: {} via {} lacks {} (has {})", capability, impl.id, list, actual);
      failure = Failure{error_text("SchemaMismatch", "SCHEMA_MISMATCH missing " + list)};
      failure.schema_mismatch = true;
      return std::nullopt;
    }
  }
  return table;
}

// ---- bookkeeping ------------------------------------------------------------

Breaker& SourceRouter::breaker_locked(std::string_view impl_id) {
  auto it = breakers_.find(std::string(impl_id));
  if (it == breakers_.end()) {
    Breaker b;
    b.impl_id = std::string(impl_id);
    it = breakers_.emplace(b.impl_id, std::move(b)).first;
  }
  return it->second;
}

void SourceRouter::count_success(std::string_view capability, const Impl& impl, std::int64_t rows, double ms) {
  std::vector<Event> events;
  CapStats copy;
  {
    std::lock_guard lock(state_mu_);
    SysTime now = clock_->now();
    Breaker& b = breaker_locked(impl.id);
    if (b.state != BreakerState::closed) events.push_back(Event{b.impl_id, "closed", b.last_error});
    b.state = BreakerState::closed;
    b.consecutive_failures = 0;
    b.opened_at.reset();
    b.last_success_at = now;
    b.durations.push_back(ms);
    while (b.durations.size() > KEPT_DURATIONS) b.durations.pop_front();
    ++b.calls;

    auto git = groups_.find(impl.cool_key());
    if (git != groups_.end()) {
      git->second.failures.clear();
      git->second.strikes = 0;
    }
    if (auto r = refused_.find(impl.cool_key()); r != refused_.end()) refused_.erase(r);

    CapStats& s = stats_[{std::string(capability), impl.id}];
    ++s.calls;
    s.last_ms = ms;
    s.last_success_at = now;
    s.last_rows = rows;
    copy = s;
  }
  publish(events);
  feed_sink(capability, impl.id, copy);
}

void SourceRouter::count_failure(std::string_view capability, const Impl& impl, const Failure& failure, double ms) {
  std::vector<Event> events;
  CapStats copy;
  {
    std::lock_guard lock(state_mu_);
    SysTime now = clock_->now();
    Mono mono = clock_->monotonic();
    Breaker& b = breaker_locked(impl.id);
    ++b.calls;
    ++b.consecutive_failures;
    b.last_error = failure.text;
    b.last_error_at = now;
    if (b.state == BreakerState::half_open) {
      b.state = BreakerState::open;
      b.opened_at = mono;
      events.push_back(Event{b.impl_id, "open", b.last_error});
    } else if (b.state == BreakerState::open) {
      // A call that started before the breaker opened: keep it open from now.
      b.opened_at = mono;
    } else if (b.consecutive_failures >= FAIL_THRESHOLD) {
      b.state = BreakerState::open;
      b.opened_at = mono;
      events.push_back(Event{b.impl_id, "open", b.last_error});
    }

    CapStats& s = stats_[{std::string(capability), impl.id}];
    ++s.calls;
    ++s.failures;
    s.last_ms = ms;
    s.last_error = failure.text;
    s.last_error_at = now;
    copy = s;

    if (failure.network) network_failure_locked(impl.cool_key(), failure.refused, mono);
  }
  publish(events);
  feed_sink(capability, impl.id, copy);
}

void SourceRouter::network_failure_locked(const std::string& group, bool refused, Mono now) {
  Group& g = groups_[group];
  g.failures.push_back(now);
  while (g.failures.size() > KEPT_FAILURES) g.failures.pop_front();
  int recent = 0;
  for (Mono t : g.failures) recent += seconds_between(t, now) <= SOURCE_FAIL_WINDOW;
  if (recent < SOURCE_FAIL_THRESHOLD || blocked_locked(group, now)) return;
  ++g.strikes;
  double base = refused ? REFUSED_COOLDOWN : SOURCE_COOLDOWN;
  double cap = refused ? REFUSED_COOLDOWN_MAX : SOURCE_COOLDOWN_MAX;
  double seconds = std::min(base * std::pow(2.0, g.strikes - 1), cap);
  g.blocked_until = now + secs(seconds);
  if (refused) refused_.insert(group);
  else if (auto r = refused_.find(group); r != refused_.end()) refused_.erase(r);
  lg.warning("source group {} cooling down for {:.0f}s after {}", group, seconds,
             refused ? "refused connections" : "network errors");
}

bool SourceRouter::blocked_locked(const std::string& group, Mono now) {
  auto it = groups_.find(group);
  if (it == groups_.end() || !it->second.blocked_until) return false;
  if (*it->second.blocked_until > now) return true;
  it->second.blocked_until.reset();
  return false;
}

bool SourceRouter::source_blocked(std::string_view group) {
  std::lock_guard lock(state_mu_);
  return blocked_locked(std::string(group), clock_->monotonic());
}

std::map<std::string, double> SourceRouter::blocked_sources() const {
  std::lock_guard lock(state_mu_);
  Mono now = clock_->monotonic();
  std::map<std::string, double> out;
  for (const auto& [group, g] : groups_) {
    if (g.blocked_until && *g.blocked_until > now) out[group] = round1(seconds_between(now, *g.blocked_until));
  }
  return out;
}

std::map<std::string, double> SourceRouter::refused_pools() const {
  auto blocked = blocked_sources();
  std::lock_guard lock(state_mu_);
  std::map<std::string, double> out;
  for (const auto& [group, left] : blocked) {
    if (refused_.count(group)) out[group] = left;
  }
  return out;
}

void SourceRouter::restore_refused(std::string_view group_id, double age_s) {
  double rest = REFUSED_COOLDOWN - std::max(age_s, 0.0);
  if (rest <= 0) return;
  {
    std::lock_guard lock(state_mu_);
    Group& g = groups_[std::string(group_id)];
    g.blocked_until = clock_->monotonic() + secs(rest);
    g.strikes = std::max(g.strikes, 1);
    refused_.insert(std::string(group_id));
  }
  lg.info("source group {} still refused: blocked for another {:.0f}s", group_id, rest);
}

Breaker SourceRouter::breaker(std::string_view impl_id) const {
  std::lock_guard lock(state_mu_);
  auto it = breakers_.find(std::string(impl_id));
  if (it != breakers_.end()) return it->second;
  Breaker b;
  b.impl_id = std::string(impl_id);
  return b;
}

Breaker SourceRouter::reset(std::string_view impl_id) {
  Breaker copy;
  {
    std::lock_guard lock(state_mu_);
    Breaker& b = breaker_locked(impl_id);
    b.state = BreakerState::closed;
    b.consecutive_failures = 0;
    b.opened_at.reset();
    copy = b;
  }
  publish({Event{copy.impl_id, "closed", copy.last_error}});
  return copy;
}

void SourceRouter::reset_sources(const std::set<std::string>& sources) {
  std::set<std::string> groups(sources.begin(), sources.end());
  for (const auto& entry : registry_->entries()) {
    for (const auto& impl : entry.impls) {
      if (!sources.count(impl->source)) continue;
      reset(impl->id);
      groups.insert(impl->cool_key());
    }
  }
  std::lock_guard lock(state_mu_);
  for (const auto& group : groups) {
    groups_.erase(group);
    refused_.erase(group);
  }
}

int SourceRouter::open_count() const {
  std::lock_guard lock(state_mu_);
  int n = 0;
  for (const auto& [id, b] : breakers_) n += b.state == BreakerState::open;
  return n;
}

std::map<std::pair<std::string, std::string>, CapStats> SourceRouter::cap_stats() const {
  std::lock_guard lock(state_mu_);
  return stats_;
}

SourceHealth SourceRouter::health_row(const Registry::ImplEntry& entry) const {
  SourceHealth h;
  h.impl_id = entry.first->id;
  h.source = entry.first->source;
  h.capabilities = entry.capabilities;
  h.verified = entry.first->verified;
  auto it = breakers_.find(h.impl_id);
  if (it == breakers_.end()) return h;
  const Breaker& b = it->second;
  h.state = std::string(breaker_state_text(b.state));
  h.consecutive_failures = b.consecutive_failures;
  if (b.last_success_at) h.last_success_at = ZonedTime::utc(*b.last_success_at);
  h.last_error = b.last_error;
  if (b.last_error_at) h.last_error_at = ZonedTime::utc(*b.last_error_at);
  if (!b.durations.empty()) {
    double sum = 0;
    for (double d : b.durations) sum += d;
    h.avg_ms = round1(sum / static_cast<double>(b.durations.size()));
  }
  h.calls = b.calls;
  return h;
}

std::vector<SourceHealth> SourceRouter::health() const {
  auto entries = registry_->all_impls();
  std::lock_guard lock(state_mu_);
  std::vector<SourceHealth> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(health_row(e));
  return out;
}

std::optional<SourceHealth> SourceRouter::health_one(std::string_view impl_id) const {
  auto entry = registry_->impl_entry(impl_id);
  if (!entry) return std::nullopt;
  std::lock_guard lock(state_mu_);
  return health_row(*entry);
}

void SourceRouter::publish(const std::vector<Event>& events) const {
  if (!bus_) return;
  for (const auto& e : events) {
    try {
      Json data = Json::object();
      data["kind"] = "source_state";
      data["impl_id"] = e.impl_id;
      data["state"] = e.state;
      data["last_error"] = e.last_error ? Json(*e.last_error) : Json(nullptr);
      bus_->publish("system", std::move(data));
    } catch (const std::exception& ex) {
      lg.debug("source_state publish failed: {}", ex.what());
    }
  }
}

void SourceRouter::feed_sink(std::string_view capability, std::string_view impl_id, const CapStats& stats) const {
  StatsSinkFn sink;
  {
    std::lock_guard lock(state_mu_);
    sink = sink_;
  }
  if (!sink) return;
  try {
    sink(std::string(capability), std::string(impl_id), stats);
  } catch (const std::exception& ex) {
    lg.debug("stats sink failed: {}", ex.what());
  } catch (...) {
    lg.debug("stats sink failed");
  }
}

}  // namespace qx
