// The real backend against the fake upstream serving the report providers'
// fixtures: the dragon-tiger backfill on a fresh data folder and its second
// run, the margin day with its message, and the Hong Kong source check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/db/duck.h"
#include "core/testing/backend_process.h"
#include "core/testing/eventually.h"
#include "core/testing/http_client.h"
#include "core/testing/ws_client.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

const std::filesystem::path kProviderFixtures = QX_PROVIDER_FIXTURES;

class FlowBackend : public ::testing::Test {
 protected:
  fake::FakeUpstream fake;
  std::filesystem::path dir;

  void SetUp() override {
    for (auto family : {"flow", "hkco", "finst", "cnevents"}) fake.load_fixtures(kProviderFixtures / family);
    dir = std::filesystem::temp_directory_path() /
          ("qx-flow-backend-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  testing::BackendOptions options(const char* now) {
    testing::BackendOptions o;
    o.env["QUIBEX_KEYRING"] = "memory";
    o.env["QUIBEX_UPSTREAM"] = fake.url();
    o.env["QUIBEX_TEST_NOW"] = now;
    // The sites' request intervals, a twentieth as long: the dragon-tiger
    // backfill asks the fake 74 times, whose answers need no spacing.
    o.env["QUIBEX_TEST_PACING"] = "0.05";
    o.data_dir = dir;
    o.args = {"--no-scheduler"};
    return o;
  }
};

struct Session {
  testing::BackendProcess& p;
  testing::HttpOptions h;
  testing::WsClient ws;

  explicit Session(testing::BackendProcess& proc) : p(proc) {
    h.headers = {{"X-Quibex-Token", p.token()}, {"Content-Type", "application/json"}};
    ws.connect(p.port(), "/ws?token=" + p.token());
    ws.send(R"({"op":"subscribe","topics":["system"]})");
  }
  json call(const std::string& method, const std::string& path) {
    auto r = testing::http_request(method, p.base_url() + path, "", h);
    return json::parse(r.body, nullptr, false);
  }
  // Runs a task by hand: its finished job and its sync_done event.
  std::pair<json, json> run(const std::string& task) {
    json ref = call("POST", "/api/v1/sync/tasks/" + task + "/run");
    const std::string id = ref["data"]["job_id"].get<std::string>();
    json job;
    EXPECT_TRUE(testing::eventually(
        [&] {
          job = call("GET", "/api/v1/jobs/" + id)["data"];
          return job["status"] == "succeeded" || job["status"] == "failed";
        },
        120s));
    json done;
    for (int i = 0; i < 200 && done.is_null(); ++i) {
      auto ev = ws.receive();
      if (!ev) break;
      auto* m = std::get_if<testing::WsClient::Message>(&*ev);
      if (!m) continue;
      json msg = json::parse(m->text, nullptr, false);
      const json& d = msg.contains("data") ? msg["data"] : msg;
      if (d.value("kind", "") == "sync_done" && d.value("task_id", "") == task) done = d;
    }
    return {job, done};
  }
};

TEST_F(FlowBackend, DragonTigerBackfillThenOnlyTheOpenMonth) {
  {
    testing::BackendProcess p(options("2026-12-13T10:00:00+08:00"));
    Session s(p);
    auto [first, done] = s.run("cn_lhb");
    ASSERT_EQ(first["status"], "succeeded") << first.dump();
    EXPECT_EQ(first["result"]["months"], 37);
    EXPECT_EQ(first["result"]["failed"], 0);
    EXPECT_EQ(fake.requests("/em.datacenter/").size(), 74u);  // the list and the institutions per month
    EXPECT_TRUE(done.value("ok", false)) << done.dump();

    fake.clear_log();
    auto [second, done2] = s.run("cn_lhb");
    EXPECT_EQ(second["result"]["months"], 1);
    auto asked = fake.requests("/em.datacenter/");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0].query.find("2026-12-01"), std::string::npos) << asked[0].query;
    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(30s));
  }
  db::DuckDB duck(dir / "market.duckdb");
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM sync_state WHERE task = 'cn_lhb_month'").as_int(), 36);
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM lhb_daily").as_int(), 3);
}

TEST_F(FlowBackend, MarginStoresBothExchangesOfThePreviousTradingDay) {
  {
    testing::BackendProcess p(options("2026-10-16T09:20:00+08:00"));
    Session s(p);
    auto [job, done] = s.run("cn_margin");
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["date"], "2026-10-15");
    EXPECT_EQ(job["result"]["rows"], 4);
    EXPECT_EQ(done["message"], "两融 2026-10-15：4 行");
    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(30s));
  }
  db::DuckDB duck(dir / "market.duckdb");
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM margin_daily WHERE date = DATE '2026-10-15' AND symbol LIKE 'SH:%'")
                .as_int(),
            2);
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM margin_daily WHERE symbol = 'SZ:159915'").as_int(), 1);
}

TEST_F(FlowBackend, SourceCheckServesTheFourHongKongCapabilities) {
  testing::BackendProcess p(options("2026-10-16T15:00:00+08:00"));
  Session s(p);
  json check = s.call("POST", "/api/v1/system/sources/check/HK:00700")["data"];
  int served = 0;
  for (const auto& item : check["items"]) {
    const auto cap = item["capability"].get<std::string>();
    if (cap == "hk.fin_indicator" || cap == "hk.company" || cap == "hk.southbound" || cap == "hk.dividends") {
      EXPECT_EQ(item["status"], "ok") << item.dump();
      ++served;
    }
  }
  EXPECT_EQ(served, 4) << check.dump();
  p.write_stdin("shutdown\n");
  ASSERT_TRUE(p.wait_exit(30s));
}

}  // namespace
}  // namespace qx
