// The popularity snapshot job: its rows, and the real backend running it by
// hand against the fake upstream with one feed failing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/testing/backend_process.h"
#include "core/testing/eventually.h"
#include "core/testing/http_client.h"
#include "core/testing/ws_client.h"
#include "data/sync/hot_snap.h"
#include "fake_upstream.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

TEST(HotSnapRows, DropsRepeatedAndMissingSymbolsKeepingTheFirst) {
  Table list(std::vector<Column>{Column::of_f64("rank", {1, 2, 3, 4}),
                                 Column::of_text("symbol", {"SH:600519", "SH:600519", "", "SZ:000001"}),
                                 Column::of_text("name", {"贵州茅台", "again", "none", "平安银行"}),
                                 Column::of_f64("metric", {10, 20, 30, 40})});
  Table rows = sync::hot_snap::snapshot_rows(list, "ths", 1'700'000'000'000'000);
  ASSERT_EQ(rows.rows(), 2u);
  EXPECT_EQ(rows.column_names(), (std::vector<std::string>{"source", "ts", "symbol", "rank", "name", "metric",
                                                           "metric_prev", "rank_prev"}));
  EXPECT_EQ(*rows.col("name").text(0), "贵州茅台");
  EXPECT_EQ(rows.col("rank").number(1), 4);
  EXPECT_EQ(*rows.col("source").text(1), "ths");
  EXPECT_EQ(*rows.col("ts").integer(1), 1'700'000'000'000'000);
  EXPECT_TRUE(std::isnan(rows.col("rank_prev").number(0)));
}

struct SnapRun {
  json result;
  json sync_done;
};

TEST(HotSnapBackend, WritesTheWorkingFeedsAndRecordsTheFailingOne) {
  fake::FakeUpstream fake;
  fake.load_fixtures(std::filesystem::path(QX_PROVIDER_FIXTURES) / "hot");
  fake.on("GET", "/apewisdom/*", fake::Reply::json(R"({"error":"maintenance"})", 503));

  const auto dir = std::filesystem::temp_directory_path() / ("qx-hot-snap-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    testing::BackendOptions o;
    o.env["QUIBEX_KEYRING"] = "memory";
    o.env["QUIBEX_UPSTREAM"] = fake.url();
    o.data_dir = dir;
    testing::BackendProcess p(o);
    testing::HttpOptions h;
    h.headers = {{"X-Quibex-Token", p.token()}, {"Content-Type", "application/json"}};
    auto call = [&](const std::string& method, const std::string& path) {
      auto r = testing::http_request(method, p.base_url() + path, "", h);
      return json::parse(r.body, nullptr, false);
    };
    testing::WsClient ws;
    ws.connect(p.port(), "/ws?token=" + p.token());
    ws.send(R"({"op":"subscribe","topics":["system"]})");
    ws.send(R"({"op":"ping"})");
    for (int i = 0; i < 5; ++i) {  // the subscription holds once the pong is back
      auto ev = ws.receive();
      auto* m = ev ? std::get_if<testing::WsClient::Message>(&*ev) : nullptr;
      if (!m || json::parse(m->text, nullptr, false).value("type", "") == "pong") break;
    }

    // Both runs inside one minute, so that they share the snapshot time.
    while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count() % 60 > 30)
      std::this_thread::sleep_for(500ms);
    auto run_once = [&] {
      SnapRun out;
      json ref = call("POST", "/api/v1/sync/tasks/hot_snap/run");
      const std::string id = ref["data"]["job_id"].get<std::string>();
      json job;
      EXPECT_TRUE(testing::eventually(
          [&] {
            job = call("GET", "/api/v1/jobs/" + id)["data"];
            return job["status"] == "succeeded" || job["status"] == "failed";
          },
          60s));
      EXPECT_EQ(job["status"], "succeeded") << job.dump();
      out.result = job["result"];
      for (int i = 0; i < 50 && out.sync_done.is_null(); ++i) {
        auto ev = ws.receive();
        if (!ev) break;
        auto* m = std::get_if<testing::WsClient::Message>(&*ev);
        if (!m) break;
        json msg = json::parse(m->text, nullptr, false);
        const json& d = msg.contains("data") ? msg["data"] : msg;
        if (d.value("kind", "") == "sync_done" && d.value("task_id", "") == "hot_snap") out.sync_done = d;
      }
      return out;
    };
    SnapRun first = run_once();
    EXPECT_EQ(first.result["written"], json::parse(R"({"em":3,"ths":3})"));
    EXPECT_EQ(first.result["errors"], json::parse(R"({"apewisdom":"Reddit 讨论热度暂时无法获取"})"));
    ASSERT_FALSE(first.sync_done.is_null());
    EXPECT_EQ(first.sync_done["ok"], false);
    EXPECT_EQ(first.sync_done["message"], "em 3 行；ths 3 行；apewisdom 失败");

    json tasks = call("GET", "/api/v1/sync/tasks")["data"];
    bool marked = false;
    for (const auto& t : tasks)
      if (t["id"] == "hot_snap") marked = !t["last_success_at"].is_null();
    EXPECT_TRUE(marked);

    SnapRun second = run_once();
    EXPECT_EQ(second.result["written"], first.result["written"]);
    // The ranking feed was asked twice (no cache), the hot list with the day window.
    EXPECT_EQ(fake.requests("/em.emappdata/stockrank/getAllCurrentList").size(), 2u);
    auto ths = fake.requests("/ths.hot/");
    ASSERT_FALSE(ths.empty());
    EXPECT_NE(ths[0].query.find("type=day"), std::string::npos);

    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(30s));
  }
  {
    db::DuckDB duck(dir / "market.duckdb");
    Table t = duck.df("SELECT source, count(DISTINCT ts) AS snapshots, count(*) AS n FROM hot_snapshots "
                      "GROUP BY source ORDER BY source");
    ASSERT_EQ(t.rows(), 2u);
    EXPECT_EQ(*t.col("source").text(0), "em");
    EXPECT_EQ(t.col("snapshots").number(0), 1);
    EXPECT_EQ(t.col("n").number(0), 3);
    EXPECT_EQ(*t.col("source").text(1), "ths");
    EXPECT_EQ(t.col("n").number(1), 3);
    Table ts = duck.df("SELECT DISTINCT ts FROM hot_snapshots");
    ASSERT_EQ(ts.rows(), 1u);
    EXPECT_EQ(*ts.col("ts").integer(0) % 60'000'000, 0);
    duck.close();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qx
