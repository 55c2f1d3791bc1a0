// The HTTP application's outer layers against the real backend: token check,
// unknown routes and methods, cross-origin rules, the API description,
// compression.
#include "core/base/json.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"

#include <nlohmann/json.hpp>

namespace qx {
namespace {

using qx::testing::BackendOptions;
using qx::testing::BackendProcess;
using qx::testing::http_request;
using qx::testing::HttpOptions;

HttpOptions with_token(const std::string& token) {
  HttpOptions o;
  o.headers = {{"X-Quibex-Token", token}};
  return o;
}

TEST(AppEndToEnd, TokenRoutesAndMethods) {
  BackendProcess p;
  auto health = http_request("GET", p.base_url() + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.1.0"})");

  auto wrong = http_request("GET", p.base_url() + "/api/v1/system/status", "", with_token(p.token() + "x"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":{"code":"UNAUTHORIZED","message":"未授权：令牌缺失或错误","detail":null}})");

  EXPECT_EQ(http_request("GET", p.base_url() + "/api/v1/nope").status, 401);
  auto missing = http_request("GET", p.base_url() + "/api/v1/nope", "", with_token(p.token()));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"NOT_FOUND","message":"接口不存在","detail":{"resource":"route"}}})");

  auto method = http_request("DELETE", p.base_url() + "/health", "", with_token(p.token()));
  EXPECT_EQ(method.status, 405);
  auto body = parse_json(method.body);
  EXPECT_EQ(body["error"]["code"], "BAD_REQUEST");
  EXPECT_EQ(body["error"]["message"], "不支持的请求方法");

  // The API description needs the token outside development mode.
  EXPECT_EQ(http_request("GET", p.base_url() + "/openapi.json").status, 401);
  auto spec = http_request("GET", p.base_url() + "/openapi.json", "", with_token(p.token()));
  ASSERT_EQ(spec.status, 200);
  auto doc = parse_json(spec.body);
  ASSERT_TRUE(doc.is_object());
  EXPECT_TRUE(doc.contains("openapi"));
  EXPECT_TRUE(doc["paths"].contains("/health"));
  EXPECT_EQ(http_request("GET", p.base_url() + "/docs", "", with_token(p.token())).status, 404);
}

TEST(AppEndToEnd, CrossOriginRules) {
  for (bool dev : {false, true}) {
    BackendOptions o;
    if (dev) o.args = {"--dev", "--no-scheduler"};
    BackendProcess p(o);
    struct Case {
      std::string origin;
      bool admitted;
    };
    std::vector<Case> cases = {{"http://localhost:1420", true},
                               {"quibex://localhost", true},
                               {"http://quibex.localhost", true},
                               {"http://localhost:1420.evil.test", false},
                               {"http://localhost:5173", dev},
                               {"http://127.0.0.1:1420", false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.origin + (dev ? " dev" : ""));
      HttpOptions pre;
      pre.headers = {{"Origin", c.origin},
                     {"Access-Control-Request-Method", "GET"},
                     {"Access-Control-Request-Headers", "x-quibex-token"}};
      auto r = http_request("OPTIONS", p.base_url() + "/api/v1/system/status", "", pre);
      EXPECT_NE(r.status, 401);
      EXPECT_EQ(r.header("access-control-allow-origin"), c.admitted ? c.origin : "");
      EXPECT_EQ(r.header("access-control-allow-credentials"), "");
    }
    // The 401 of an admitted origin carries the cross-origin headers too.
    HttpOptions plain;
    plain.headers = {{"Origin", "http://localhost:1420"}};
    auto denied = http_request("GET", p.base_url() + "/api/v1/system/status", "", plain);
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(denied.header("access-control-allow-origin"), "http://localhost:1420");
    // In development mode the API description is open.
    EXPECT_EQ(http_request("GET", p.base_url() + "/openapi.json").status, dev ? 200 : 401);
    EXPECT_EQ(http_request("GET", p.base_url() + "/docs").status, dev ? 200 : 401);
  }
}

TEST(AppEndToEnd, LargeAnswersAreCompressed) {
  BackendProcess p;
  auto o = with_token(p.token());
  o.decode_gzip = false;
  auto big = http_request("GET", p.base_url() + "/openapi.json", "", o);
  ASSERT_EQ(big.status, 200);
  ASSERT_GE(big.body.size(), 2u);
  EXPECT_EQ(big.header("content-encoding"), "gzip");
  EXPECT_EQ(static_cast<unsigned char>(big.body[0]), 0x1f);
  // Small answers stay as they are.
  auto small = http_request("GET", p.base_url() + "/health", "", o);
  EXPECT_EQ(small.header("content-encoding"), "");
  EXPECT_EQ(small.body, R"({"status":"ok","version":"0.1.0"})");
}

}  // namespace
}  // namespace qx
