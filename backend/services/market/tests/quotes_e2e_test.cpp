// The real backend against the fake upstream's Sina quote lines: GET /quotes
// (answers, unknown symbols, limits) and a WebSocket set_quotes that gets its
// own symbols' quotes from the poller at any hour.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "core/testing/ws_client.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using json = nlohmann::ordered_json;

TEST(QuotesBackend, RouteAndWebSocket) {
  fake::FakeUpstream fake;
  fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "sina");
  const auto dir = std::filesystem::temp_directory_path() / ("qx-quotes-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    testing::BackendProcess p(testing::suite_options(fake.url(), dir));
    auto get = [&](const std::string& path) {
      auto r = testing::api_request(p, "GET", path, "", std::chrono::seconds(60));
      return std::pair{r.status, json::parse(r.body, nullptr, false)};
    };

    // A code its market cannot have is named with the unknown ones, in the order asked.
    auto [st, body] = get("/api/v1/quotes?symbols=SH:600519,%20FOO,SZ:1,SH:600519,JP:7203,us:brk..b,SZ:1");
    ASSERT_EQ(st, 200) << body.dump();
    ASSERT_EQ(body["data"].size(), 1u) << body.dump();
    EXPECT_EQ(body["data"][0]["symbol"], "SH:600519");
    EXPECT_DOUBLE_EQ(body["data"][0]["price"].get<double>(), 1712.5);
    EXPECT_EQ(body["meta"]["note"], "无法识别的代码：FOO、SZ:1、JP:7203、us:brk..b");
    EXPECT_TRUE(body["meta"]["parts"].contains("cn"));

    std::string many;
    for (int i = 0; i < 201; ++i) many += (i ? "," : "") + std::string(i % 2 ? "SH:600519" : "SZ:000001");
    auto [st2, body2] = get("/api/v1/quotes?symbols=" + many);
    EXPECT_EQ(st2, 400);
    EXPECT_EQ(body2["error"]["message"], "一次最多查询 200 个代码");
    EXPECT_EQ(body2["error"]["detail"]["count"], 201);
    auto [st3, body3] = get("/api/v1/quotes");
    EXPECT_EQ(st3, 400);
    EXPECT_EQ(body3["error"]["message"], "参数校验失败");

    testing::WsClient ws;
    ws.connect(p.port(), "/ws?token=" + p.token());
    ws.send(R"({"op":"set_quotes","symbols":["SH:600519"]})");
    auto start = std::chrono::steady_clock::now();
    bool got = false;
    // Stops at the first quotes message; the bound only guards against a hang.
    while (!got && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      auto ev = ws.receive(std::chrono::milliseconds(200));
      if (!ev) continue;
      auto* m = std::get_if<testing::WsClient::Message>(&*ev);
      if (!m) break;
      json msg = json::parse(m->text, nullptr, false);
      if (msg.value("type", "") != "quotes") continue;
      got = true;
      for (const auto& q : msg["data"]["quotes"]) EXPECT_EQ(q["symbol"], "SH:600519") << msg.dump();
    }
    EXPECT_TRUE(got) << "no quotes message within 60 s";
    ws.close();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qx
