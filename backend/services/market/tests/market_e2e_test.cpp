// The market overview routes against the real backend over a seeded folder
// and the fake upstream's Eastmoney and Sina tables: breadth, heat map,
// sentiment, sector flow, their refusals, and the sentiment backfill task.
// Asserts only what does not depend on the hour the test runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using json = nlohmann::ordered_json;

TEST(MarketBackend, OverviewRoutes) {
  fake::FakeUpstream fake;
  for (const char* family : {"em", "sina", "flows_fx"}) {
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / family);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("qx-market-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string seed = std::string(QX_DEV_SEED) + " --data-dir " + dir.string() + " " + QX_MARKET_TEST_DIR +
                     "/market_seed.json >/dev/null 2>&1";
  ASSERT_EQ(std::system(seed.c_str()), 0);
  {
    testing::BackendOptions o;
    o.env["QUIBEX_KEYRING"] = "memory";
    o.env["QUIBEX_UPSTREAM"] = fake.url();
    o.data_dir = dir;
    o.args = {"--no-scheduler"};
    testing::BackendProcess p(o);
    testing::HttpOptions h;
    h.headers = {{"X-Quibex-Token", p.token()}};
    h.timeout = std::chrono::seconds(60);
    auto call = [&](const std::string& method, const std::string& path) {
      auto r = testing::http_request(method, p.base_url() + path, "", h);
      return std::pair{r.status, json::parse(r.body, nullptr, false)};
    };
    auto get = [&](const std::string& path) { return call("GET", path); };

    // Breadth: the counts agree with the histogram; 13 bins.
    auto [st, b] = get("/api/v1/market/breadth");
    ASSERT_EQ(st, 200) << b.dump();
    EXPECT_EQ(b["data"]["market"], "cn");
    ASSERT_EQ(b["data"]["histogram"].size(), 13u);
    std::int64_t binned = 0;
    for (const auto& bin : b["data"]["histogram"]) binned += bin["count"].get<std::int64_t>();
    EXPECT_EQ(binned, b["data"]["up"].get<std::int64_t>() + b["data"]["down"].get<std::int64_t>() +
                          b["data"]["flat"].get<std::int64_t>());
    EXPECT_FALSE(b["meta"].contains("parts") && !b["meta"]["parts"].is_null());

    // Refusals.
    struct Refusal {
      const char* path;
      const char* message;
    } refusals[] = {
        {"/api/v1/market/breadth?market=xx", "参数校验失败"},
        {"/api/v1/market/heatmap?period=2d", "参数校验失败"},
        {"/api/v1/market/heatmap?market=us&metric=main_net", "美股不支持主力净流入"},
        {"/api/v1/market/heatmap?market=hk&metric=turnover", "港股不支持该颜色指标"},
        {"/api/v1/market/heatmap?market=cn&universe=sz50", "universe 取值应为 hs300、zz500、all"},
        {"/api/v1/market/heatmap?market=etf&period=5d", "ETF 热力图只支持当日"},
        {"/api/v1/market/sentiment?days=0", "参数校验失败"},
        {"/api/v1/market/sector-flow?market=jp&period=5d", "period 取值应为 1d"},
        {"/api/v1/market/sector-flow?market=hk&period=3d", "period 取值应为 1d、5d"},
    };
    for (const auto& r : refusals) {
      auto [s, body] = get(r.path);
      EXPECT_EQ(s, 400) << r.path << " " << body.dump();
      EXPECT_EQ(body["error"]["message"], r.message) << r.path;
    }

    // Heat map of all A-shares: the seeded stocks; a repeat is served from
    // the cache without asking the upstream again.
    auto [hs, heat] = get("/api/v1/market/heatmap?market=cn&universe=all");
    ASSERT_EQ(hs, 200) << heat.dump();
    EXPECT_EQ(heat["data"]["market"], "cn");
    EXPECT_EQ(heat["data"]["taxonomy"], "sw_l1");
    EXPECT_EQ(heat["data"]["color_scale"]["kind"], "diverging");
    auto asked = fake.requests().size();
    auto [hs2, heat2] = get("/api/v1/market/heatmap?market=cn&universe=all");
    EXPECT_EQ(hs2, 200);
    EXPECT_EQ(heat2["data"], heat["data"]);
    EXPECT_EQ(fake.requests().size(), asked);

    // Sentiment without stored history.
    auto [ss, sent] = get("/api/v1/market/sentiment");
    ASSERT_EQ(ss, 200) << sent.dump();
    EXPECT_EQ(sent["data"]["components"].size(), 7u);
    EXPECT_TRUE(sent["meta"]["parts"].contains("db"));

    // The sentiment backfill task derives the stored A-share days.
    auto [rs, run] = call("POST", "/api/v1/sync/tasks/sentiment_backfill/run");
    ASSERT_TRUE(rs == 200 || rs == 202) << run.dump();
    std::string job = run["data"]["job_id"].get<std::string>();
    json jb;
    for (int i = 0; i < 100; ++i) {
      auto [js, j] = get("/api/v1/jobs/" + job);
      jb = j;
      std::string state = j["data"].value("status", "");
      if (state == "succeeded" || state == "failed" || state == "cancelled") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(jb["data"]["status"], "succeeded") << jb.dump();
    EXPECT_TRUE(jb["data"]["result"].contains("cn_days")) << jb.dump();
    EXPECT_TRUE(jb["data"]["result"].contains("us_days")) << jb.dump();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qx
