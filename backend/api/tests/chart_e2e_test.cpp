// Chart bars end to end: the real backend over a seeded folder, the fake
// upstream serving the providers' recorded answers, the test clock on a
// Saturday (last session Friday 2026-10-16).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kKLine = "/sina.money/quotes_service/api/json_v2.php/CN_MarketData.getKLineData";

class ChartBackend : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;

  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("qx-chart-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    std::string cmd = std::string(QX_DEV_SEED) + " --data-dir " + dir.string() + " " + QX_CHART_TEST_DIR +
                      "/fixtures/chart_seed.json >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fake = std::make_unique<fake::FakeUpstream>();
    fake->load_fixtures(QX_PROVIDER_FIXTURES);
    // Every stock's adjustment factors answer as the recorded one's.
    fake->add({"GET", "/sina.finance/realstock/company/*", "",
               {fake::Reply::text("var hfq = {\"total\": 1, \"data\": [{\"d\": \"2001-08-27\", \"f\": \"1.0000\"}]};")}});
    // The increments of these two symbols fail at every source.
    for (std::string code : {"sz000001", "sh600555"}) {
      fake->add({"GET", std::string(kKLine), code, {fake::Reply::text("down", 500)}});
    }
    testing::BackendOptions o;
    o.env["QUIBEX_KEYRING"] = "memory";
    o.env["QUIBEX_UPSTREAM"] = fake->url();
    o.env["QUIBEX_TEST_NOW"] = "2026-10-17T02:00:00Z";
    o.data_dir = dir;
    o.args = {"--no-scheduler"};
    p = std::make_unique<testing::BackendProcess>(o);
  }
  static void TearDownTestSuite() {
    if (p) {
      p->write_stdin("shutdown\n");
      p->wait_exit(30s);
      p.reset();
    }
    fake.reset();
    fs::remove_all(dir);
  }

  static testing::HttpResult get(const std::string& path) {
    testing::HttpOptions h;
    h.headers = {{"X-Quibex-Token", p->token()}};
    return testing::http_request("GET", p->base_url() + path, "", h);
  }
  static std::size_t kline_requests(std::string_view code) {
    std::size_t n = 0;
    for (const auto& r : fake->requests(kKLine)) {
      if (r.query.find(code) != std::string::npos && r.query.find("scale=240") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(ChartBackend, FirstChartBackfillsInsideTheRequestAndPagesReuseTheIndicators) {
  auto r = get("/api/v1/chart/bars?symbol=SH:600519&ind=MA(5,10,20);MACD(12,26,9);KDJ(9,3,3)");
  ASSERT_EQ(r.status, 200) << r.body;
  json b = json::parse(r.body);
  const json& d = b["data"];
  EXPECT_EQ(b["meta"]["source"], "db");
  EXPECT_EQ(d["timezone"], "UTC");
  EXPECT_EQ(d["price_precision"], 2);
  EXPECT_EQ(d["name"], "贵州茅台");
  ASSERT_EQ(d["bars"].size(), 3U);
  EXPECT_EQ(d["bars"][0]["timestamp"], 1791936000000LL);  // 2026-10-14T00:00:00Z
  EXPECT_FALSE(d["has_more"].get<bool>());
  for (auto k : {"MA.MA5", "MA.MA10", "MA.MA20", "MACD.DIF", "KDJ.K", "KDJ.D", "KDJ.J"}) {
    ASSERT_TRUE(d["ind"].contains(k)) << k << " " << d["ind"].dump();
    EXPECT_EQ(d["ind"][k].size(), 3U);
  }
  // An older page ending at the first page's oldest bar: empty, no more.
  auto older = get("/api/v1/chart/bars?symbol=SH:600519&limit=2&ind=MA(5,10,20)&end=" +
                   std::to_string(d["bars"][2]["timestamp"].get<std::int64_t>()));
  ASSERT_EQ(older.status, 200) << older.body;
  json o = json::parse(older.body)["data"];
  ASSERT_EQ(o["bars"].size(), 2U);
  EXPECT_EQ(o["bars"][1]["timestamp"], d["bars"][1]["timestamp"]);
  EXPECT_FALSE(o["has_more"].get<bool>());
}

TEST_F(ChartBackend, EightThreadsOnANewSymbolMakeOneBackfill) {
  std::vector<std::thread> ts;
  std::vector<int> status(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&status, i] { status[i] = get("/api/v1/chart/bars?symbol=SH:600500").status; });
  }
  for (auto& t : ts) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  EXPECT_EQ(kline_requests("sh600500"), 1U);
}

TEST_F(ChartBackend, FailingIncrementServesStoredBarsOnceWithANote) {
  auto r1 = get("/api/v1/chart/bars?symbol=SZ:000001&adjust=hfq");
  ASSERT_EQ(r1.status, 200) << r1.body;
  json b1 = json::parse(r1.body);
  EXPECT_TRUE(b1["meta"]["stale"].get<bool>());
  EXPECT_EQ(b1["meta"]["note"].get<std::string>().rfind("最新日线暂不可用：", 0), 0U) << b1["meta"];
  // hfq: each bar times its factor (2 from 2026-10-14 on).
  EXPECT_DOUBLE_EQ(b1["data"]["bars"][0]["close"].get<double>(), 10.5);
  EXPECT_DOUBLE_EQ(b1["data"]["bars"][1]["close"].get<double>(), 22);
  const std::size_t asked = kline_requests("sz000001");
  EXPECT_GE(asked, 1U);
  auto r2 = get("/api/v1/chart/bars?symbol=SZ:000001&adjust=qfq");
  ASSERT_EQ(r2.status, 200) << r2.body;
  json b2 = json::parse(r2.body);
  EXPECT_FALSE(b2["meta"]["stale"].get<bool>());
  EXPECT_TRUE(b2["meta"]["note"].is_null());
  EXPECT_EQ(kline_requests("sz000001"), asked);
  // qfq: divided by the latest factor.
  EXPECT_DOUBLE_EQ(b2["data"]["bars"][0]["close"].get<double>(), 5.25);
  EXPECT_DOUBLE_EQ(b2["data"]["bars"][1]["close"].get<double>(), 11);
}

TEST_F(ChartBackend, WeeklyBarsAreStampedWithTheirFirstTradingDay) {
  auto r = get("/api/v1/chart/bars?symbol=SH:600519&period=1w");
  ASSERT_EQ(r.status, 200) << r.body;
  json d = json::parse(r.body)["data"];
  ASSERT_EQ(d["bars"].size(), 1U);
  EXPECT_EQ(d["bars"][0]["timestamp"], 1791936000000LL);
  EXPECT_DOUBLE_EQ(d["bars"][0]["close"].get<double>(), 1712.5);
}

TEST_F(ChartBackend, Errors) {
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/v1/chart/bars?symbol=SH:999999&ind=MA(5,", 400, "指标规格格式错误：MA(5,"},
           {"/api/v1/chart/bars?symbol=SH:600519&period=2h", 400, "参数校验失败"},
           {"/api/v1/chart/bars?symbol=SH:600519&limit=0", 400, "参数校验失败"},
           {"/api/v1/chart/bars?symbol=SH:600519&limit=2001", 400, "参数校验失败"},
           {"/api/v1/chart/bars?symbol=SH:999999", 404, ""},
           {"/api/v1/chart/bars?symbol=SH:600555", 409, "这只证券暂时没有 K 线数据"},
       }) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (!c.message.empty()) {
      json e = json::parse(r.body, nullptr, false);
      EXPECT_EQ(e["error"]["message"], c.message) << c.path;
    }
  }
}

TEST_F(ChartBackend, IndicatorCatalogueAndAnalysisOverRealBars) {
  auto r = get("/api/v1/chart/indicators");
  ASSERT_EQ(r.status, 200) << r.body;
  json d = json::parse(r.body)["data"];
  ASSERT_EQ(d.size(), 19U);
  EXPECT_EQ(d[0]["id"], "MA");
  EXPECT_TRUE(d[0]["params"][0].contains("default"));
  auto a = get("/api/v1/analysis/rating?symbol=SH:600519");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body)["meta"]["parts"]["bars"]["source"], "db") << a.body;
}

}  // namespace
}  // namespace qx
