// The quote poller on a manual clock over quote capabilities answering from
// memory: intervals, market hours, new subscriptions, change detection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "services/alerts/alert_engine.h"
#include "services/market/quote_poller.h"
#include "services/market/tests/quote_fixture.h"

namespace qx::quotes_test {
namespace {

std::vector<std::string> syms(const std::vector<Quote>& qs) {
  std::vector<std::string> out;
  for (const auto& q : qs) out.push_back(q.symbol);
  return out;
}

class ThrowingEngine : public AlertEngine {
 public:
  std::set<std::string> extra;
  int calls = 0;
  std::set<std::string> price_symbols() const override { return extra; }
  void on_quotes(const std::vector<Quote>&) override {
    ++calls;
    throw std::runtime_error("engine broke");
  }
};

struct PollerWorld : QuoteWorld {
  std::shared_ptr<QuotePoller> poller;
  std::vector<Json> published;
  explicit PollerWorld(SysTime t) : QuoteWorld(t) {
    poller = std::make_shared<QuotePoller>(*rt, clock);
    rt->bus->add_listener([this](std::string_view topic, const Json& data) {
      if (topic == "quotes") published.push_back(data);
    });
  }
  void at(SysTime t) { clock->set(t); }
};

// One table over a trading day: each step moves the clock, maybe changes
// something, runs one cycle and states which symbols came out changed.
TEST(QuotePoller, CycleTable) {
  PollerWorld w(china(9, 40));
  w.set("SH:600519", {1500, 10});
  w.set("SZ:000001", {12, 10});
  w.poller->set_symbols("c1", {"SH:600519"});

  struct Step {
    const char* what;
    SysTime at;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  const std::vector<Step> steps = {
      {"new subscription fetched at once", china(9, 40, 0), {}, {"SH:600519"}},
      {"unchanged inside the interval: not even fetched", china(9, 40, 2), [&] { w.set("SH:600519", {1501, 11}); }, {}},
      {"interval over: fetched and changed", china(9, 40, 5), {}, {"SH:600519"}},
      {"unchanged is not published", china(9, 40, 10), {}, {}},
      {"volume alone is a change", china(9, 40, 15), [&] { w.set("SH:600519", {1501, 12}); }, {"SH:600519"}},
      {"lunch: never polled", china(12, 0), [&] { w.set("SH:600519", {1600, 99}); }, {}},
      {"afternoon: polled again", china(13, 0, 1), {}, {"SH:600519"}},
      {"a setting change applies next cycle", china(13, 0, 6), [&] {
         w.rt->settings->set("quotes.poll_sec", 10);
         w.set("SH:600519", {1700, 100});
       }, {}},
      {"ten seconds later", china(13, 0, 11), {}, {"SH:600519"}},
      {"new symbol while closed is fetched once", china(16, 0), [&] { w.poller->set_symbols("c2", {"SZ:000001"}); },
       {"SZ:000001"}},
      {"then waits for the open", china(16, 1), [&] { w.set("SZ:000001", {13, 11}); }, {}},
      {"dropped and re-added is published again", china(16, 2), [&] {
         w.poller->remove("c1");
         w.poller->set_symbols("c1", {"SH:600519"});
       }, {"SH:600519"}},
  };
  for (const auto& s : steps) {
    w.at(s.at);
    if (s.change) s.change();
    std::size_t before = w.published.size();
    auto changed = w.poller->poll_once();
    EXPECT_EQ(syms(changed), s.want) << s.what;
    EXPECT_EQ(w.published.size(), before + (s.want.empty() ? 0 : 1)) << s.what;
  }
  EXPECT_EQ(w.poller->latest("SH:600519")->price, 1700);
  EXPECT_EQ(w.published.back()["quotes"][0]["symbol"], "SH:600519");
}

// The test interval shortens every market's interval only against a loopback
// upstream and only for a whole number of seconds from 1 to 60.
TEST(QuotePoller, TestIntervalNeedsALoopbackUpstream) {
  struct Env {
    const char* name;
    std::optional<std::string> was;
    explicit Env(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) was = v;
    }
    ~Env() { was ? ::setenv(name, was->c_str(), 1) : ::unsetenv(name); }
  };
  Env upstream("QUIBEX_UPSTREAM"), every("QUIBEX_TEST_QUOTE_POLL_EVERY");
  struct Case {
    const char* upstream;
    const char* every;
    int want_cn, want_us;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9", "1", 1, 1},
      {"http://localhost:9", "30", 5, 30},
      {"http://127.0.0.1:9", "0", 5, 60},
      {"http://127.0.0.1:9", "1.5", 5, 60},
      {"http://127.0.0.1:9", "61", 5, 60},
      {"https://hq.sinajs.cn", "1", 5, 60},
      {"", "1", 5, 60},
  };
  for (const auto& c : cases) {
    ::setenv("QUIBEX_UPSTREAM", c.upstream, 1);
    ::setenv("QUIBEX_TEST_QUOTE_POLL_EVERY", c.every, 1);
    PollerWorld w(china(9, 40));
    EXPECT_EQ(w.poller->interval("cn"), c.want_cn) << c.upstream << " " << c.every;
    EXPECT_EQ(w.poller->interval("us"), c.want_us) << c.upstream << " " << c.every;
  }
}

TEST(QuotePoller, AlertSymbolsWaitAndEngineFailureIsLogged) {
  PollerWorld w(china(16, 0));
  auto engine = std::make_shared<ThrowingEngine>();
  engine->extra = {"SH:600000"};
  w.rt->alerts = engine;
  w.set("SH:600000", {8, 1});
  EXPECT_TRUE(w.poller->poll_once().empty()) << "alert-only symbols never skip the interval";
  w.at(china(10, 0));
  EXPECT_EQ(syms(w.poller->poll_once()), (std::vector<std::string>{"SH:600000"}));
  EXPECT_EQ(engine->calls, 1);
  EXPECT_EQ(w.published.size(), 1u);
  EXPECT_TRUE(w.poller->latest("SH:600000"));
  w.rt->alerts.reset();
}

TEST(QuotePoller, FailingGroupKeepsItsLatestQuotes) {
  PollerWorld w(china(10, 0));
  w.set("HK:00700", {400, 1});
  w.set("SH:600519", {1500, 1});
  w.poller->set_symbols("c", {"HK:00700", "SH:600519"});
  EXPECT_EQ(w.poller->poll_once().size(), 2u);
  w.down.insert("hk.quote");
  w.set("HK:00700", {401, 2});
  w.set("SH:600519", {1501, 2});
  w.at(china(10, 2));
  auto changed = w.poller->poll_once();
  EXPECT_EQ(syms(changed), (std::vector<std::string>{"SH:600519"}));
  EXPECT_EQ(w.poller->latest("HK:00700")->price, 400);
}

TEST(QuotePoller, StopDoesNotWaitAndThreadOutlivesNothing) {
  PollerWorld w(china(10, 0));
  w.poller->start();
  w.poller->start();  // a second start is a no-op
  w.poller->stop();
  w.poller.reset();  // the thread holds only a weak reference
}

}  // namespace
}  // namespace qx::quotes_test
