// The route groups: mounting order and prefixes, and that the whole
// application builds over them with a valid API description.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/routers.h"
#include "core/app/app.h"

namespace {

// Checks the route group list by position against a fixed table, then builds the application from
// that same list, so adding, removing or moving a group means updating the count and the table
// together.
TEST(Routers, ThirtyOneGroupsInMountingOrder) {
  auto groups = qx::api::routers();
  // Must stop the test on a mismatch, since the loop below indexes groups by the table's positions
  // and a shorter list would be read past its end.
  ASSERT_EQ(groups.size(), 31u);
  const std::vector<std::string> names = {
      "system", "settings", "secrets", "jobs", "sync", "search", "securities", "quotes", "watchlists", "market",
      "chart", "analysis", "stock", "futures", "crypto", "opportunities", "news", "screener", "alerts", "reports",
      "ai", "calendar", "options", "strategies", "versions", "backtests", "pm", "portfolio", "journal", "decisions",
      "gurus"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(groups[i].name, names[i]);
    // "calendar" alone has an empty prefix; any other is a slash and the name, so "pm" gives
    // "/pm".
    EXPECT_EQ(groups[i].prefix, names[i] == "calendar" ? "" : "/" + names[i]);
  }
}

TEST(Routers, TheApplicationBuildsOverThem) {
  for (bool dev : {false, true}) {
    auto app = qx::create_app(qx::Runtime::create(std::nullopt, "t0ken-for-tests", dev), qx::api::routers());
    auto doc = qx::Json::parse(app->openapi_json());
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_TRUE(doc["paths"].contains("/health"));
    qx::http::Request r;
    r.method = "GET";
    r.path = "/health";
    // The request sets only method and path, and the body is compared as exact text, so a change
    // of key order, spacing or version fails here.
    EXPECT_EQ(app->handle(r).body, R"({"status":"ok","version":"0.1.0"})");
  }
  // Only construction is checked for the schema export runtime; no request is handled.
  EXPECT_NO_THROW(qx::create_app(qx::Runtime::for_schema_export(), qx::api::routers()));
}

}  // namespace
