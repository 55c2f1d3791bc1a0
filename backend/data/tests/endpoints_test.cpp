#include <gtest/gtest.h>

#include <cstdlib>

#include "data/endpoints.h"
#include "data/http.h"
#include "fake_upstream.h"

using namespace qx::data;

namespace {
class Endpoints : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("QUIBEX_UPSTREAM");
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
