#include <gtest/gtest.h>

#include <cstdlib>

#include "data/endpoints.h"
#include "data/http.h"
#include "data/rate_limit.h"
#include "fake_upstream.h"

using namespace qx::data;

namespace {
class Endpoints : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("QUIBEX_UPSTREAM");
    ::unsetenv(PACING_TEST_SETTING);
    clear_endpoint_override();
  }
};
}  // namespace

TEST_F(Endpoints, LoopbackUrls) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8765", true},
      {"http://127.0.0.1:8765/sina.hq", true},
      {"https://127.0.0.2", true},
      {"http://localhost:1/x", true},
      {"http://[::1]:9000/", true},
      {"http://evil.example.com", false},
      {"http://127.0.0.1.evil.example.com/", false},  // look-alike host
      {"http://user@127.0.0.1:80@evil.com/", false},
      {"http://localhost.evil.com", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1:8765", false},
      {"http://10.0.0.1", false},
      {"http://127.0.0.256", false},
      {"http://[::2]:80", false},
      {"http://127.0.0.1:port", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST_F(Endpoints, DefaultsAndOverrides) {
  clear_endpoint_override();
  EXPECT_EQ(endpoint("sina.hq"), "https://hq.sinajs.cn");
  EXPECT_THROW(endpoint("no.such.endpoint"), std::out_of_range);
  for (const auto& [name, url] : default_endpoints()) EXPECT_EQ(url.substr(0, 8), "https://") << name;

  set_endpoint_override("http://127.0.0.1:8765/");
  EXPECT_EQ(endpoint("sina.hq"), "http://127.0.0.1:8765/sina.hq");
  EXPECT_EQ(endpoint_url("sec.data", "/submissions/CIK0000320193.json"),
            "http://127.0.0.1:8765/sec.data/submissions/CIK0000320193.json");

  set_endpoint_override(R"({"sina.hq": "http://127.0.0.1:9/hq/"})");
  EXPECT_EQ(endpoint("sina.hq"), "http://127.0.0.1:9/hq");
  EXPECT_EQ(endpoint("sec.data"), "https://data.sec.gov");  // not overridden

  set_endpoint_override("sina.hq=http://localhost:7/a, yahoo.query1=http://[::1]:8");
  EXPECT_EQ(endpoint("sina.hq"), "http://localhost:7/a");
  EXPECT_EQ(endpoint("yahoo.query1"), "http://[::1]:8");
}

TEST_F(Endpoints, NonLoopbackOverridesAreRefused) {
  set_endpoint_override("sina.hq=http://127.0.0.1:7");
  for (const char* bad : {"http://evil.example.com:8765", R"({"sina.hq": "https://evil.example.com"})",
                          "sina.hq=http://127.0.0.1:7,sec.data=http://10.1.1.1", "nope.endpoint=http://127.0.0.1:1",
                          "{not json", R"({"sina.hq": 5})"}) {
    EXPECT_THROW(set_endpoint_override(bad), EndpointConfigError) << bad;
  }
  // A refused override leaves the previous one in place.
  EXPECT_EQ(endpoint("sina.hq"), "http://127.0.0.1:7");
  try {
    set_endpoint_override(R"({"sec.data": "https://data.sec.gov.evil.io"})");
    FAIL();
  } catch (const EndpointConfigError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("QUIBEX_UPSTREAM"), std::string::npos) << msg;
    EXPECT_NE(msg.find("sec.data"), std::string::npos) << msg;
    EXPECT_NE(msg.find("not a loopback URL"), std::string::npos) << msg;
  }
}

TEST_F(Endpoints, TheEnvironmentIsCheckedAtStart) {
  ::setenv("QUIBEX_UPSTREAM", "http://upstream.example.com", 1);
  EXPECT_THROW(init_endpoints(), EndpointConfigError);
  ::setenv("QUIBEX_UPSTREAM", "", 1);
  init_endpoints();
  EXPECT_EQ(endpoint("sina.hq"), "https://hq.sinajs.cn");

  // A whole run against the fake upstream through the environment.
  qx::fake::FakeUpstream fake;
  fake.on("GET", "/sina.hq/list=sh600519", qx::fake::Reply::text("var hq_str_sh600519=\"\";"));
  ::setenv("QUIBEX_UPSTREAM", fake.url().c_str(), 1);
  init_endpoints();
  RequestOptions unpaced;
  unpaced.limit = false;
  auto r = get("endpoint-test", endpoint_url("sina.hq", "/list=sh600519"), unpaced);
  EXPECT_EQ(r.body, "var hq_str_sh600519=\"\";");
}

// A test setting shortens waits only for a backend whose upstream is a plain
// loopback URL; the pacing factor must be a number in (0, 1], else the
// sites' own intervals stand.
TEST_F(Endpoints, TestSettingsNeedALoopbackUpstreamAndPacingAFactor) {
  struct Case {
    const char* upstream;  // nullptr: unset
    const char* pacing;
    bool honoured;
    double factor;
  } cases[] = {
      {"http://127.0.0.1:8765", "0.05", true, 0.05},
      {"http://[::1]:9000/", "1", true, 1.0},
      {"http://127.0.0.1:8765", "0.5", true, 0.5},
      {nullptr, "0.05", false, 1.0},
      {"http://upstream.example.com", "0.05", false, 1.0},
      {"", "0.05", false, 1.0},
      {R"({"sina.hq": "http://127.0.0.1:9/hq"})", "0.05", false, 1.0},  // only the one-URL form
      {"http://127.0.0.1:8765", "", false, 1.0},
      {"http://127.0.0.1:8765", "0", true, 1.0},
      {"http://127.0.0.1:8765", "-0.1", true, 1.0},
      {"http://127.0.0.1:8765", "1.5", true, 1.0},
      {"http://127.0.0.1:8765", "0.05s", true, 1.0},
      {"http://127.0.0.1:8765", "nan", true, 1.0},
      {"http://127.0.0.1:8765", "fast", true, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.upstream ? c.upstream : "(unset)") + " / " + c.pacing);
    if (c.upstream) ::setenv("QUIBEX_UPSTREAM", c.upstream, 1);
    else ::unsetenv("QUIBEX_UPSTREAM");
    ::setenv(PACING_TEST_SETTING, c.pacing, 1);
    auto text = test_setting(PACING_TEST_SETTING);
    EXPECT_EQ(text.has_value(), c.honoured);
    if (text) {
      EXPECT_EQ(*text, c.pacing);
    }
    EXPECT_DOUBLE_EQ(test_pacing_factor(), c.factor);
  }
  ::unsetenv(PACING_TEST_SETTING);
  ::setenv("QUIBEX_UPSTREAM", "http://127.0.0.1:8765", 1);
  EXPECT_FALSE(test_setting(PACING_TEST_SETTING));
  EXPECT_DOUBLE_EQ(test_pacing_factor(), 1.0);

  // The factor scales every paced group and leaves the unpaced ones unpaced.
  RateLimiter scaled(min_intervals(0.1));
  for (const auto& [group, seconds] : MIN_INTERVAL) EXPECT_DOUBLE_EQ(scaled.interval(group), seconds * 0.1) << group;
  EXPECT_EQ(scaled.interval("wscn"), 0.0);
  EXPECT_DOUBLE_EQ(RateLimiter().interval("sina"), 0.3);
}
