// Implementations that make real HTTP calls to the fake upstream: a hung
// answer ends at the implementation's time-out (the deadline reaches the HTTP
// layer) and gives its fetch thread back; a refused connection is recognised.
#include <gtest/gtest.h>

#include <thread>

#include "core/testing/eventually.h"
#include "fake_upstream.h"
#include "stubs.h"

namespace qx::router_test {
namespace {

using Steady = std::chrono::steady_clock;
const double kGuardSec = std::chrono::duration<double>(qx::testing::kHangGuard).count();

// Real monotonic time, but the 1 s pause between two tries is skipped.
class NoPauseClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  Steady::time_point monotonic() const override { return Steady::now(); }
  void sleep_for(std::chrono::nanoseconds) const override {}
};

// The HTTP call waits twice the hang guard for an answer, so a hung try that
// ends within the guard was ended by its implementation's time-out: through
// the deadline it is handed, or with deadline_to_http false through the
// cancellation alone, which the caller's own time-out sets.
Impl http_impl(std::string id, std::string group, std::string url, double timeout_s, bool deadline_to_http = true) {
  Impl impl;
  impl.id = id;
  impl.record_key = id;
  impl.source = group;
  impl.delay = Delay::eod;
  impl.timeout_s = timeout_s;
  impl.fetch_raw = [group, url, deadline_to_http](const Json&, const FetchContext& ctx) -> RawAnswer {
    data::RequestOptions o;
    o.timeout = data::Timeouts(2 * qx::testing::kHangGuard);
    if (deadline_to_http) o.deadline = ctx.deadline;
    o.cancel = ctx.cancel;
    o.limit = false;
    return data::get(group, url, o).body;
  };
  impl.normalize = [](const RawAnswer&, const Json&) -> std::optional<Table> { return daily_table(); };
  return impl;
}

class Upstream : public ::testing::Test {
 protected:
  fake::FakeUpstream fake;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::unique_ptr<SourceRouter> router;

  void make_router(std::size_t threads) {
    RouterOptions o;
    o.registry = registry;
    o.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
    o.clock = std::make_shared<NoPauseClock>();
    o.fetch_threads = threads;
    router = std::make_unique<SourceRouter>(std::move(o));
  }
};

TEST_F(Upstream, HungCallEndsAtItsTimeOutAndFreesItsThread) {
  fake.on("GET", "/hang", fake::Reply::hang());
  fake.on("GET", "/ok", fake::Reply::text("fine"));
  registry->register_capability(
      "cn.daily", {std::make_shared<const Impl>(http_impl("t.hang", "test-hang", fake.url("/hang"), 0.6))});
  registry->register_capability(
      "cn.index_daily", {std::make_shared<const Impl>(http_impl("t.ok", "test-ok", fake.url("/ok"), 5))});
  make_router(1);  // one fetch thread: the next call needs the one the hung call had

  auto t0 = Steady::now();
  try {
    router->fetch("cn.daily", Json{{"symbol", "SH:600519"}});
    FAIL() << "a hung call answered";
  } catch (const QxError& e) {
    auto pairs = attempt_pairs(e);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_TRUE(pairs[0].second.find("timeout") != std::string::npos ||
                pairs[0].second.find("Timeout") != std::string::npos)
        << pairs[0].second;
  }
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  // Two tries of 0.6 s each (a time-out is a network failure, tried again);
  // a hung answer never ends by itself, so any end is the time-outs'.
  EXPECT_GE(elapsed, 1.1);
  EXPECT_LT(elapsed, kGuardSec);
  EXPECT_EQ(router->breaker("t.hang").consecutive_failures, 1);
  EXPECT_TRUE(router->source_blocked("test-hang"));
  EXPECT_EQ(fake.requests("/hang").size(), 2u);

  // The thread is free again, and the call of another capability is served
  // by it (it would otherwise wait out its own time-out in the queue).
  EXPECT_TRUE(qx::testing::eventually([&] { return router->busy_fetch_threads() == 0; }));
  auto r = router->fetch("cn.index_daily");
  EXPECT_EQ(r.source, "t.ok");
}

TEST_F(Upstream, EachTryEndsWithinItsDeadlineEvenWhenThePoolIsBusy) {
  fake.on("GET", "/hang", fake::Reply::hang());
  registry->register_capability(
      "cn.daily", {std::make_shared<const Impl>(http_impl("t.hang", "test-hang", fake.url("/hang"), 0.4, false))});
  make_router(1);
  // Three callers with different keys share one thread: the later ones spend
  // their time waiting for it, which counts against their own time-outs. The
  // HTTP call hears only the cancellation, so a caller back within the hang
  // guard was ended by its own time-outs, however loaded the machine.
  std::vector<std::thread> threads;
  std::vector<double> took(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto t0 = Steady::now();
      try {
        router->fetch("cn.daily", Json{{"symbol", "S" + std::to_string(i)}});
      } catch (const QxError&) {
      }
      took[static_cast<std::size_t>(i)] = std::chrono::duration<double>(Steady::now() - t0).count();
    });
  }
  for (auto& t : threads) t.join();
  for (double s : took) EXPECT_LT(s, kGuardSec) << "a caller waited past its two deadlines";
}

TEST_F(Upstream, PeerClosingWithoutAnswerIsARefusal) {
  fake.on("GET", "/close", fake::Reply::close_without_answer());
  registry->register_capability(
      "cn.daily", {std::make_shared<const Impl>(http_impl("t.close", "test-close", fake.url("/close"), 5))});
  make_router(2);
  EXPECT_THROW(router->fetch("cn.daily"), QxError);
  EXPECT_EQ(fake.requests("/close").size(), 1u);  // a refusal is not asked again
  EXPECT_EQ(router->refused_pools().count("test-close"), 1u);
  EXPECT_TRUE(is_refused(router->breaker("t.close").last_error));
}

}  // namespace
}  // namespace qx::router_test
