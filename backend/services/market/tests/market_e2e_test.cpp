// The market overview routes against the real backend over a seeded folder
// and the fake upstream's Eastmoney, Sina and Yahoo tables: breadth, heat map,
// sentiment, sector flow, index and index-futures cards, mini K-lines, their
// refusals, and the sentiment backfill task.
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
  const auto dir = testing::seeded_data_dir("market", QX_DEV_SEED,
                                            std::filesystem::path(QX_MARKET_TEST_DIR) / "market_seed.json");
  {
    testing::BackendProcess p(testing::suite_options(fake.url(), dir));
    auto call = [&](const std::string& method, const std::string& path) {
      auto r = testing::api_request(p, method, path, "", std::chrono::seconds(60));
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
    for (int i = 0; i < 600; ++i) {  // only a hang guard: a loaded machine takes its time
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

// The index cards, the index-futures cards and the mini K-line over the fake
// upstream's Sina and Yahoo answers, plus one contract line, one failing
// contract and the underlying index line added here.
TEST(MarketBackend, IndexCardsFuturesAndMiniKline) {
  fake::FakeUpstream fake;
  for (const char* family : {"futures", "sina", "yahoo"}) {
    fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / family);
  }
  // Financial futures lines: open, high, low, price, volume, -, open interest, ..., previous settlement at 14.
  // Every contract answers one line; IF0 its own, IH0 fails.
  fake.on("GET", "/sina.hq/list=nf_*",
          fake::Reply::text("var hq_str_nf_X=\"100.0,101.0,99.0,100.5,10,0,2000,0,0,0,0,0,0,0,100.0\";\n"));
  fake.on("GET", "/sina.hq/list=nf_IF0",
          fake::Reply::text("var hq_str_nf_IF0=\"3990.0,4050.0,3980.0,4020.0,12345,0,150000,0,0,0,0,0,0,0,3990.0\";\n"));
  fake.on("GET", "/sina.hq/list=nf_IH0", fake::Reply::text("busy", 500));
  fake.on("GET", "/sina.hq/list=sh000300*",
          fake::Reply::text("var hq_str_sh000300=\"HS300,3990.000,3980.000,4000.000,4010.000,3970.000,0,0,1000,"
                            "1000.000,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2026-10-16,15:00:03,00,\";\n"));
  const auto dir = testing::seeded_data_dir("cards", QX_DEV_SEED,
                                            std::filesystem::path(QX_MARKET_TEST_DIR) / "market_seed.json");
  {
    testing::BackendProcess p(testing::suite_options(fake.url(), dir));
    auto get = [&](const std::string& path) {
      auto r = testing::api_request(p, "GET", path, "", std::chrono::seconds(60));
      return std::pair{r.status, json::parse(r.body, nullptr, false)};
    };

    // Index cards of "all": the nine in their order, each quote group live.
    auto [is, idx] = get("/api/v1/market/indices");
    ASSERT_EQ(is, 200) << idx.dump();
    const std::vector<std::string> all = {"SH:000001", "SZ:399001", "SZ:399006", "HKI:HSI", "USI:SPX",
                                          "USI:IXIC",  "USI:DJI",   "JPI:N225",  "KRI:KS11"};
    ASSERT_EQ(idx["data"].size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& c = idx["data"][i];
      EXPECT_EQ(c["symbol"], all[i]);
      EXPECT_TRUE(c["spark"].is_array());
      EXPECT_TRUE(c["phase"].is_string());
    }
    EXPECT_EQ(idx["data"][0]["name"], "上证指数");
    EXPECT_EQ(idx["data"][0]["market"], "cn");
    EXPECT_EQ(idx["data"][0]["price"], 3310.5);
    EXPECT_EQ(idx["data"][3]["price"], 25230.5);
    EXPECT_EQ(idx["data"][7]["market"], "jp");
    EXPECT_EQ(idx["data"][7]["price"], 482.4);  // the Yahoo quote fixture answers every ticker
    for (const char* part : {"cn", "hk", "us", "jp", "kr"}) {
      ASSERT_TRUE(idx["meta"]["parts"].contains(part)) << idx["meta"].dump();
      EXPECT_EQ(idx["meta"]["parts"][part]["stale"], false) << part << " " << idx["meta"].dump();
    }
    auto [js, jp] = get("/api/v1/market/indices?market=jp");
    ASSERT_EQ(js, 200) << jp.dump();
    ASSERT_EQ(jp["data"].size(), 1u);
    EXPECT_EQ(jp["data"][0]["symbol"], "JPI:N225");

    // Index futures: one live contract with its basis, one failed contract.
    auto [fs, fut] = get("/api/v1/market/index-futures");
    ASSERT_EQ(fs, 200) << fut.dump();
    ASSERT_EQ(fut["data"].size(), 8u);
    const char* codes[] = {"IF0", "IH0", "IC0", "IM0", "TS0", "TF0", "T0", "TL0"};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(fut["data"][i]["symbol"], std::string("CF:") + codes[i]);
    const auto& iff = fut["data"][0];
    EXPECT_EQ(iff["name"], "沪深300股指主连");
    EXPECT_EQ(iff["price"], 4020.0);
    EXPECT_NEAR(iff["change_pct"].get<double>(), (4020 / 3990.0 - 1) * 100, 1e-9);
    EXPECT_EQ(iff["underlying"], "SH:000300");
    EXPECT_EQ(iff["underlying_price"], 4000.0);
    EXPECT_NEAR(iff["basis"].get<double>(), 20, 1e-9);
    EXPECT_NEAR(iff["basis_pct"].get<double>(), 0.5, 1e-9);
    EXPECT_EQ(iff["oi"], 150000.0);
    EXPECT_TRUE(fut["data"][1]["price"].is_null());
    EXPECT_EQ(fut["data"][6]["price"], 100.5);
    EXPECT_NEAR(fut["data"][6]["change_pct"].get<double>(), 0.5, 1e-9);
    EXPECT_TRUE(fut["data"][6]["underlying"].is_null());
    EXPECT_TRUE(fut["data"][6]["basis"].is_null());
    EXPECT_EQ(fut["meta"]["note"], "1 个合约行情获取失败");
    EXPECT_EQ(fut["meta"]["parts"]["futures"]["stale"], false);

    // Mini K-line of a seeded stock.
    auto [ms, mini] = get("/api/v1/market/mini-kline/SH:600519?days=2");
    ASSERT_EQ(ms, 200) << mini.dump();
    EXPECT_EQ(mini["data"]["name"], "贵州茅台");
    EXPECT_EQ(mini["data"]["dates"], json::array({"2026-10-13", "2026-10-14"}));
    EXPECT_EQ(mini["data"]["closes"], json::array({1485.0, 1500.0}));
    EXPECT_NEAR(mini["data"]["change_pct"].get<double>(), (1500 / 1485.0 - 1) * 100, 1e-9);
    EXPECT_EQ(mini["meta"]["source"], "db");
    EXPECT_EQ(mini["meta"]["delay"], "eod");
    EXPECT_TRUE(mini["meta"]["parts"].is_null());

    struct Refusal {
      const char* path;
      int status;
      const char* message;
    } refusals[] = {
        {"/api/v1/market/indices?market=eu", 400, "参数校验失败"},
        {"/api/v1/market/mini-kline/SH:600519?days=1", 400, "参数校验失败"},
        {"/api/v1/market/mini-kline/SH:600519?days=121", 400, "参数校验失败"},
        {"/api/v1/market/mini-kline/SH:699999", 404, "证券代码不存在：SH:699999"},
    };
    for (const auto& r : refusals) {
      auto [s, body] = get(r.path);
      EXPECT_EQ(s, r.status) << r.path << " " << body.dump();
      EXPECT_EQ(body["error"]["message"], r.message) << r.path;
    }
    EXPECT_EQ(get("/api/v1/market/mini-kline/SH:699999").second["error"]["detail"]["symbol"], "SH:699999");

    // The API description names the three routes.
    auto [os, doc] = get("/openapi.json");
    ASSERT_EQ(os, 200);
    EXPECT_EQ(doc["paths"]["/api/v1/market/indices"]["get"]["summary"], "顶部指数卡片");
    const auto& params = doc["paths"]["/api/v1/market/indices"]["get"]["parameters"];
    ASSERT_EQ(params.size(), 1u) << params.dump();
    EXPECT_EQ(params[0]["name"], "market");
    EXPECT_EQ(params[0]["schema"]["description"], "市场");
    EXPECT_EQ(doc["paths"]["/api/v1/market/index-futures"]["get"]["summary"], "股指与国债期货卡片");
    EXPECT_EQ(doc["paths"]["/api/v1/market/mini-kline/{symbol}"]["get"]["summary"], "迷你 K 线");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qx
