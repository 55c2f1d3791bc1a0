// The daily signals job and the signal and performance routes end to end: the
// real backend over a seeded folder (three A-shares, one with a turnover
// spike on the last session, and the CSI 300), the clock at 17:00 China on
// that Friday, then restarted at 17:45 over the same folder, no scheduler.
// The job waits for the features, then gives up with a failed notice, then
// stores the day's signals, announces them on the socket and tags the
// watchlist's hit; the one-off backfills hand over to each other once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/backend_process.h"
#include "core/testing/ws_client.h"
#include "fake_upstream.h"

namespace qx::signals_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The status code is not looked at, so error bodies are parsed the same way as good ones. A body
// that is not JSON throws and fails the test that asked.
json answer(const testing::HttpResult& r) { return json::parse(r.body); }

// The folder, the fake upstream and the backend are static and set up once for the suite, so the
// second test works on whatever the first one stored. A restart through start() replaces the
// process but keeps the folder, which is how a later clock time can be tried on the same data.
class SignalsBackend : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::unique_ptr<fake::FakeUpstream> up;
  static inline std::unique_ptr<testing::BackendProcess> p;

  static void SetUpTestSuite() {
    dir = testing::make_temp_dir("qx-signals-e2e");
    // 260 sessions leave room for the 250-day windows and for the 120 bars that the turnover
    // signal asks for.
    const auto days = testing::weekdays_ending("2026-10-16", 260);
    json secs = json::array(), bars = json::array();
    for (const char* s : {"SH:600000", "SH:600001", "SZ:000001"}) {
      secs.push_back({{"symbol", s}, {"market", "cn"}, {"type", "stock"}, {"board", "main"}, {"is_st", false},
                      {"delisted", false}, {"name", std::string(s) + "名"}, {"sw_l1_name", "银行"}});
      for (std::size_t i = 0; i < days.size(); ++i) {
        // The last bar of SH:600000 turns over 6.0 against 1.0 on the sessions before it, six
        // times its usual level. That one bar is what the signal, the watchlist tag and the socket
        // count below rest on.
        const bool spike = std::string(s) == "SH:600000" && i + 1 == days.size();
        bars.push_back({{"symbol", s}, {"date", days[i]}, {"open", 10}, {"high", 10.2}, {"low", 9.9}, {"close", 10.1},
                        {"volume", 1e6}, {"amount", 1e7}, {"turnover_pct", spike ? 6.0 : 1.0}});
      }
    }
    secs.push_back({{"symbol", "SH:000300"}, {"market", "cn"}, {"type", "index"}, {"delisted", false}});
    for (const auto& d : days)
      bars.push_back({{"symbol", "SH:000300"}, {"date", d}, {"open", 3900}, {"high", 3950}, {"low", 3880},
                      {"close", 3920}, {"volume", 1e9}, {"amount", 1e11}});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the seeder reads it.
    std::ofstream(dir / "seed.json") << json{{"securities", secs}, {"bars_daily", bars}}.dump();
    const std::string cmd = std::string(QX_DEV_SEED) + " --data-dir " + (dir / "data").string() + " " +
                            (dir / "seed.json").string() + " >/dev/null 2>&1";
    // The seeder's output is thrown away, so its exit code is the one sign of failure. It has to
    // finish before start() opens a backend on the same folder.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    up = std::make_unique<fake::FakeUpstream>();
    // 09:00 UTC is 17:00 in China, eight hours ahead. The fake upstream must exist by now because
    // start() reads its URL.
    start("2026-10-16T09:00:00Z");
  }
  static void start(const std::string& now) {
    // The old process has to be gone before the new one opens the same data folder. On the first
    // call the pointer is still empty.
    testing::shut_down(p);
    p = std::make_unique<testing::BackendProcess>(testing::suite_options(up->url(), dir / "data", now));
  }
  static void TearDownTestSuite() {
    // The backend stops first because it was given the fake upstream's URL and works in the
    // folder, both of which are removed next.
    testing::shut_down(p);
    up.reset();
    fs::remove_all(dir);
  }
  // Starts a task by hand and polls its job until it has ended, then returns the job as the API
  // shows it. Callers check the status or result themselves, since a failed job is returned like a
  // successful one.
  static json run_task(const std::string& task) {
    const auto r = testing::api_request(*p, "POST", "/api/v1/sync/tasks/" + task + "/run");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = answer(r)["data"]["job_id"];
    // 1200 polls 100 ms apart give the job about two minutes. After that a null value is returned,
    // so a caller's comparison fails instead of the test hanging.
    for (int i = 0; i < 1200; ++i) {
      const json j = answer(testing::api_request(*p, "GET", "/api/v1/jobs/" + id))["data"];
      if (j["status"] != "queued" && j["status"] != "running") return j;
      std::this_thread::sleep_for(100ms);
    }
    return json();
  }
  static int status(const std::string& path) { return testing::api_request(*p, "GET", path).status; }
  static json jobs_of(const std::string& kind) {
    return answer(testing::api_request(*p, "GET", "/api/v1/jobs?kind=" + kind))["data"];
  }
};

// The `system` messages of the socket until `done` says stop or 15 s pass.
void read_system(testing::WsClient& ws, const std::function<bool(const json&)>& done) {
  // The deadline covers the whole call, not one message, so a steady stream of unrelated messages
  // cannot keep it going.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    auto ev = ws.receive(200ms);
    if (!ev) continue;
    auto* m = std::get_if<testing::WsClient::Message>(&*ev);
    // An event that is not a message ends the reading early. The caller notices because the value
    // it was waiting for is still unset.
    if (!m) return;
    // With exceptions off, bad JSON gives a discarded value. It has no "data" and is not an
    // object, so it is passed over without ending the loop.
    const json msg = json::parse(m->text, nullptr, false);
    const json& data = msg.contains("data") ? msg["data"] : msg;
    if (data.is_object() && done(data)) return;
  }
}

TEST_F(SignalsBackend, DailyJobWaitsForFeaturesThenStoresAndServesTheDaysSignals) {
  // The answer is held in a named variable for the length of the loop. Looping straight over a
  // part of the temporary would leave the reference dangling.
  for (const json tasks = answer(testing::api_request(*p, "GET", "/api/v1/sync/tasks")); const auto& t : tasks["data"]) {
    if (t["id"] == "signals" || t["id"] == "signal_stats" || t["id"] == "signals_backfill" || t["id"] == "perf_backfill") {
      EXPECT_TRUE(t["enabled"].get<bool>()) << t.dump();
    }
  }

  // No features have been computed and it is only 17:00, so the job ends as skipped and leaves the
  // day open for a later run.
  json job = run_task("signals");
  EXPECT_EQ(job["result"], json({{"skipped", "waiting_features"}, {"date", "2026-10-16"}})) << job.dump();

  // 17:45: the day's features never came, so the run records the failure.
  start("2026-10-16T09:45:00Z");
  testing::WsClient ws;
  // The port and the token belong to the restarted process, so the socket is opened after start().
  // Subscribing before the task runs keeps the failure notice from being missed.
  ws.connect(p->port(), "/ws?token=" + p->token());
  ws.send(R"({"op":"subscribe","topics":["system"]})");
  job = run_task("signals");
  EXPECT_EQ(job["result"], json({{"error", "features_not_ready"}, {"date", "2026-10-16"}})) << job.dump();
  json failed;
  read_system(ws, [&](const json& d) {
    if (d.value("kind", "") == "sync_done" && d.value("task_id", "") == "signals") failed = d;
    return !failed.is_null();
  });
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  EXPECT_EQ(failed["message"], "2026-10-16 的选股特征没有生成，异动信号未计算");
  for (const json tasks = answer(testing::api_request(*p, "GET", "/api/v1/sync/tasks")); const auto& t : tasks["data"])
    if (t["id"] == "signals") {
      // The task list keeps the cause alone, while the notice above adds that the signals were not
      // computed.
      EXPECT_EQ(t["last_error"], "2026-10-16 的选股特征没有生成") << t.dump();
    }

  // The clock has not moved since the failure, so this also shows that a recorded failure does not
  // stop a later run on the same day once the features exist.
  ASSERT_EQ(run_task("features")["status"], "succeeded");
  job = run_task("signals");
  ASSERT_EQ(job["status"], "succeeded") << job.dump();
  EXPECT_EQ(job["result"]["date"], "2026-10-16");
  const int n_events = job["result"]["events"].get<int>();
  EXPECT_GE(n_events, 1);
  int picked = 0;
  // The job reports a number for each preset, and the closing notice gives their sum, so the sum
  // is built here to compare with it.
  for (const auto& [preset, n] : job["result"]["presets"].items()) picked += n.get<int>();
  bool updated = false;
  json done;
  // The two messages may come in either order, so reading goes on until both are in. Asking for a
  // true "ok" keeps a failed notice from being taken for this one.
  read_system(ws, [&](const json& d) {
    if (d.value("kind", "") == "data_updated" && d.value("scope", "") == "signals") updated = true;
    if (d.value("kind", "") == "sync_done" && d.value("task_id", "") == "signals" && d.value("ok", false)) done = d;
    return updated && !done.is_null();
  });
  EXPECT_TRUE(updated);
  EXPECT_EQ(done["message"],
            "2026-10-16：信号 " + std::to_string(n_events) + " 条，预设 " + std::to_string(picked) + " 只")
      << done.dump();
  // The day is stored now, so a repeat run ends without computing it again.
  EXPECT_EQ(run_task("signals")["result"], json({{"skipped", "already_done"}, {"date", "2026-10-16"}}));

  // The watchlist tags the stock with the day's signal, and only that one.
  const auto group = answer(testing::api_request(*p, "POST", "/api/v1/watchlists", R"({"name":"异动"})"))["data"];
  const std::string gid = std::to_string(group["id"].get<std::int64_t>());
  ASSERT_EQ(testing::api_request(*p, "POST", "/api/v1/watchlists/" + gid + "/items",
                                 R"({"symbols":["SH:600000","SZ:000001"]})")
                .status,
            200);
  const auto quotes = answer(testing::api_request(*p, "GET", "/api/v1/watchlists/" + gid + "/quotes"))["data"];
  ASSERT_EQ(quotes.size(), 2u) << quotes.dump();
  for (const auto& row : quotes) {
    const bool hit = std::find(row["tags"].begin(), row["tags"].end(), "signal_hit") != row["tags"].end();
    // The comparison works both ways: SH:600000 must carry the tag and SZ:000001 must not.
    EXPECT_EQ(hit, row["symbol"] == "SH:600000") << row.dump();
  }

  // The route takes the id in lower case, while the hit comes back with the upper-case "S6".
  const json hits = answer(testing::api_request(*p, "GET", "/api/v1/screener/signals?ids=s6"))["data"];
  EXPECT_EQ(hits["date"], "2026-10-16");
  ASSERT_EQ(hits["rows"].size(), 1u) << hits.dump();
  EXPECT_EQ(hits["rows"][0]["symbol"], "SH:600000");
  EXPECT_EQ(hits["rows"][0]["name"], "SH:600000名");
  EXPECT_EQ(hits["rows"][0]["hits"][0]["signal_id"], "S6");
  // The filter narrows the rows, not the definitions: all six come back although one id was asked
  // for.
  EXPECT_EQ(hits["defs"].size(), 6u);
  // Index 4 is the fifth definition, S5, whose minimum net buy is 30 million.
  EXPECT_EQ(answer(testing::api_request(*p, "GET", "/api/v1/screener/signals/defs"))["data"][4]["params"]["net_min"],
            30000000.0);
  // The two year values lie just outside what is accepted, at 0 and 11, and the date lacks its
  // leading zeros.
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
  // The curve is a net value that starts at 1.0, so later points read as growth since the first
  // day.
  EXPECT_EQ(one["equity"][0]["value"], 1.0);
  EXPECT_EQ(one["metrics"].size(), 9u);
}

TEST_F(SignalsBackend, OneOffBackfillsHandOverOnceAndFillTheStatistics) {
  // This is the one task started by hand here. The two jobs awaited below must come from the
  // hand-over.
  ASSERT_EQ(run_task("features_backfill")["status"], "succeeded");
  // The preset curves follow on their own, then the signal history with its statistics.
  // The chain runs for two minutes on two busy cores; the bound only guards
  // against a hang.
  json last;
  const auto give_up = std::chrono::steady_clock::now() + 480s;
  while (last.is_null() && std::chrono::steady_clock::now() < give_up) {
    const json jobs = jobs_of("signals_backfill");
    // The list is empty until the hand-over reaches this job, so an empty answer means keep
    // waiting, not failure.
    if (!jobs.empty() && jobs[0]["status"] != "queued" && jobs[0]["status"] != "running") last = jobs[0];
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(last.is_null()) << "signals_backfill never ran";
  EXPECT_EQ(last["status"], "succeeded") << last.dump();
  EXPECT_TRUE(last["result"]["events"].is_number_integer()) << last.dump();
  // The curves come before the signal history in the chain, so with the latter finished this job
  // must have ended too.
  const json perf = jobs_of("perf_backfill");
  ASSERT_EQ(perf.size(), 1u) << perf.dump();
  EXPECT_EQ(perf[0]["status"], "succeeded") << perf.dump();
  EXPECT_EQ(perf[0]["result"].size(), 8u) << perf.dump();  // one curve per preset

  const json defs = answer(testing::api_request(*p, "GET", "/api/v1/screener/signals/defs"))["data"];
  ASSERT_EQ(defs.size(), 6u);
  for (const auto& d : defs) EXPECT_EQ(d["stats"].size(), 8u) << d.dump();  // 48 rows in all
  for (const json tasks = answer(testing::api_request(*p, "GET", "/api/v1/sync/tasks")); const auto& t : tasks["data"])
    if (t["id"] == "signal_stats") {
      // Nothing in this test runs signal_stats, so its success time has to come from work done
      // along the chain.
      EXPECT_FALSE(t["last_success_at"].is_null()) << t.dump();
    }

  // A second feature backfill hands over nothing: each link ran once.
  ASSERT_EQ(run_task("features_backfill")["status"], "succeeded");
  // A job that should not start needs a moment to show up in the list, otherwise the counts below
  // would pass too early.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(jobs_of("perf_backfill").size(), 1u);
  EXPECT_EQ(jobs_of("signals_backfill").size(), 1u);
}

}  // namespace
}  // namespace qx::signals_e2e
