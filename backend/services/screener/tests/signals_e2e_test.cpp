// The daily signals job and the signal and performance routes end to end: the
// real backend over a seeded folder (three A-shares, one with a turnover
// spike on the last session, and the CSI 300), the clock at 17:00 China on
// that Friday, no scheduler.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/backend_process.h"
#include "fake_upstream.h"

namespace qx::signals_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

json answer(const testing::HttpResult& r) { return json::parse(r.body); }

class SignalsBackend : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::unique_ptr<fake::FakeUpstream> up;
  static inline std::unique_ptr<testing::BackendProcess> p;

  static void SetUpTestSuite() {
    dir = testing::make_temp_dir("qx-signals-e2e");
    const auto days = testing::weekdays_ending("2026-10-16", 260);
    json secs = json::array(), bars = json::array();
    for (const char* s : {"SH:600000", "SH:600001", "SZ:000001"}) {
      secs.push_back({{"symbol", s}, {"market", "cn"}, {"type", "stock"}, {"board", "main"}, {"is_st", false},
                      {"delisted", false}, {"name", std::string(s) + "名"}, {"sw_l1_name", "银行"}});
      for (std::size_t i = 0; i < days.size(); ++i) {
        const bool spike = std::string(s) == "SH:600000" && i + 1 == days.size();
        bars.push_back({{"symbol", s}, {"date", days[i]}, {"open", 10}, {"high", 10.2}, {"low", 9.9}, {"close", 10.1},
                        {"volume", 1e6}, {"amount", 1e7}, {"turnover_pct", spike ? 6.0 : 1.0}});
      }
    }
    secs.push_back({{"symbol", "SH:000300"}, {"market", "cn"}, {"type", "index"}, {"delisted", false}});
    for (const auto& d : days)
      bars.push_back({{"symbol", "SH:000300"}, {"date", d}, {"open", 3900}, {"high", 3950}, {"low", 3880},
                      {"close", 3920}, {"volume", 1e9}, {"amount", 1e11}});
    std::ofstream(dir / "seed.json") << json{{"securities", secs}, {"bars_daily", bars}}.dump();
    const std::string cmd = std::string(QX_DEV_SEED) + " --data-dir " + (dir / "data").string() + " " +
                            (dir / "seed.json").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    up = std::make_unique<fake::FakeUpstream>();
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(up->url(), dir / "data", "2026-10-16T09:00:00Z"));
  }
  static void TearDownTestSuite() {
    testing::shut_down(p);
    up.reset();
    fs::remove_all(dir);
  }
  static json run_task(const std::string& task) {
    const auto r = testing::api_request(*p, "POST", "/api/v1/sync/tasks/" + task + "/run");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = answer(r)["data"]["job_id"];
    for (int i = 0; i < 1200; ++i) {
      const json j = answer(testing::api_request(*p, "GET", "/api/v1/jobs/" + id))["data"];
      if (j["status"] != "queued" && j["status"] != "running") return j;
      std::this_thread::sleep_for(100ms);
    }
    return json();
  }
  static int status(const std::string& path) { return testing::api_request(*p, "GET", path).status; }
};

TEST_F(SignalsBackend, DailyJobWaitsForFeaturesThenStoresAndServesTheDaysSignals) {
  for (const auto& t : answer(testing::api_request(*p, "GET", "/api/v1/sync/tasks"))["data"])
    if (t["id"] == "signals" || t["id"] == "signal_stats" || t["id"] == "signals_backfill" || t["id"] == "perf_backfill")
      EXPECT_TRUE(t["enabled"].get<bool>()) << t.dump();

  json job = run_task("signals");
  EXPECT_EQ(job["result"], json({{"skipped", "waiting_features"}, {"date", "2026-10-16"}})) << job.dump();
  ASSERT_EQ(run_task("features")["status"], "succeeded");
  job = run_task("signals");
  ASSERT_EQ(job["status"], "succeeded") << job.dump();
  EXPECT_EQ(job["result"]["date"], "2026-10-16");
  EXPECT_GE(job["result"]["events"].get<int>(), 1);
  EXPECT_EQ(run_task("signals")["result"], json({{"skipped", "already_done"}, {"date", "2026-10-16"}}));

  const json hits = answer(testing::api_request(*p, "GET", "/api/v1/screener/signals?ids=s6"))["data"];
  EXPECT_EQ(hits["date"], "2026-10-16");
  ASSERT_EQ(hits["rows"].size(), 1u) << hits.dump();
  EXPECT_EQ(hits["rows"][0]["symbol"], "SH:600000");
  EXPECT_EQ(hits["rows"][0]["name"], "SH:600000名");
  EXPECT_EQ(hits["rows"][0]["hits"][0]["signal_id"], "S6");
  EXPECT_EQ(hits["defs"].size(), 6u);
  EXPECT_EQ(answer(testing::api_request(*p, "GET", "/api/v1/screener/signals/defs"))["data"][4]["params"]["net_min"],
            30000000.0);
  for (const char* bad : {"/api/v1/screener/signals?combine=both", "/api/v1/screener/signals?universe=sp500",
                          "/api/v1/screener/signals?date=2026-1-1", "/api/v1/screener/performance/value_roe?years=0",
                          "/api/v1/screener/performance/value_roe?years=11"})
    EXPECT_EQ(status(bad), 400) << bad;

  const auto perf = answer(testing::api_request(*p, "GET", "/api/v1/screener/performance"));
  EXPECT_EQ(perf["data"].size(), 8u);
  EXPECT_TRUE(perf["meta"]["note"].is_string());
  const auto missing = testing::api_request(*p, "GET", "/api/v1/screener/performance/v1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(answer(missing)["error"]["detail"]["resource"], "performance");
  const auto one = answer(testing::api_request(*p, "GET", "/api/v1/screener/performance/value_roe?years=2"))["data"];
  EXPECT_EQ(one["kind"], "preset");
  // The day's advance found no saved state and built the curve over the feature days.
  EXPECT_FALSE(one["equity"].empty());
  EXPECT_EQ(one["equity"][0]["value"], 1.0);
  EXPECT_EQ(one["metrics"].size(), 9u);
}

}  // namespace
}  // namespace qx::signals_e2e
