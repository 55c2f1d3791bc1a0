// The data-source routes of the system group, in process through the
// application's handler (token check, envelope, error bodies included).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/routers.h"
#include "core/app/app.h"
#include "core/app/runtime.h"
#include "data/router/registration.h"
#include "stubs.h"

namespace qx::router_test {
namespace {

constexpr const char* kToken = "router-routes-token";

class Routes : public RouterFixture {
 protected:
  std::shared_ptr<App> app;
  // Has no steps set, and the runtime gets only its address, so it lives in the fixture rather
  // than in SetUp.
  RuntimeBuilders no_builders;

  void SetUp() override {
    RouterFixture::SetUp();
    apply_registration(*registry);
    // Comes after the registration list so that it acts on an id that list has already put in the
    // registry. The bound function throws a 500, so a cn.daily fetch fails in the same way every
    // time and makes no HTTP call.
    registry->bind(
        "sina.stock_zh_a_daily",
        [](const Json&, const FetchContext&) -> RawAnswer { throw data::HttpStatusError(500, "http://x", ""); },
        nullptr);
    make_router();
    RuntimeOptions o;
    o.token = kToken;
    o.start_scheduler = false;
    o.builders = &no_builders;
    // The no-op deleter leaves ownership with the fixture's unique_ptr; a normal shared_ptr would
    // delete the router a second time. Tests can thus drive the same router directly and through
    // the routes.
    o.router = std::shared_ptr<SourceRouter>(router.get(), [](SourceRouter*) {});
    auto rt = Runtime::create(std::move(o));
    // Puts the runtime on the manual clock, which is what lets a test compare meta.as_of exactly
    // with clock->now().
    rt->clock = clock;
    app = create_app(rt, api::routers());
  }
  // Drops the application while the router it borrows still exists.
  void TearDown() override { app.reset(); }

  // Sends the request straight to the handler with the token set, and returns the HTTP status with
  // the parsed body.
  std::pair<int, Json> call(const std::string& method, const std::string& path) {
    http::Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    r.headers.emplace_back("x-quibex-token", kToken);
    auto resp = app->handle(r);
    return {resp.status, parse_json(resp.body)};
  }
};

TEST_F(Routes, SourcesListsEveryImplementationWithItsState) {
  // Each round uses other parameters (n = 0, 1, 2), so the three are distinct requests. Each
  // counts as one failure, which gives the open state and the count of 3 checked below.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(router->fetch("cn.daily", Json{{"n", i}}), QxError);
  auto [status, body] = call("GET", "/api/v1/system/sources");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["meta"]["source"], "computed");
  EXPECT_EQ(body["meta"]["as_of"], ZonedTime::utc(clock->now()).iso());
  const auto& rows = body["data"];
  ASSERT_EQ(rows.size(), 116u);
  EXPECT_EQ(rows[0]["impl_id"], "em.stock_info_a_code_name");
  Json sina;
  for (const auto& r : rows) {
    if (r["impl_id"] == "sina.stock_zh_a_daily") sina = r;
  }
  EXPECT_EQ(sina["state"], "open");
  EXPECT_EQ(sina["consecutive_failures"], 3);
  EXPECT_EQ(sina["capabilities"], Json::array({"cn.daily"}));
  EXPECT_EQ(sina["verified"], true);
  EXPECT_TRUE(sina["last_error"].get<std::string>().starts_with("HTTPError: 500"));
  EXPECT_TRUE(sina["avg_ms"].is_null());
  // Compared as a list, so the order of the keys matters as well as their names; a Json type that
  // sorted its keys would fail here.
  std::vector<std::string> keys;
  for (auto it = sina.begin(); it != sina.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"impl_id", "source", "capabilities", "verified", "state",
                                            "consecutive_failures", "last_success_at", "last_error", "last_error_at",
                                            "avg_ms", "calls"}));
}

TEST_F(Routes, ResetClosesABreakerAndAnUnknownIdIs404) {
  for (int i = 0; i < 3; ++i) EXPECT_THROW(router->fetch("cn.daily", Json{{"n", i}}), QxError);
  auto [status, body] = call("POST", "/api/v1/system/sources/sina.stock_zh_a_daily/reset");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"]["state"], "closed");
  EXPECT_EQ(body["data"]["consecutive_failures"], 0);
  // Asks the router itself, to show that the reset changed the breaker and not just the answer.
  EXPECT_EQ(router->breaker("sina.stock_zh_a_daily").state, BreakerState::closed);

  auto [s404, err] = call("POST", "/api/v1/system/sources/no.such_impl/reset");
  EXPECT_EQ(s404, 404);
  EXPECT_EQ(err["error"]["message"], "资源不存在");
  EXPECT_EQ(err["error"]["detail"], (Json{{"resource", "source"}, {"id", "no.such_impl"}}));
}

TEST_F(Routes, CatalogAndStockCheck) {
  // One failure is enough here: the breaker need not be open for the catalog to show the source as
  // an error and list it first.
  EXPECT_THROW(router->fetch("cn.daily", Json{{"n", 1}}), QxError);
  auto [status, body] = call("GET", "/api/v1/system/sources/catalog");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["data"][0]["source"], "sina");  // the only source with an error
  EXPECT_EQ(body["data"][0]["status"], "error");
  EXPECT_EQ(body["data"][0]["free"], true);

  auto [cs, check] = call("POST", "/api/v1/system/sources/check/SH:600519");
  ASSERT_EQ(cs, 200) << check.dump();
  EXPECT_EQ(check["data"]["total"], 14);
  EXPECT_EQ(check["data"]["market"], "cn");
  EXPECT_TRUE(check["data"]["name"].is_null());

  auto [bad, err] = call("POST", "/api/v1/system/sources/check/CC:BTC");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(err["error"]["message"], "只支持 A 股、港股、美股的个股检查");
}

// Builds the request by hand because call() adds the token header to whatever it sends.
TEST_F(Routes, NeedTheToken) {
  http::Request r;
  r.method = "GET";
  r.path = r.target = "/api/v1/system/sources";
  EXPECT_EQ(app->handle(r).status, 401);
}

}  // namespace
}  // namespace qx::router_test
