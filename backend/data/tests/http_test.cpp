// The HTTP policy against the fake upstream on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/base/clock.h"
#include "core/testing/eventually.h"
#include "data/http.h"
#include "data/rate_limit.h"
#include "fake_upstream.h"

using namespace qx;
using namespace qx::data;
using namespace std::chrono;
using qx::fake::FakeUpstream;
using qx::fake::Reply;

namespace {

const double kGuardSec = duration<double>(qx::testing::kHangGuard).count();

double seconds_between(steady_clock::time_point a, steady_clock::time_point b) {
  return duration<double>(b - a).count();
}

// Runs f and returns the error of type E it throws; any other outcome fails the test.
template <class E = FetchError, class F>
E caught(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("expected an error, none was thrown");
}

template <class F>
NetworkError network_failure(F&& f) {
  return caught<NetworkError>(std::forward<F>(f));
}

RequestOptions unpaced() {
  RequestOptions o;
  o.limit = false;
  return o;
}

Reply gzipped(std::string body) {
  Reply r = Reply::text(std::move(body));
  r.gzip = true;
  return r;
}

Reply delayed(std::string body, milliseconds before_answer, milliseconds before_body = milliseconds(0)) {
  Reply r = Reply::text(std::move(body));
  r.delay = before_answer;
  r.body_delay = before_body;
  return r;
}

class HttpPolicy : public ::testing::Test {
 protected:
  void TearDown() override { set_proxy_provider(nullptr); }
  FakeUpstream fake;
};

}  // namespace

// ---- rate limits -------------------------------------------------------------

TEST(RateLimit, IntervalsOnAnInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  std::map<std::string, double, std::less<>> intervals;
  for (const auto& [g, s] : MIN_INTERVAL) intervals.emplace(std::string(g), s);
  RateLimiter limiter(intervals, clock);

  auto t0 = clock->monotonic();
  limiter.wait("sina");  // first call: no wait
  EXPECT_EQ(clock->monotonic(), t0);
  limiter.wait("sina");
  EXPECT_EQ(clock->monotonic() - t0, duration_cast<steady_clock::duration>(milliseconds(300)));
  clock->advance(milliseconds(500));
  auto t1 = clock->monotonic();
  limiter.wait("sina");  // the interval has passed already
  EXPECT_EQ(clock->monotonic(), t1);
  for (int i = 0; i < 50; ++i) limiter.wait("wscn");  // not paced
  EXPECT_EQ(clock->monotonic(), t1);
  limiter.wait("openfigi");  // groups do not wait for each other
  EXPECT_EQ(clock->monotonic(), t1);
  EXPECT_EQ(limiter.interval("sec"), 0.15);
  EXPECT_EQ(limiter.interval("futu"), 0.0);
  EXPECT_EQ(MIN_INTERVAL.size(), 25u);
}

TEST(RateLimit, TwoThreadsOfOneGroupArriveTogether) {
  RateLimiter limiter;
  std::array<steady_clock::time_point, 2> done;
  std::atomic<int> ready{0};
  auto run = [&](int i) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    limiter.wait("sina");
    done[i] = steady_clock::now();
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_GE(std::abs(seconds_between(done[0], done[1])), 0.3);
}

TEST_F(HttpPolicy, SinaCallsStartAtLeastTheIntervalApart) {
  fake.on("GET", "/hq", Reply::text("var hq_str_sh600519=\"x\";"));
  auto url = fake.url("/hq");
  get("sina", url, unpaced());  // opens the connection, not paced
  std::array<steady_clock::time_point, 2> started;
  std::atomic<int> ready{0};
  auto run = [&](int i) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    limiter().wait("sina");
    started[i] = steady_clock::now();
    get("sina", url, unpaced());
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_GE(std::abs(seconds_between(started[0], started[1])), 0.3);

  // The spacing seen by the server for requests paced inside request(). The
  // bound is looser than the interval only because the arrival of each request
  // lags its start by a scheduling delay that a loaded machine varies; without
  // pacing the two would arrive within milliseconds.
  fake.clear_log();
  get("sina", url);
  get("sina", url);
  auto log = fake.requests("/hq");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_GE(seconds_between(log[0].at, log[1].at), 0.25);
}

// ---- answers -------------------------------------------------------------------

TEST_F(HttpPolicy, BrowserIdentityQueryAndBody) {
  fake.on("POST", "/api", Reply::json(R"({"ok":true})"));
  RequestOptions opts;
  opts.params = {{"q", "贵州 茅台"}, {"page", "1"}};
  opts.headers = {{"Referer", "https://finance.sina.com.cn"}};
  set_json_body(opts, Json{{"a", 1}});
  auto r = post("test-post", fake.url("/api"), opts);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.json()["ok"].get<bool>());
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("user-agent"), BROWSER_UA);
  EXPECT_EQ(log[0].header("referer"), "https://finance.sina.com.cn");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].query, "q=%E8%B4%B5%E5%B7%9E%20%E8%8C%85%E5%8F%B0&page=1");
  EXPECT_EQ(log[0].body, R"({"a":1})");
}

TEST_F(HttpPolicy, RedirectsAreFollowedOnlyOverHttpAndAtMostFive) {
  fake.on("GET", "/old", Reply::redirect(fake.url("/new")));
  fake.on("GET", "/new", Reply::text("moved here"));
  auto r = get("test-redirect", fake.url("/old"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "moved here");
  EXPECT_EQ(r.url, fake.url("/new"));
  EXPECT_EQ(fake.requests().size(), 2u);

  fake.on("GET", "/loop", Reply::redirect(fake.url("/loop")));
  fake.clear_log();
  EXPECT_EQ(caught([&] { get("test-redirect", fake.url("/loop")); }).kind(), "TooManyRedirects");
  EXPECT_EQ(fake.requests("/loop").size(), 6u);  // the first request and five redirects

  fake.on("GET", "/ftp", Reply::redirect("ftp://127.0.0.1/file"));
  EXPECT_EQ(caught([&] { get("test-redirect", fake.url("/ftp")); }).kind(), "InvalidSchema");
  fake.on("GET", "/file", Reply::redirect("file:///etc/passwd"));
  EXPECT_EQ(caught([&] { get("test-redirect", fake.url("/file")); }).kind(), "InvalidSchema");
}

TEST_F(HttpPolicy, KeysDoNotFollowARedirectToAnotherHost) {
  FakeUpstream elsewhere;
  elsewhere.on("GET", "/landing", Reply::text("landed"));
  fake.on("POST", "/submit", Reply::redirect("/same-host"));
  fake.on("GET", "/same-host", Reply::redirect(elsewhere.url("/landing")));
  RequestOptions opts;
  opts.secret_headers = {{"X-Api-Key", "k-123456"}};
  opts.headers = {{"X-Plain", "p"}};
  opts.body = "payload";
  auto r = post("test-secret", fake.url("/submit"), opts);
  EXPECT_EQ(r.body, "landed");
  auto here = fake.requests();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[0].header("x-api-key"), "k-123456");
  EXPECT_EQ(here[0].body, "payload");
  EXPECT_EQ(here[1].method, "GET");  // a POST redirected with 302 continues as GET
  EXPECT_EQ(here[1].header("x-api-key"), "k-123456");  // same origin keeps it
  auto there = elsewhere.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].header("x-api-key"), "");
  EXPECT_EQ(there[0].header("x-plain"), "p");
}

TEST_F(HttpPolicy, CompressedBodiesAreDecodedAndCapped) {
  std::string big(200000, 'a');
  fake.on("GET", "/gz", gzipped("压缩的内容 gzip body"));
  fake.on("GET", "/bomb", gzipped(big));
  fake.on("GET", "/big", Reply::text(big));
  auto r = get("test-gzip", fake.url("/gz"));
  EXPECT_EQ(r.body, "压缩的内容 gzip body");
  EXPECT_NE(fake.requests()[0].header("accept-encoding").find("gzip"), std::string::npos);

  RequestOptions capped;
  capped.max_body = 100000;
  // A small compressed answer that inflates beyond the cap.
  EXPECT_EQ(caught([&] { get("test-gzip", fake.url("/bomb"), capped); }).kind(), "ResponseTooLarge");
  // A declared length beyond the cap is refused before the body is read.
  EXPECT_EQ(caught([&] { get("test-gzip", fake.url("/big"), capped); }).kind(), "ResponseTooLarge");
  EXPECT_EQ(get("test-gzip", fake.url("/big")).body.size(), big.size());
}

TEST_F(HttpPolicy, StatusErrorsKeepTheStatus) {
  fake.on("GET", "/missing", Reply::text("nothing here", 404));
  fake.on("GET", "/down", Reply::text("busy", 503));
  auto e = caught<HttpStatusError>([&] { get("test-status", fake.url("/missing?key=secret")); });
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.kind(), "HTTPError");
  EXPECT_EQ(e.body(), "nothing here");
  EXPECT_EQ(std::string(e.what()), "404 Client Error: Not Found for url: " + fake.url("/missing"));
  EXPECT_EQ(caught<HttpStatusError>([&] { get("test-status", fake.url("/down")); }).status(), 503);
  // send() itself hands back any status.
  EXPECT_EQ(client("test-status").send("GET", fake.url("/missing")).status, 404);
}

// ---- network failures ------------------------------------------------------------

TEST_F(HttpPolicy, RefusalsAreToldFromAClosedPort) {
  fake.on("GET", "/close", Reply::close_without_answer());
  fake.on("GET", "/reset", Reply::reset());

  auto closed = network_failure([&] { get("test-refuse", fake.url("/close")); });
  EXPECT_TRUE(closed.refused()) << closed.text();
  EXPECT_EQ(closed.kind(), "RemoteDisconnected");
  EXPECT_NE(closed.text().find("Empty reply from server"), std::string::npos) << closed.text();

  auto reset = network_failure([&] { get("test-refuse", fake.url("/reset")); });
  EXPECT_TRUE(reset.refused()) << reset.text();
  EXPECT_EQ(reset.kind(), "ConnectionResetError") << reset.text();

  auto port = FakeUpstream::closed_port();
  auto start = steady_clock::now();
  auto refused_port = network_failure(
      [&] { get("test-refuse", "http://127.0.0.1:" + std::to_string(port) + "/x"); });
  EXPECT_FALSE(refused_port.refused()) << refused_port.text();
  EXPECT_EQ(refused_port.kind(), "ConnectionError");
  EXPECT_FALSE(refused_port.timeout());
  EXPECT_NE(std::string(refused_port.what()).find("onnect"), std::string::npos) << refused_port.what();
  EXPECT_LT(seconds_between(start, steady_clock::now()), kGuardSec);
}

TEST_F(HttpPolicy, ReadTimeOutsEndTheCallOnTime) {
  fake.on("GET", "/slow", delayed("late", milliseconds(5000)));
  fake.on("GET", "/slowbody", delayed("late body", milliseconds(0), milliseconds(5000)));
  RequestOptions opts;
  opts.timeout = Timeouts(seconds(5), milliseconds(200));

  auto start = steady_clock::now();
  auto e = network_failure([&] { get("test-timeout", fake.url("/slow"), opts); });
  double took = seconds_between(start, steady_clock::now());
  EXPECT_EQ(e.kind(), "ReadTimeout");
  EXPECT_TRUE(e.timeout());
  EXPECT_FALSE(e.refused());
  // Without the read time-out the late answer would arrive whole, so the
  // kind alone says which ended the call; the upper bound only guards a hang.
  EXPECT_GE(took, 0.19);
  EXPECT_LT(took, kGuardSec);

  // A stall between the headers and the body counts the same way.
  start = steady_clock::now();
  EXPECT_EQ(network_failure([&] { get("test-timeout", fake.url("/slowbody"), opts); }).kind(), "ReadTimeout");
  EXPECT_LT(seconds_between(start, steady_clock::now()), kGuardSec);

  // A delay shorter than the read time-out is fine.
  fake.on("GET", "/bit-slow", delayed("ok", milliseconds(50)));
  EXPECT_EQ(get("test-timeout", fake.url("/bit-slow"), opts).body, "ok");
}

// The hung answer never comes and the read time-out is twice the hang guard,
// so a call back within the guard was ended by its deadline or its
// cancellation, however loaded the machine.
TEST_F(HttpPolicy, DeadlineAndCancelFreeTheCaller) {
  fake.on("GET", "/hang", Reply::hang());
  const Timeouts patient(2 * qx::testing::kHangGuard);
  RequestOptions opts;
  opts.timeout = patient;
  opts.deadline = steady_clock::now() + milliseconds(300);
  auto start = steady_clock::now();
  auto e = network_failure([&] { get("test-deadline", fake.url("/hang"), opts); });
  EXPECT_EQ(e.kind(), "ReadTimeout");
  EXPECT_LT(seconds_between(start, steady_clock::now()), kGuardSec);

  std::atomic<bool> cancel{false};
  RequestOptions copts;
  copts.timeout = patient;
  copts.cancel = &cancel;
  fake.clear_log();
  std::thread canceller([&] {  // once the request hangs at the upstream
    EXPECT_TRUE(qx::testing::eventually([&] { return !fake.requests("/hang").empty(); }));
    cancel = true;
  });
  start = steady_clock::now();
  EXPECT_EQ(caught([&] { get("test-deadline", fake.url("/hang"), copts); }).kind(), "Cancelled");
  canceller.join();
  EXPECT_LT(seconds_between(start, steady_clock::now()), kGuardSec);
}

// ---- connections -----------------------------------------------------------------

TEST(HttpConnections, OneGroupReusesItsConnections) {
  FakeUpstream fake;
  fake.on("GET", "/q", Reply::text("ok"));
  HttpClient c("test-reuse");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c.send("GET", fake.url("/q")).body, "ok");
  EXPECT_LE(fake.connections(), 2u);

  // Shared by several threads at once: every call answered, few connections.
  FakeUpstream fake2;
  fake2.on("GET", "/q", Reply::text("ok"));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (c.send("GET", fake2.url("/q")).body == "ok") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_LE(fake2.connections(), 8u);
}

TEST(HttpConnections, CookiesStayWithinTheGroup) {
  FakeUpstream fake;
  Reply login = Reply::text("hi");
  login.headers.emplace_back("Set-Cookie", "A3=token; Path=/");
  fake.on("GET", "/login", login);
  fake.on("GET", "/data", Reply::text("data"));
  HttpClient yahoo("test-cookie-a"), other("test-cookie-b");
  yahoo.send("GET", fake.url("/login"));
  yahoo.send("GET", fake.url("/data"));
  other.send("GET", fake.url("/data"));
  auto log = fake.requests("/data");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("cookie"), "A3=token");
  EXPECT_EQ(log[1].header("cookie"), "");
}

// ---- proxy -------------------------------------------------------------------------

TEST_F(HttpPolicy, ProxyComesFromTheProviderOnly) {
  fake.on("GET", "/page", Reply::text("via proxy"));
  // A non-loopback host reached through the proxy the provider names.
  set_proxy_provider([&](std::string_view group) { return group == "yahoo-test" ? fake.url() : std::string(); });
  EXPECT_EQ(proxy_for("yahoo-test"), fake.url());
  auto r = get("yahoo-test", "http://quotes.example.invalid/page");
  EXPECT_EQ(r.body, "via proxy");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "http://quotes.example.invalid/page");

  // Loopback hosts never go through a proxy.
  set_proxy_provider([](std::string_view) {
    return "http://127.0.0.1:" + std::to_string(FakeUpstream::closed_port());
  });
  EXPECT_EQ(get("yahoo-test", fake.url("/page")).body, "via proxy");

  // Direct means direct, whatever the environment says.
  set_proxy_provider([](std::string_view) { return std::string(); });
  ::setenv("http_proxy", fake.url().c_str(), 1);
  ::setenv("HTTP_PROXY", fake.url().c_str(), 1);
  ::setenv("no_proxy", "", 1);
  fake.clear_log();
  RequestOptions opts;
  opts.timeout = Timeouts(milliseconds(1500), milliseconds(1500));
  EXPECT_THROW(get("other-test", "http://quotes.example.invalid/page", opts), FetchError);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("no_proxy");
  EXPECT_TRUE(fake.requests().empty());
}
