// End to end: the real backend over a data folder whose market database holds
// one failed and one succeeded task; the status shows the four phases and the
// task list the stored bookkeeping; the fresh schema holds the store's tables.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "core/base/clock.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/testing/backend_process.h"
#include "core/testing/http_client.h"
#include "data/store/sync_state_repo.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using OrderedJson = nlohmann::ordered_json;

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-store-e2e-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(StoreEndToEnd, StatusPhasesTaskBookkeepingAndSchema) {
  TempFolder dir;
  {
    // The market database as an earlier run left it.
    auto duck = std::make_shared<db::DuckDB>(dir.path() / "market.duckdb");
    EXPECT_EQ(db::migrate_duck(*duck), 16);
    SyncStateRepo state(duck);
    state.mark_success("cn_symbols");
    state.mark_success("cn_eod");
    state.mark_error("cn_eod", "", "上游超时");
    duck->close();
  }
  testing::BackendOptions o;
  o.env["QUIBEX_KEYRING"] = "memory";
  o.data_dir = dir.path();
  o.args = {"--no-scheduler"};
  {
    testing::BackendProcess p(o);
    testing::HttpOptions h;
    h.headers = {{"X-Quibex-Token", p.token()}};
    auto status = testing::http_request("GET", p.base_url() + "/api/v1/system/status", "", h);
    ASSERT_EQ(status.status, 200) << status.body;
    const OrderedJson phases = OrderedJson::parse(status.body)["data"]["phases"];
    std::vector<std::string> keys;
    for (auto& [k, v] : phases.items()) {
      keys.push_back(k);
      EXPECT_TRUE(v == "pre" || v == "open" || v == "lunch" || v == "post" || v == "closed") << v;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"cn", "hk", "us", "cf"}));

    auto tasks = testing::http_request("GET", p.base_url() + "/api/v1/sync/tasks", "", h);
    ASSERT_EQ(tasks.status, 200) << tasks.body;
    int seen = 0;
    const OrderedJson list = OrderedJson::parse(tasks.body)["data"];
    for (const auto& t : list) {
      if (t["id"] == "cn_eod") {
        ++seen;
        EXPECT_EQ(t["last_error"], "上游超时");
        EXPECT_TRUE(t["last_success_at"].is_string());
      } else if (t["id"] == "cn_symbols") {
        ++seen;
        EXPECT_TRUE(t["last_error"].is_null());
        EXPECT_TRUE(t["last_success_at"].is_string());
      } else if (t["id"] == "cn_zt") {
        ++seen;
        EXPECT_TRUE(t["last_success_at"].is_null());
      }
    }
    EXPECT_EQ(seen, 3);
    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(20s));
  }
}

TEST(StoreEndToEnd, FreshDataFolderReachesTheLastVersionWithTheStoreTables) {
  TempFolder dir;
  testing::BackendOptions o;
  o.env["QUIBEX_KEYRING"] = "memory";
  o.data_dir = dir.path();
  o.args = {"--no-scheduler"};
  {
    testing::BackendProcess p(o);
    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(20s));
  }
  db::DuckDB duck(dir.path() / "market.duckdb");
  EXPECT_EQ(duck.scalar("SELECT max(version) FROM _schema_version").as_int(), 16);
  for (const char* t : {"trade_calendar", "securities", "sync_state", "bars_daily", "adj_factors", "bars_minute",
                        "daily_metrics", "groups", "group_members", "index_members", "group_daily"}) {
    EXPECT_TRUE(duck.table_exists(t)) << t;
  }
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'securities'").as_int(), 26);
  duck.close();
}

}  // namespace
}  // namespace qx
