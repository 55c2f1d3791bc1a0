// The screener's feature tasks and field catalogue end to end: the real
// backend over a folder seeded by quibex-dev-seed (A-shares with their index
// and a popularity snapshot, a US stock in the gics taxonomy), the clock on a
// Saturday morning, no scheduler; and an empty folder's catalogue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/db/duck.h"
#include "core/testing/backend_process.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A security row for the seed. Each market fills only its own sector column: "cn" gets sw_l1_name,
// "us" gets gics_sector, and the other one is null. The index row goes through here too, so it
// carries the same industry name as the stocks.
json security(const std::string& symbol, const std::string& market, const std::string& type) {
  return {{"symbol", symbol}, {"market", market}, {"type", type}, {"board", "main"}, {"is_st", false},
          {"delisted", false}, {"sw_l1_name", market == "cn" ? json("银行") : json()},
          {"gics_sector", market == "us" ? json("Energy") : json()}};
}

// Appends one bar per day to rows, so several symbols can share one array. The close is a slow
// sine wave on a small upward drift, which makes prices vary while staying the same on every run.
// With base 10, day 0 closes at 10, with high 10.1, low 9.9 and amount 1e7.
void add_bars(json& rows, const std::string& symbol, const std::vector<std::string>& days, double base) {
  for (std::size_t i = 0; i < days.size(); ++i) {
    const double c = base + std::sin(static_cast<double>(i) / 9.0) + 0.01 * static_cast<double>(i);
    rows.push_back({{"symbol", symbol}, {"date", days[i]}, {"open", c}, {"high", c * 1.01}, {"low", c * 0.99},
                    {"close", c}, {"volume", 1e6}, {"amount", c * 1e6}, {"turnover_pct", 1.5}});
  }
}

json body_of(const testing::HttpResult& r) { return json::parse(r.body); }

// The folder, the fake upstream and the backend process are static: they are built once for the
// suite and shared by its tests. A test that stops the backend, as the one below does, leaves none
// running for a test added after it.
class ScreenerBackend : public ::testing::Test {
 protected:
  static inline fs::path dir, data;
  static inline std::unique_ptr<fake::FakeUpstream> fake;
  static inline std::unique_ptr<testing::BackendProcess> p;

  static void SetUpTestSuite() {
    dir = testing::make_temp_dir("qx-screener-e2e");
    // 2026-10-16 is a Friday, so the last seeded bar falls on the session just before the
    // backend's Saturday clock.
    const auto days = testing::weekdays_ending("2026-10-16", 260);
    json secs = json::array(), bars = json::array();
    for (const char* s : {"SH:600000", "SH:600001", "SZ:000001"}) {
      secs.push_back(security(s, "cn", "stock"));
      // The base is taken from the number of bars already added, which keeps the stocks apart:
      // with 260 bars each, 0, 260 and 520 modulo 7 give bases 10, 11 and 12.
      add_bars(bars, s, days, 10 + static_cast<double>(bars.size() % 7));
    }
    secs.push_back(security("SH:000300", "cn", "index"));
    add_bars(bars, "SH:000300", days, 3900);
    secs.push_back(security("US:XOM", "us", "stock"));
    add_bars(bars, "US:XOM", days, 110);
    json seed = {{"securities", secs},
                 {"bars_daily", bars},
                 {"group_members", json::array({{{"taxonomy", "gics"}, {"group_code", "10"}, {"symbol", "US:XOM"}}})},
                 // Friday's last popularity snapshot (15:00 China).
                 {"hot_snapshots", json::array({{{"source", "em"}, {"ts", "2026-10-16T07:00:00Z"},
                                                 {"symbol", "SH:600000"}, {"rank", 12.0}}})}};
    const fs::path file = dir / "seed.json";
    // The temporary stream closes at the end of this statement, so the whole seed is on disk
    // before the seeder reads it.
    std::ofstream(file) << seed.dump();
    data = dir / "data";
    const std::string cmd =
        std::string(QX_DEV_SEED) + " --data-dir " + data.string() + " " + file.string() + " >/dev/null 2>&1";
    // The seeder must have finished before the backend starts, because DuckDB does not let two
    // processes hold one database file open for writing.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Built before the backend, which takes its URL as an option, and released after it in
    // TearDownTestSuite.
    fake = std::make_unique<fake::FakeUpstream>();
    // Saturday 06:40 China: Friday is the last session of both markets.
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(fake->url(), data, "2026-10-16T22:40:00Z"));
  }
  static void TearDownTestSuite() {
    // The test stops the backend itself on its way to the database; this call also covers a test
    // that ended early at an ASSERT.
    testing::shut_down(p);
    fake.reset();
    fs::remove_all(dir);
  }

  // Polls the job until it leaves "queued" and "running", so a failed job is returned as well and
  // the caller must check the status. After 600 polls, about 60 seconds of sleeping, it gives up
  // and returns null.
  static json finished_job(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      const json j = body_of(testing::api_request(*p, "GET", "/api/v1/jobs/" + id))["data"];
      const std::string status = j["status"];
      if (status != "queued" && status != "running") return j;
      std::this_thread::sleep_for(100ms);
    }
    return json();
  }
};

TEST_F(ScreenerBackend, FeatureTasksRunAndKeepTheLastSessionsEventFields) {
  const json tasks = body_of(testing::api_request(*p, "GET", "/api/v1/sync/tasks"))["data"];
  // Counts the two feature tasks found. Without it the loop would pass when they are absent from
  // the list, as it does for the three ids checked below.
  int seen = 0;
  for (const auto& t : tasks) {
    if (t["id"] == "features" || t["id"] == "features_backfill") {
      EXPECT_TRUE(t["enabled"].get<bool>()) << t.dump();
      ++seen;
    }
    if (t["id"] == "perf_backfill" || t["id"] == "signals" || t["id"] == "signals_backfill") {
      EXPECT_TRUE(t["enabled"].get<bool>()) << t.dump();
    }
  }
  EXPECT_EQ(seen, 2);

  const auto run = testing::api_request(*p, "POST", "/api/v1/sync/tasks/features/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const json job = finished_job(body_of(run)["data"]["job_id"]);
  ASSERT_EQ(job["status"], "succeeded") << job.dump();
  // The row counts the job reports for each market, compared with the table itself once the
  // backend has stopped.
  const std::int64_t cn = job["result"]["cn"], us = job["result"]["us"];
  EXPECT_GT(cn, 0);
  EXPECT_GT(us, 0);

  const json fields = body_of(testing::api_request(*p, "GET", "/api/v1/screener/fields?market=cn"));
  ASSERT_EQ(fields["data"].size(), 97u);
  // All four cn securities carry the same industry, and the list holds it once.
  EXPECT_EQ(fields["data"][0]["enum_values"], json::array({"银行"}));
  const auto bad = testing::api_request(*p, "GET", "/api/v1/screener/fields?market=hk");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_of(bad)["error"]["message"], "参数校验失败");
  // Without a market the catalogue has one field more than the 97 for cn.
  EXPECT_EQ(body_of(testing::api_request(*p, "GET", "/api/v1/screener/fields"))["data"].size(), 98u);

  // The backend has to let go of the database file before this process can open it.
  testing::shut_down(p);
  db::DuckDB duck(data / "market.duckdb");
  // The seed holds no feature rows, so the table's count must equal what this one run reported.
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM features_daily WHERE market = 'cn'").as_int(), cn);
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM features_daily WHERE market = 'us'").as_int(), us);
  // Friday's rows were written with the event step on Saturday morning.
  EXPECT_EQ(duck.scalar("SELECT hot_rank_em FROM features_daily WHERE symbol = 'SH:600000' AND date = DATE '2026-10-16'")
                .as_int(),
            12);
  duck.close();
}

// Runs outside the fixture, on its own folder that no seeder has filled.
TEST(ScreenerEmptyFolder, EnumFieldsAnswerEmptyLists) {
  const fs::path folder = testing::make_temp_dir("qx-screener-empty");
  fake::FakeUpstream up;
  auto backend = std::make_unique<testing::BackendProcess>(testing::suite_options(up.url(), folder / "data"));
  const json all = body_of(testing::api_request(*backend, "GET", "/api/v1/screener/fields"))["data"];
  ASSERT_EQ(all.size(), 98u);
  // An enum field with no securities to draw values from answers an empty list, while the third
  // field, which has no list at all, answers null. Clients can tell the two cases apart.
  EXPECT_EQ(all[0]["enum_values"], json::array());
  EXPECT_EQ(all[1]["enum_values"], json::array());
  EXPECT_TRUE(all[2]["enum_values"].is_null());
  testing::shut_down(backend);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qx
