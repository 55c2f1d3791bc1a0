// The source router with stub implementations and a manual clock: fallback
// order and attempts, breakers, cooldowns, empty answers, the cache (stale
// answers, lifetimes, invalidation, eviction), key locks, health rows, resets,
// events and statistics.
#include <gtest/gtest.h>

#include <thread>

#include "data/router/registration.h"
#include "stubs.h"

namespace qx::router_test {
namespace {

using ::testing::Test;

TEST(CacheKey, SortedKeysCommaBlankSeparatorsAndRawText) {
  EXPECT_EQ(SourceRouter::cache_key("cn.quote", Json{{"symbols", {"SH:600519"}}}), R"(cn.quote{"symbols": ["SH:600519"]})");
  EXPECT_EQ(SourceRouter::cache_key("cf.contracts", Json{{"sina_name", "螺纹钢"}, {"a", 1}}),
            R"(cf.contracts{"a": 1, "sina_name": "螺纹钢"})");
  EXPECT_EQ(SourceRouter::cache_key("x", Json{{"b", {{"z", 1.5}, {"y", nullptr}}}, {"a", {2, 1}}}),
            R"(x{"a": [2, 1], "b": {"y": null, "z": 1.5}})");
  EXPECT_EQ(SourceRouter::cache_key("news.cls", Json::object()), "news.cls{}");
}

TEST(Refusal, MarkersAndErrorKinds) {
  EXPECT_TRUE(is_refused(refused_error()));
  EXPECT_TRUE(is_refused_text("ConnectionResetError: Connection reset by peer"));
  EXPECT_TRUE(is_refused(std::optional<std::string>("RemoteDisconnected: Remote end closed connection")));
  EXPECT_FALSE(is_refused(network_error()));  // a closed port is not a refusal
  EXPECT_FALSE(is_refused(std::optional<std::string>()));
  EXPECT_FALSE(is_refused_text("HTTPError: 403 Client Error"));
}

TEST(NamesItems, SymbolsAndOtherItemLists) {
  EXPECT_TRUE(names_items(Json{{"symbol", "SH:600519"}}));
  EXPECT_TRUE(names_items(Json{{"symbols", {"US:AAPL"}}}));
  EXPECT_TRUE(names_items(Json{{"ids", {"10004567"}}}));
  EXPECT_FALSE(names_items(Json{{"symbols", Json::array()}}));
  EXPECT_FALSE(names_items(Json{{"symbol", nullptr}}));
  EXPECT_FALSE(names_items(Json{{"period", "1d"}}));
  EXPECT_FALSE(names_items(Json::object()));
}

class Router : public RouterFixture {};

TEST_F(Router, TriesImplementationsInOrderAndNamesEveryAttempt) {
  Stub a("t.a", "ga", throws(data::HttpStatusError(500, "http://x/a", "")));
  Stub b("t.b", "gb", throws(std::runtime_error("bad payload")));
  Stub c("t.c", "gc", answers(daily_table()));
  add("cn.daily", {&a, &b, &c});
  make_router();
  auto r = router->fetch("cn.daily", Json{{"symbol", "SH:600519"}});
  EXPECT_EQ(r.source, "t.c");
  EXPECT_EQ(r.delay, Delay::eod);
  EXPECT_FALSE(r.stale);
  ASSERT_EQ(r.attempts.size(), 3u);
  EXPECT_EQ(r.attempts[0].impl, "t.a");
  EXPECT_EQ(r.attempts[0].error, "HTTPError: 500 Server Error: Internal Server Error for url: http://x/a");
  EXPECT_EQ(r.attempts[1].error, "runtime_error: bad payload");
  EXPECT_EQ(r.attempts[2].error, std::nullopt);
  // Non-network failures are tried once each and start no cooldown.
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_TRUE(router->blocked_sources().empty());
  EXPECT_EQ(router->breaker("t.a").consecutive_failures, 1);
}

TEST_F(Router, AllFailingGivesSourceUnavailableWithEveryAttempt) {
  Stub a("t.a", "ga", throws(data::HttpStatusError(404, "http://x/a", "")));
  Stub b("t.b", "gb", answers(Table()));
  add("cn.daily", {&a, &b});
  make_router();
  QxError e = fetch_error("cn.daily");
  EXPECT_EQ(e.code(), "SOURCE_UNAVAILABLE");
  EXPECT_EQ(e.http_status(), 503);
  EXPECT_EQ(e.message(), "A 股日线暂时无法获取");
  EXPECT_EQ(e.detail()->at("capability"), "cn.daily");
  auto pairs = attempt_pairs(e);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "t.a");
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"t.b", "EmptyResult: EMPTY_RESULT"}));
}

TEST_F(Router, BreakerOpensAfterThreeFailuresThenHalfOpensAfterTenMinutes) {
  bool fail = true;
  Stub a("t.a", "ga", [&](const Json&) -> Table {
    if (fail) throw data::HttpStatusError(500, "http://x", "");
    return daily_table();
  });
  Stub b("t.b", "gb", answers(daily_table()));
  add("cn.daily", {&a, &b});
  make_router();
  FetchOptions no_cache{0.0, true};
  for (int i = 0; i < 3; ++i) router->fetch("cn.daily", Json::object(), no_cache);
  EXPECT_EQ(router->breaker("t.a").state, BreakerState::open);
  EXPECT_EQ(states_published("t.a"), std::vector<std::string>{"open"});
  EXPECT_EQ(router->open_count(), 1);

  // Open: skipped without a call.
  auto r = router->fetch("cn.daily", Json::object(), no_cache);
  EXPECT_EQ(r.attempts[0].error, "circuit_open");
  EXPECT_EQ(r.attempts[0].ms, 0);
  EXPECT_EQ(a.calls, 3);

  // After 600 s one call goes through half open; its failure reopens for another 600 s.
  clock->advance(seconds(600));
  router->fetch("cn.daily", Json::object(), no_cache);
  EXPECT_EQ(a.calls, 4);
  EXPECT_EQ(router->breaker("t.a").state, BreakerState::open);
  EXPECT_EQ(states_published("t.a"), (std::vector<std::string>{"open", "half_open", "open"}));
  clock->advance(seconds(599));
  router->fetch("cn.daily", Json::object(), no_cache);
  EXPECT_EQ(a.calls, 4);

  // The next half-open call succeeds and closes it.
  clock->advance(seconds(1));
  fail = false;
  r = router->fetch("cn.daily", Json::object(), no_cache);
  EXPECT_EQ(r.source, "t.a");
  EXPECT_EQ(router->breaker("t.a").state, BreakerState::closed);
  EXPECT_EQ(router->breaker("t.a").consecutive_failures, 0);
  EXPECT_EQ(states_published("t.a").back(), "closed");
  EXPECT_EQ(router->open_count(), 0);
}

TEST_F(Router, NetworkFailureRetriesOnceThenCoolsTheGroupDown) {
  Stub a("t.a", "ga", throws(network_error()));
  Stub b("t.b", "gb", answers(daily_table()));
  add("cn.daily", {&a, &b});
  make_router();
  auto r = router->fetch("cn.daily", Json::object(), FetchOptions{0.0, true});
  EXPECT_EQ(a.calls, 2);
  ASSERT_EQ(r.attempts.size(), 2u);
  EXPECT_EQ(r.attempts[0].error, "ConnectionError: Failed to connect to host");
  EXPECT_GE(r.attempts[0].ms, 1000.0);  // the 1 s pause between the tries
  EXPECT_EQ(router->breaker("t.a").consecutive_failures, 1);
  EXPECT_TRUE(router->source_blocked("ga"));
  EXPECT_EQ(router->blocked_sources(), (std::map<std::string, double>{{"ga", 300.0}}));
  EXPECT_TRUE(router->refused_pools().empty());

  // Within the cooldown the group is skipped.
  clock->advance(seconds(299));
  r = router->fetch("cn.daily", Json::object(), FetchOptions{0.0, true});
  EXPECT_EQ(r.attempts[0].error, "source_cooldown");
  EXPECT_EQ(a.calls, 2);

  // The next failure without a success in between doubles the cooldown.
  clock->advance(seconds(1));
  EXPECT_FALSE(router->source_blocked("ga"));
  router->fetch("cn.daily", Json::object(), FetchOptions{0.0, true});
  EXPECT_EQ(router->blocked_sources().at("ga"), 600.0);
}

TEST_F(Router, RefusalIsNotRetriedAndBlocksForHalfAnHour) {
  Stub a("t.a", "ga", throws(refused_error()), Delay::eod, false, "shared_pool");
  Stub b("t.b", "gb", answers(daily_table()));
  add("cn.daily", {&a, &b});
  make_router();
  router->fetch("cn.daily");
  EXPECT_EQ(a.calls, 1);
  EXPECT_FALSE(router->source_blocked("ga"));  // the pool is the cooldown group
  EXPECT_EQ(router->refused_pools(), (std::map<std::string, double>{{"shared_pool", 1800.0}}));
}

TEST_F(Router, EmptyAnswersCountOnlyForWholeListRequests) {
  Stub a("t.a", "ga", answers(Table()));
  Stub b("t.b", "gb", answers(daily_table()));
  add("cn.daily", {&a, &b});
  make_router();
  FetchOptions no_cache{0.0, true};
  // Per-item requests: the empty answer moves on without counting anything.
  for (const Json& params : {Json{{"symbol", "SH:600519"}}, Json{{"symbols", {"SH:600519", "SZ:000001"}}},
                             Json{{"ids", {"10004567"}}}, Json{{"symbol", "SH:600000"}}}) {
    auto r = router->fetch("cn.daily", params, no_cache);
    EXPECT_EQ(r.attempts[0].error, "EmptyResult: EMPTY_RESULT");
    EXPECT_EQ(r.source, "t.b");
  }
  EXPECT_EQ(router->breaker("t.a").consecutive_failures, 0);
  EXPECT_EQ(router->breaker("t.a").calls, 0);
  EXPECT_FALSE(router->cap_stats().count({"cn.daily", "t.a"}));
  // A whole-list request: counted, and three of them open the breaker.
  for (int i = 0; i < 3; ++i) router->fetch("cn.daily", Json::object(), no_cache);
  EXPECT_EQ(router->breaker("t.a").state, BreakerState::open);
  EXPECT_EQ(router->cap_stats().at({"cn.daily", "t.a"}).failures, 3);
}

TEST_F(Router, FailuresMarkedNotCountedNeverTouchTheBreaker) {
  Stub a("t.a", "ga", throws(not_applicable_error("the quote universe is empty")));
  Stub b("t.b", "gb", throws(not_built_error("t.b")));
  Stub c("t.c", "gc", answers(daily_table()));
  add("cn.daily", {&a, &b, &c});
  make_router();
  for (int i = 0; i < 5; ++i) {
    auto r = router->fetch("cn.daily", Json::object(), FetchOptions{0.0, true});
    EXPECT_EQ(r.attempts[0].error, "NotApplicable: the quote universe is empty");
    EXPECT_EQ(r.attempts[1].error, "NotBuilt: implementation t.b is not built yet");
  }
  EXPECT_EQ(router->breaker("t.a").calls, 0);
  EXPECT_EQ(router->breaker("t.b").calls, 0);
  EXPECT_EQ(router->open_count(), 0);
}

TEST_F(Router, AllowedEmptyAnswerGetsTheRequiredColumnsAndIsCached) {
  Stub a("t.pool", "ga",
         [](const Json&) -> Table { throw ProviderError("unused", "never"); });
  // The stub's normaliser answers nothing at all.
  auto impl = std::make_shared<Impl>(*a.impl);
  impl->allow_empty = true;
  impl->fetch_raw = [](const Json&, const FetchContext&) -> RawAnswer { return std::monostate{}; };
  registry->register_capability("cn.zt_pool", {impl});
  make_router();
  auto r = router->fetch("cn.zt_pool", Json{{"date", "20261016"}});
  EXPECT_EQ(r.df->rows(), 0u);
  EXPECT_EQ(r.df->column_names(), (std::vector<std::string>{"symbol", "name", "change_pct"}));
  EXPECT_TRUE(router->peek("cn.zt_pool", Json{{"date", "20261016"}}));
}

TEST_F(Router, SchemaMismatchNamesTheMissingColumns) {
  Stub a("t.a", "ga", answers(table_of({"date", "close"})));
  add("cn.daily", {&a});
  make_router();
  auto pairs = attempt_pairs(fetch_error("cn.daily"));
  EXPECT_EQ(pairs[0].second, "SchemaMismatch: SCHEMA_MISMATCH missing ['open', 'high', 'low', 'volume']");
  EXPECT_EQ(router->breaker("t.a").consecutive_failures, 1);
}

TEST_F(Router, StaleCopyWhenEverythingFailsUnlessRefused) {
  bool fail = false;
  Stub a("t.a", "ga", [&](const Json&) -> Table {
    if (fail) throw data::HttpStatusError(502, "http://x", "");
    return daily_table(3);
  });
  add("cn.daily", {&a});
  make_router();
  auto first = router->fetch("cn.daily", Json{{"symbol", "SH:600519"}});
  clock->advance(hours(3));
  fail = true;
  auto stale = router->fetch("cn.daily", Json{{"symbol", "SH:600519"}});
  EXPECT_TRUE(stale.stale);
  EXPECT_EQ(stale.df, first.df);
  EXPECT_EQ(stale.source, "t.a");
  EXPECT_EQ(stale.as_of, first.as_of);
  ASSERT_EQ(stale.attempts.size(), 1u);
  EXPECT_NE(stale.attempts[0].error, std::nullopt);
  // The cached entry itself is left as it was.
  EXPECT_FALSE(router->peek("cn.daily", Json{{"symbol", "SH:600519"}})->stale);

  QxError e = fetch_error("cn.daily", Json{{"symbol", "SH:600519"}}, FetchOptions{std::nullopt, false});
  EXPECT_EQ(e.message(), "A 股日线暂时无法获取");
}

TEST_F(Router, CacheLifetimesAndInvalidation) {
  Stub wire("t.wire", "ga", answers(table_of({"published_at", "content"})), Delay::realtime);
  Stub spot("t.spot", "gb",
            answers(table_of({"symbol", "name", "price", "change_pct", "prev_close", "volume", "amount"})),
            Delay::realtime);
  add("news.cls", {&wire});
  add("cn.spot", {&spot});
  add("cn.quote", {&spot});
  make_router();

  // A capability whose default lifetime is 0 is never stored.
  router->fetch("news.cls");
  router->fetch("news.cls");
  EXPECT_EQ(wire.calls, 2);
  EXPECT_FALSE(router->peek("news.cls", Json::object()));

  // cn.spot lives 20 s; a ttl of 0 still answers a fresh stored entry.
  router->fetch("cn.spot");
  router->fetch("cn.spot", Json::object(), FetchOptions{0.0, true});
  EXPECT_EQ(spot.calls, 1);
  clock->advance(seconds(20));
  router->fetch("cn.spot");
  EXPECT_EQ(spot.calls, 2);
  // An explicit lifetime overrides the default.
  router->fetch("cn.spot", Json{{"v", 1}}, FetchOptions{100.0, true});
  clock->advance(seconds(50));
  router->fetch("cn.spot", Json{{"v", 1}});
  EXPECT_EQ(spot.calls, 3);

  router->fetch("cn.quote", Json{{"symbols", {"SH:600519"}}});
  router->invalidate("cn.spot");
  EXPECT_FALSE(router->peek("cn.spot", Json::object()));
  EXPECT_FALSE(router->peek("cn.spot", Json{{"v", 1}}));
  EXPECT_TRUE(router->peek("cn.quote", Json{{"symbols", {"SH:600519"}}}));
  router->invalidate();
  EXPECT_EQ(router->cache_size(), 0u);
}

TEST_F(Router, LongExpiredEntriesAreEvicted) {
  Stub a("t.a", "ga", answers(daily_table()));
  add("cn.daily", {&a});
  make_router();
  router->fetch("cn.daily", Json{{"symbol", "SH:600519"}});
  clock->advance(hours(12));
  router->fetch("cn.daily", Json{{"symbol", "SH:600000"}});
  EXPECT_EQ(router->cache_size(), 2u);  // expired entries stay for stale answers
  clock->advance(hours(13));
  router->fetch("cn.daily", Json{{"symbol", "SZ:000001"}});
  EXPECT_FALSE(router->peek("cn.daily", Json{{"symbol", "SH:600519"}}));  // expired for more than a day
  EXPECT_TRUE(router->peek("cn.daily", Json{{"symbol", "SH:600000"}}));
}

TEST_F(Router, HundredThreadsAskingOneKeyMakeOneOutsideCall) {
  Stub a("t.a", "ga", [](const Json&) {
    std::this_thread::sleep_for(milliseconds(50));
    return daily_table();
  });
  add("cn.daily", {&a});
  make_router(8);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([&] {
      auto r = router->fetch("cn.daily", Json{{"symbol", "SH:600519"}});
      ok += r.source == "t.a";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 100);
  EXPECT_EQ(a.calls, 1);
}

TEST_F(Router, AsOfFromAttributeTsDateOrNow) {
  Table attached = daily_table();
  attached.as_of_us = to_micros(test_start() - hours(5));
  Table with_ts = table_of({"ts", "price"}, 3);
  Table eod = daily_table(3);  // dates 20000..20002
  Stub a("t.attr", "ga", answers(attached));
  Stub b("t.ts", "gb", answers(with_ts), Delay::realtime);
  Stub c("t.eod", "gc", answers(eod), Delay::eod);
  Stub d("t.now", "gd", answers(eod), Delay::realtime);
  add("cn.daily", {&a});
  add("gl.index_daily", {&b});
  add("cn.index_daily", {&c});
  add("cn.etf_daily", {&d});
  make_router();
  EXPECT_EQ(router->fetch("cn.daily").as_of.instant, test_start() - hours(5));
  EXPECT_EQ(router->fetch("gl.index_daily").as_of.instant, from_micros(1'700'000'000'000'002LL));
  auto e = router->fetch("cn.index_daily").as_of;
  EXPECT_EQ(e.iso(), "2024-10-06T15:00:00+08:00");  // day 20002 at 15:00 China time
  EXPECT_EQ(router->fetch("cn.etf_daily").as_of.instant, test_start());
}

TEST_F(Router, HealthRowsStatisticsAndSink) {
  Stub a("t.a", "ga", answers(daily_table(4)));
  Stub b("t.b", "gb", answers(daily_table()));
  add("cn.daily", {&a, &b});
  add("cn.index_daily", {&b, &a});
  make_router();
  std::vector<std::tuple<std::string, std::string, std::int64_t>> sunk;
  router->set_stats_sink([&](const std::string& cap, const std::string& impl, const CapStats& s) {
    sunk.emplace_back(cap, impl, s.calls);
  });
  router->fetch("cn.daily", Json{{"symbol", "SH:600519"}});
  clock->advance(milliseconds(10));
  router->fetch("cn.daily", Json{{"symbol", "SH:600000"}});

  auto rows = router->health();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].impl_id, "t.a");
  EXPECT_EQ(rows[0].capabilities, (std::vector<std::string>{"cn.daily", "cn.index_daily"}));
  EXPECT_EQ(rows[0].state, "closed");
  EXPECT_EQ(rows[0].calls, 2);
  EXPECT_EQ(rows[0].avg_ms, 0.0);
  EXPECT_EQ(rows[1].calls, 0);
  EXPECT_EQ(rows[1].avg_ms, std::nullopt);
  EXPECT_EQ(router->cap_stats().at({"cn.daily", "t.a"}).last_rows, 4);
  EXPECT_EQ(sunk.size(), 2u);
  EXPECT_EQ(std::get<2>(sunk.back()), 2);
  EXPECT_FALSE(router->health_one("nope"));
  EXPECT_EQ(router->health_one("t.b")->source, "gb");
}

TEST_F(Router, ResetClosesTheBreakerButLeavesCooldowns) {
  Stub a("t.a", "ga", throws(network_error()));
  Stub b("t.b", "gb", answers(daily_table()));
  add("cn.daily", {&a, &b});
  make_router();
  for (int i = 0; i < 3; ++i) {
    router->fetch("cn.daily", Json::object(), FetchOptions{0.0, true});
    clock->advance(seconds(4000));  // past every cooldown
  }
  EXPECT_EQ(router->breaker("t.a").state, BreakerState::open);
  router->fetch("cn.daily", Json::object(), FetchOptions{0.0, true});
  clock->advance(seconds(100));
  EXPECT_EQ(router->reset("t.a").state, BreakerState::closed);
  EXPECT_EQ(states_published("t.a").back(), "closed");

  // reset_sources clears the group's cooldown and strikes too.
  Stub c("t.c", "gc", throws(refused_error()));
  add("cn.minute", {&c});
  EXPECT_THROW(router->fetch("cn.minute"), QxError);
  EXPECT_EQ(attempt_pairs(fetch_error("cn.minute"))[0].second, "source_cooldown");
  EXPECT_TRUE(router->source_blocked("gc"));
  router->reset_sources({"gc"});
  EXPECT_FALSE(router->source_blocked("gc"));
  EXPECT_TRUE(router->refused_pools().empty());
}

TEST_F(Router, RestoreRefusedContinuesTheHalfHour) {
  make_router();
  router->restore_refused("em_push2", 2000);
  EXPECT_FALSE(router->source_blocked("em_push2"));
  router->restore_refused("em_push2", 600);
  EXPECT_EQ(router->refused_pools(), (std::map<std::string, double>{{"em_push2", 1200.0}}));
}

TEST_F(Router, UnknownCapabilityIsAProgrammingError) {
  make_router();
  EXPECT_THROW(router->fetch("xx.nothing"), std::invalid_argument);
}

// The real registration list, with stubs bound to the records a case needs.
class RegisteredRouter : public RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    apply_registration(*registry);
  }
  void bind(const std::string& key, std::function<Table(const Json&)> fn, std::atomic<int>* calls) {
    registry->bind(
        key,
        [fn, calls](const Json& p, const FetchContext&) -> RawAnswer {
          ++*calls;
          return fn(p);
        },
        [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
          if (const auto* t = std::get_if<Table>(&raw)) return *t;
          return std::nullopt;
        });
  }
};

TEST_F(RegisteredRouter, CoolingPush2PoolSkipsTheSecondDailySourceOnly) {
  std::atomic<int> sina{0}, em{0}, tencent{0};
  bind("sina.stock_zh_a_daily", throws(data::HttpStatusError(500, "http://x", "")), &sina);
  bind("em.stock_zh_a_hist", answers(daily_table()), &em);
  bind("tencent.stock_zh_a_hist_tx", answers(daily_table()), &tencent);
  make_router();
  router->restore_refused("em_push2", 0);
  auto r = router->fetch("cn.daily", Json{{"symbol", "SH:600519"}});
  EXPECT_EQ(r.source, "tencent.stock_zh_a_hist_tx");
  ASSERT_EQ(r.attempts.size(), 3u);
  EXPECT_EQ(r.attempts[1].impl, "em.stock_zh_a_hist");
  EXPECT_EQ(r.attempts[1].error, "source_cooldown");
  EXPECT_EQ(em, 0);
}

TEST_F(RegisteredRouter, OptionQuoteFailuresCountAgainstTheSharedBatchBreaker) {
  std::atomic<int> calls{0};
  bind("sina.hq_batch#sse_options", throws(data::HttpStatusError(500, "http://x", "")), &calls);
  make_router();
  for (int i = 0; i < 3; ++i) EXPECT_THROW(router->fetch("opt.sse_quotes", Json{{"n", i}}), QxError);
  EXPECT_EQ(router->breaker("sina.hq_batch").state, BreakerState::open);
  auto pairs = attempt_pairs(fetch_error("cn.quote", Json{{"symbols", {"SH:600519"}}}));
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"sina.hq_batch", "circuit_open"}));
}

TEST_F(RegisteredRouter, NotBuiltImplementationsFailHonestly) {
  make_router();
  QxError e = fetch_error("cn.symbols");
  EXPECT_EQ(e.message(), "A 股代码表暂时无法获取");
  EXPECT_EQ(attempt_pairs(e)[0].second, "NotBuilt: implementation em.stock_info_a_code_name is not built yet");
  EXPECT_EQ(router->health().size(), 116u);
}

}  // namespace
}  // namespace qx::router_test
