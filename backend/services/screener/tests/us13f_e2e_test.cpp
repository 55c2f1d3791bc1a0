// The 13F download end to end: the real backend against the fake upstream
// serving SEC filing lists, folder indexes, cover pages and information
// tables (shaped as the SEC provider's fixtures) and a failing OpenFIGI.
// Amendment rules, the thousands scaling, merging, a filer that fails alone,
// the name-matching fallback, the tracked filers on a US stock's ownership
// page and a second run that finds nothing new.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/testing/backend_process.h"
#include "core/testing/eventually.h"
#include "core/testing/http_client.h"
#include "fake_upstream.h"
#include "services/screener/tests/sec_fake.h"

namespace qx::us13f_e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using sec_fake::Filing;
using sec_fake::Position;

class Us13fBackend : public ::testing::Test {
 protected:
  fake::FakeUpstream fake;
  std::filesystem::path dir;

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qx-us13f-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The US stock the issuer names are matched against.
    db::DuckDB duck(dir / "market.duckdb");
    db::migrate_duck(duck);
    duck.execute("INSERT INTO securities (symbol, market, type, name, en_name) VALUES "
                 "('US:AAPL', 'us', 'stock', '苹果', 'Apple Inc.')");
    duck.close();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(Us13fBackend, AmendmentsScalingMergingFallbackAndTheOwnershipPage) {
  const Position aapl_2022{"APPLE INC", "037833100", 1500, 100, ""};
  sec_fake::serve(fake, "1067983",
        {{"0000950123-22-000001", "2022-11-14", "2022-09-30", "13F-HR", "",
          {aapl_2022, {"COCA COLA CO", "191216100", 10, 5, ""}, {"COCA COLA CO", "191216100", 20, 10, ""},
           {"COCA COLA CO", "191216100", 4, 2, "Put"}}},
         {"0000950123-23-000004", "2023-05-01", "2023-03-31", "13F-HR/A", "RESTATEMENT",
          {{"EARLY AMENDMENT INC", "999999999", 1, 1, ""}}},
         {"0000950123-23-000002", "2023-05-15", "2023-03-31", "13F-HR", "", {{"APPLE INC", "037833100", 2000000, 110, ""}}},
         {"0000950123-23-000003", "2023-06-01", "2023-03-31", "13F-HR/A", "NEW HOLDINGS",
          {{"EXXON MOBIL CORP", "30231G102", 500, 7, ""}}},
         {"0000950123-23-000005", "2023-08-10", "2023-06-30", "13F-HR/A", "RESTATEMENT",
          {{"APPLE INC", "037833100", 3000000, 120, ""}}},
         {"0000950123-23-000006", "2023-11-10", "2023-09-30", "13F-HR/A", "NEW HOLDINGS",
          {{"APPLE INC", "037833100", 1, 1, ""}}}});
  // A second filer whose filing list is not JSON fails alone.
  fake.on("GET", "/sec.data/submissions/CIK0001649339.json", fake::Reply::text("<html>maintenance</html>"));
  fake.on("POST", "/openfigi/v3/mapping", fake::Reply::json(R"({"error":"busy"})", 500));

  testing::BackendOptions o;
  o.env["QUIBEX_KEYRING"] = "memory";
  o.env["QUIBEX_UPSTREAM"] = fake.url();
  o.env["QUIBEX_TEST_NOW"] = "2024-02-10T10:00:00+08:00";
  o.data_dir = dir;
  o.args = {"--no-scheduler"};
  {
    testing::BackendProcess p(o);
    sec_fake::Client c(p);
    // Without a contact the job sends nothing.
    json skipped = c.run("us13f");
    EXPECT_EQ(skipped["result"]["skipped"], "no_user_agent") << skipped.dump();
    EXPECT_TRUE(fake.requests("/sec.").empty());
    json list = c.call("GET", "/api/v1/gurus");
    EXPECT_EQ(list["meta"]["note"], "未设置 SEC User-Agent，13F 不会更新");

    c.call("PATCH", "/api/v1/settings", R"({"data.sec_user_agent":"Research Desk desk@example.org"})");
    // Keep Berkshire (seeded first) and Scion; drop the other seeded filers.
    const json filers = c.call("GET", "/api/v1/gurus?kind=us13f");
    for (const auto& g : filers["data"]) {
      const auto key = g["key"].get<std::string>();
      if (key != "0001067983" && key != "0001649339")
        c.call("DELETE", "/api/v1/gurus/" + std::to_string(g["id"].get<std::int64_t>()));
    }
    json job = c.run("us13f");
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["gurus"], 2);
    EXPECT_EQ(job["result"]["written"], 6);
    EXPECT_EQ(job["result"]["mapped"], 3);
    EXPECT_EQ(job["result"]["failed"], 1);

    json berkshire;
    const json all = c.call("GET", "/api/v1/gurus");
    for (const auto& g : all["data"])
      if (g["key"] == "0001067983") berkshire = g;
    EXPECT_EQ(berkshire["latest_period"], "2023-06-30");
    EXPECT_EQ(berkshire["n_holdings"], 1);
    const std::string holdings = "/api/v1/gurus/" + std::to_string(berkshire["id"].get<std::int64_t>()) + "/holdings";
    json q1 = c.call("GET", holdings + "?period=2023-03-31")["data"];
    EXPECT_EQ(q1["periods"], json::array({"2023-06-30", "2023-03-31", "2022-09-30"}));
    ASSERT_EQ(q1["holdings"].size(), 4u);  // two current rows, then two exits
    EXPECT_EQ(q1["holdings"][0]["cusip"], "037833100");
    EXPECT_EQ(q1["holdings"][0]["ticker"], "AAPL");  // by name: OpenFIGI failed
    EXPECT_EQ(q1["holdings"][0]["symbol"], "US:AAPL");
    EXPECT_EQ(q1["holdings"][1]["cusip"], "30231G102");
    EXPECT_EQ(q1["holdings"][1]["change_type"], "new");
    json first = c.call("GET", holdings + "?period=2022-09-30");
    EXPECT_NE(first["meta"]["note"].get<std::string>().find("没有上一期数据"), std::string::npos);

    json own = c.call("GET", "/api/v1/stock/US:AAPL/us-ownership");
    ASSERT_EQ(own["data"]["gurus"].size(), 1u) << own.dump();
    EXPECT_EQ(own["data"]["gurus"][0]["period"], "2023-06-30");
    EXPECT_EQ(own["data"]["gurus"][0]["shares"], 120.0);
    EXPECT_EQ(own["data"]["gurus"][0]["change_type"], "add");
    EXPECT_NE(own["meta"]["note"].get<std::string>().find("13F 为季度披露"), std::string::npos);

    json consensus = c.call("GET", "/api/v1/gurus/consensus?min_gurus=1");
    EXPECT_EQ(consensus["data"].size(), 1u);
    EXPECT_EQ(consensus["meta"]["note"], "报告期 2023-06-30；13F 为季度披露，最多延迟 45 天，不代表当前持仓");
    EXPECT_EQ(c.call("GET", "/api/v1/gurus/consensus?min_gurus=21")["error"]["message"], "参数校验失败");

    // Nothing new: the filing lists are asked for and nothing is written. The
    // period whose only filing gave no positions has no stored accession, so
    // its documents are read again; no stored period is.
    fake.clear_log();
    json again = c.run("us13f");
    EXPECT_EQ(again["result"]["written"], 0);
    EXPECT_EQ(fake.requests("/sec.data/submissions/").size(), 2u);
    for (const auto& r : fake.requests("/sec.archives/"))
      EXPECT_NE(r.path.find("/000095012323000006/"), std::string::npos) << r.path;
    p.write_stdin("shutdown\n");
    ASSERT_TRUE(p.wait_exit(30s));
  }
  db::DuckDB duck(dir / "market.duckdb");
  auto value = [&](const char* period, const char* cusip, const char* put_call) {
    return duck.scalar("SELECT value FROM us13f_holdings WHERE period = CAST(? AS DATE) AND cusip = ? AND put_call = ?",
                       {period, cusip, put_call});
  };
  EXPECT_EQ(value("2022-09-30", "037833100", "").as_double(), 1500000.0);  // thousands before 2023-01-03
  EXPECT_EQ(value("2022-09-30", "191216100", "").as_double(), 30000.0);    // two sub-accounts merged
  EXPECT_EQ(value("2022-09-30", "191216100", "PUT").as_double(), 4000.0);  // the put stays apart
  EXPECT_EQ(value("2023-06-30", "037833100", "").as_double(), 3000000.0);  // a lone restatement
  EXPECT_TRUE(value("2023-03-31", "999999999", "").is_null());             // filed before the base report
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM us13f_holdings WHERE period = DATE '2023-09-30'").as_int(), 0);
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM us13f_filings").as_int(), 4);
  EXPECT_EQ(duck.scalar("SELECT min(total_value) FROM us13f_filings WHERE period = DATE '2023-03-31'").as_double(),
            2000500.0);
  EXPECT_EQ(duck.scalar("SELECT count(*) FROM cusip_map").as_int(), 0);  // the fallback stores no mapping
  EXPECT_EQ(duck.scalar("SELECT last_error FROM sync_state WHERE task = 'us13f' AND scope = '0001649339'")
                .as_text()
                .empty(),
            false);
}

}  // namespace
}  // namespace qx::us13f_e2e
