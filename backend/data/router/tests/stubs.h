// Stub implementations and a router over a test registry, a manual clock, an
// unpaced rate limiter and an event bus whose publications are recorded.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/app/event_bus.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "data/http.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"

namespace qx::router_test {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-10-16 02:00 UTC.
inline SysTime test_start() { return from_micros(1792116000LL * 1'000'000); }

// A table with the given columns (text for symbol/name, numbers otherwise) and n rows.
inline Table table_of(const std::vector<std::string>& cols, std::size_t n = 1) {
  Table t = data::empty_table(cols);
  for (auto& c : t.columns()) {
    // Values depend on the row number, so rows differ and dates rise by one. With n = 2 a text
    // column holds x0 and x1, a date column 20000 and 20001, and a numeric one 1.0 and 2.0;
    // booleans are false in every row.
    for (std::size_t i = 0; i < n; ++i) {
      if (c.type == ColType::Text) c.push_text("x" + std::to_string(i));
      else if (c.type == ColType::Date) c.push_int(20'000 + static_cast<std::int64_t>(i));
      else if (c.type == ColType::Instant) c.push_int(1'700'000'000'000'000LL + static_cast<std::int64_t>(i));
      else if (c.type == ColType::Bool) c.push_bool(false);
      else c.push(1.0 + static_cast<double>(i));
    }
  }
  return t;
}
inline Table daily_table(std::size_t n = 2) {
  return table_of({"date", "open", "high", "low", "close", "volume", "amount", "turnover_pct"}, n);
}

// A plain connection failure. It differs from refused_error in its error name and in the first
// flag, which is true there, so tests can set an ordinary network failure against a refusal.
inline data::NetworkError network_error() {
  return data::NetworkError("ConnectionError", "Failed to connect to host", false, false, 7);
}
inline data::NetworkError refused_error() {
  return data::NetworkError("RemoteDisconnected", "Remote end closed connection without response (Empty reply from server)",
                            true, false, 52);
}

// A stub implementation: `body` answers each call (or throws); calls are counted.
struct Stub {
  std::string id;
  std::string source;
  std::function<Table(const Json& params)> body;
  // Atomic because the router runs implementations on its fetch threads while the test reads the
  // count from its own.
  std::atomic<int> calls{0};
  ImplPtr impl;

  Stub(std::string id_, std::string source_, std::function<Table(const Json&)> fn, Delay delay = Delay::eod,
       bool allow_empty = false, std::string pool = {}, double timeout_s = 60)
      : id(std::move(id_)), source(std::move(source_)), body(std::move(fn)) {
    auto p = std::make_shared<Impl>();
    p->id = id;
    p->record_key = id;
    p->source = source;
    p->delay = delay;
    p->allow_empty = allow_empty;
    p->pool = std::move(pool);
    p->timeout_s = timeout_s;
    p->verified = true;
    // Captures this, so the Stub must outlive every use of impl, including calls still running in
    // the router. The atomic member makes the type neither copyable nor movable, so the captured
    // address stays valid for the object's whole life.
    p->fetch_raw = [this](const Json& params, const FetchContext&) -> RawAnswer {
      // Counted before body runs, so a call that throws is counted too.
      ++calls;
      return body(params);
    };
    // Hands a table through unchanged; a raw answer of another kind gives no table.
    p->normalize = [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
      if (const auto* t = std::get_if<Table>(&raw)) return *t;
      return std::nullopt;
    };
    impl = p;
  }
};

// The closure owns its table and returns a copy per call, so a caller that changes one answer does
// not affect the next.
inline std::function<Table(const Json&)> answers(Table t) {
  return [t](const Json&) { return t; };
}
// Throws a fresh copy of e on every call. The type thrown is E as deduced from the argument, so
// pass the concrete error and not a reference to its base, which would slice it.
template <class E>
std::function<Table(const Json&)> throws(E e) {
  return [e](const Json&) -> Table { throw e; };
}

class RouterFixture : public ::testing::Test {
 protected:
  // Shared by the limiter and the router, so moving this one clock moves both.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(test_start());
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::shared_ptr<data::RateLimiter> limiter =
      std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{}, clock);
  std::unique_ptr<SourceRouter> router;

  // Guards events, since a publication may arrive on another thread than the one reading the list.
  std::mutex events_mu;
  std::vector<Json> events;

  void SetUp() override {
    bus->add_listener([this](std::string_view topic, const Json& data) {
      std::lock_guard lock(events_mu);
      if (topic == "system") events.push_back(data);
    });
  }

  // Registers the stubs in the order given. Only their impl pointers are kept, and those point
  // back into the stubs, so the caller must keep the stubs alive.
  void add(const std::string& capability, std::vector<Stub*> stubs) {
    std::vector<ImplPtr> list;
    for (auto* s : stubs) list.push_back(s->impl);
    registry->register_capability(capability, std::move(list));
  }

  // SetUp does not call this, so a test must do so before it uses router. A second call replaces
  // the router and leaves earlier references dangling, while the registry, bus, limiter and clock
  // carry over.
  SourceRouter& make_router(std::size_t threads = 4) {
    RouterOptions o;
    o.bus = bus;
    o.registry = registry;
    o.limiter = limiter;
    o.clock = clock;
    o.fetch_threads = threads;
    router = std::make_unique<SourceRouter>(std::move(o));
    return *router;
  }

  // Gives the states in the order they were published, so a test can check a whole sequence of
  // transitions.
  std::vector<std::string> states_published(const std::string& impl_id) {
    std::lock_guard lock(events_mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.at("kind") == "source_state" && e.at("impl_id") == impl_id) out.push_back(e.at("state").get<std::string>());
    }
    return out;
  }

  // The QxError a fetch fails with (fails the test when it succeeds).
  QxError fetch_error(std::string_view cap, const Json& params = Json::object(), FetchOptions options = {}) {
    try {
      router->fetch(cap, params, options);
    } catch (const QxError& e) {
      return e;
    }
    // ADD_FAILURE rather than FAIL, because FAIL returns void and cannot be used in a function
    // with a result. The error returned after it only satisfies the signature.
    ADD_FAILURE() << "fetch of " << cap << " succeeded";
    return internal_error();
  }
};

// The attempts of a failed fetch as (impl, error) pairs.
inline std::vector<std::pair<std::string, std::string>> attempt_pairs(const QxError& e) {
  std::vector<std::pair<std::string, std::string>> out;
  // Needs an error whose detail holds attempts. A null error becomes an empty string: {"impl":
  // "a", "error": null} gives ("a", "").
  for (const auto& a : e.detail()->at("attempts")) {
    out.emplace_back(a.at("impl").get<std::string>(), a.at("error").is_null() ? "" : a.at("error").get<std::string>());
  }
  return out;
}

}  // namespace qx::router_test
