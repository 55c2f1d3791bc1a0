// Screen runs, presets and their routes end to end: the real backend over a
// seeded folder (A-shares with an ST stock, an ETF on a watchlist, HS300
// constituents, two US gics members) whose feature rows are written before it
// starts; and a folder without features.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/testing/backend_process.h"
#include "fake_upstream.h"

namespace qx::screen_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Drives a running backend over HTTP and checks what the screener routes answer. The suite setup
// seeds a folder, writes feature rows straight into its database, starts the backend on it and
// builds a watchlist through the API; the fixture's tests then share that one process and that
// data, so expected orders and counts go back to the numbers inserted there. Requests go out
// through run or api_request and bodies are parsed by answer. The last test starts its own backend
// on a folder without features.
json answer(const testing::HttpResult& r) { return json::parse(r.body); }

// The members are static because the backend is started once for the suite; a test that changed
// the data would show in the others.
class ScreenRuns : public ::testing::Test {
 protected:
  static inline fs::path dir;
  // Must outlive p, which is given its address at start.
  static inline std::unique_ptr<fake::FakeUpstream> up;
  static inline std::unique_ptr<testing::BackendProcess> p;

  // The order matters: the seed tool has to run first because the inserts below expect
  // features_daily to exist, and the backend comes last, on finished feature rows.
  static void SetUpTestSuite() {
    dir = testing::make_temp_dir("qx-screen-runs");
    json secs = json::array();
    auto sec = [&](const std::string& s, const std::string& market, const std::string& type, bool st = false) {
      secs.push_back({{"symbol", s}, {"market", market}, {"type", type}, {"board", "main"}, {"is_st", st},
                      {"delisted", false}, {"name", s + "名"}});
    };
    // Only SH:600005 is an ST stock, so five of the six remain in the default universe.
    for (int i = 0; i < 6; ++i) sec("SH:60000" + std::to_string(i), "cn", "stock", i == 5);
    sec("SH:510300", "cn", "etf");
    sec("US:XOM", "us", "stock");
    sec("US:CVX", "us", "stock");
    json seed = {{"securities", secs},
                 {"index_members", json::array({{{"index_symbol", "SH:000300"}, {"symbol", "SH:600000"}},
                                                {{"index_symbol", "SH:000300"}, {"symbol", "SH:600001"}}})},
                 {"group_members", json::array({{{"taxonomy", "gics"}, {"group_code", "10"}, {"symbol", "US:XOM"}},
                                                {{"taxonomy", "gics"}, {"group_code", "10"}, {"symbol", "US:CVX"}}})}};
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // seed tool reads it.
    std::ofstream(dir / "seed.json") << seed.dump();
    const std::string cmd = std::string(QX_DEV_SEED) + " --data-dir " + (dir / "data").string() + " " +
                            (dir / "seed.json").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    {
      db::DuckDB duck(dir / "data" / "market.duckdb");
      for (const char* d : {"2026-10-15", "2026-10-16"}) {
        // The figures run in opposite directions: from SH:600000 to SH:600005 total_mv climbs from
        // 1e9 to 6e9 while amount falls from 6e8 to 1e8, so an order by size can't be mistaken for
        // one by turnover. pe_ttm goes 5, 10, 15, 20, 25, 30.
        for (int i = 0; i < 6; ++i)
          duck.execute(
              "INSERT INTO features_daily (symbol, date, market, close, change_pct, total_mv, pe_ttm, amount, "
              "sw_l1_name, is_st, list_days) VALUES (?, CAST(? AS DATE), 'cn', ?, ?, ?, ?, ?, '银行', ?, 300)",
              {"SH:60000" + std::to_string(i), d, 10.0 + i, 1.0, 1e9 * (i + 1), 5.0 * (i + 1), 1e8 * (6 - i), i == 5});
        // Both get the same total_mv, a tie, which is why the tests never spell out the order of
        // these two.
        for (const char* s : {"US:XOM", "US:CVX"})
          duck.execute(
              "INSERT INTO features_daily (symbol, date, market, close, total_mv, list_days) "
              "VALUES (?, CAST(? AS DATE), 'us', 100, 1e11, 300)",
              {s, d});
      }
      // DuckDB lets one process at a time open a file for writing, so this handle has to go before
      // the backend starts on the same folder.
      duck.close();
    }
    up = std::make_unique<fake::FakeUpstream>();
    // Saturday morning China time: Friday 2026-10-16 is the latest session.
    p = std::make_unique<testing::BackendProcess>(
        testing::suite_options(up->url(), dir / "data", "2026-10-16T22:40:00Z"));
    const json g = answer(testing::api_request(*p, "POST", "/api/v1/watchlists", R"({"name": "自选"})"));
    const std::string gid = g["data"]["id"].dump();
    // SH:510300 goes on the list although no feature row was written for it; the watchlist test
    // counts on that.
    ASSERT_EQ(testing::api_request(*p, "POST", "/api/v1/watchlists/" + gid + "/items",
                                   R"({"symbols": ["SH:600002", "SH:510300"]})")
                  .status,
              200);
  }
  // Reverse of the start: the backend stops before its upstream goes and before its folder is
  // deleted.
  static void TearDownTestSuite() {
    testing::shut_down(p);
    up.reset();
    fs::remove_all(dir);
  }
  static testing::HttpResult run(const json& body) {
    return testing::api_request(*p, "POST", "/api/v1/screener/run", body.dump());
  }
  // Keeps the order of the answer, so comparing the list checks the sorting too. Expects the data
  // part, not the whole answer.
  static std::vector<std::string> symbols(const json& data) {
    std::vector<std::string> out;
    for (const auto& r : data["rows"]) out.push_back(r["symbol"]);
    return out;
  }
};

TEST_F(ScreenRuns, EmptyDocumentAnswersTheLargestStocksOfTheLatestDay) {
  const auto r = run({{"dsl", json::object()}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json d = answer(r)["data"];
  EXPECT_EQ(d["date"], "2026-10-16");
  EXPECT_TRUE(d["screen_id"].is_null());
  EXPECT_EQ(d["universe"], "all");
  EXPECT_EQ(d["total_universe"], 5);  // the ST stock is left out
  EXPECT_EQ(symbols(d), (std::vector<std::string>{"SH:600004", "SH:600003", "SH:600002", "SH:600001", "SH:600000"}));
  EXPECT_EQ(d["columns"], json::array());
  EXPECT_TRUE(d["rows"][0]["score"].is_null());
  EXPECT_EQ(d["rows"][0]["reasons"], json::array());
  EXPECT_EQ(d["rows"][0]["name"], "SH:600004名");
  EXPECT_EQ(d["rows"][0]["industry"], "银行");
}

TEST_F(ScreenRuns, ConditionsReasonsScoresAndLimits) {
  // pe_ttm is 5, 10 and 15 for the first three; SH:600003 has exactly 20 and fails the strict
  // comparison.
  const json doc = {{"where", {{"field", "pe_ttm"}, {"op", "<"}, {"value", 20}}},
                    {"rank", {{"by", json::array({{{"field", "amount"}}})}}}};
  json d = answer(run({{"dsl", doc}}))["data"];
  EXPECT_EQ(symbols(d), (std::vector<std::string>{"SH:600000", "SH:600001", "SH:600002"}));
  // Scores are relative to the hits: 6e8 is the largest amount of the three and gets 100, 4e8 the
  // smallest and gets 0.
  EXPECT_EQ(d["rows"][0]["score"], 100.0);
  EXPECT_EQ(d["rows"][2]["score"], 0.0);
  EXPECT_EQ(d["rows"][0]["reasons"], json::array({"市盈率 TTM 5.0 倍（< 20.0 倍）"}));
  EXPECT_EQ(d["columns"], json::array({"pe_ttm", "amount"}));
  EXPECT_EQ(d["rows"][0]["metrics"], json({{"pe_ttm", 5.0}, {"amount", 6e8}}));
  // The caller's limit lowers the document's; the universe count stays whole.
  d = answer(run({{"dsl", json::object()}, {"limit", 2}}))["data"];
  EXPECT_EQ(d["rows"].size(), 2u);
  EXPECT_EQ(d["total_universe"], 5);
}

TEST_F(ScreenRuns, Universes) {
  json d = answer(run({{"dsl", json::object()}, {"universe", "watchlist"}}))["data"];
  EXPECT_EQ(d["total_universe"], 1);  // the ETF has no feature row
  EXPECT_EQ(symbols(d), std::vector<std::string>{"SH:600002"});
  // A past date screens today's constituents.
  d = answer(run({{"dsl", json::object()}, {"universe", "hs300"}, {"date", "2026-10-15"}}))["data"];
  EXPECT_EQ(d["date"], "2026-10-15");
  EXPECT_EQ(symbols(d), (std::vector<std::string>{"SH:600001", "SH:600000"}));
  const json us_all = answer(run({{"dsl", {{"market", "us"}}}}))["data"];
  const json sp500 = answer(run({{"dsl", {{"market", "us"}}}, {"universe", "sp500"}}))["data"];
  EXPECT_EQ(us_all["total_universe"], 2);
  EXPECT_EQ(symbols(us_all), symbols(sp500));
  // Each market refuses the other's index, and the detail repeats the name that was asked for.
  for (const auto& [market, universe] : {std::pair{"us", "hs300"}, std::pair{"cn", "sp500"}}) {
    const auto r = run({{"dsl", {{"market", market}}}, {"universe", universe}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(answer(r)["error"]["message"], "不支持的选股范围");
    EXPECT_EQ(answer(r)["error"]["detail"]["universe"], universe);
  }
}

TEST_F(ScreenRuns, FaultsOfTheBodyAndTheDocument) {
  // These break the request itself: dsl missing or not an object, a limit of 0 or 501, a date
  // without zero padding. They share one general message.
  for (const std::string body : {R"({})", R"({"dsl": []})", R"({"dsl": "x"})", R"({"dsl": {}, "limit": 0})",
                                 R"({"dsl": {}, "limit": 501})", R"({"dsl": {}, "date": "2025-3-1"})"}) {
    const auto r = testing::api_request(*p, "POST", "/api/v1/screener/run", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(answer(r)["error"]["message"], "参数校验失败") << body;
  }
  // The request is well formed here and the faults lie in the document. Both are collected, limit
  // 0 and the unknown field x, while the message names only the field.
  const auto bad = run({{"dsl", {{"limit", 0}, {"where", {{"field", "x"}}}}}});
  EXPECT_EQ(bad.status, 400);
  const json e = answer(bad)["error"];
  EXPECT_EQ(e["code"], "DSL_INVALID");
  EXPECT_EQ(e["message"], "未知字段：x");
  EXPECT_EQ(e["detail"]["errors"].size(), 2u);
  // A weekend date has no feature rows.
  const auto weekend = run({{"dsl", json::object()}, {"date", "2026-10-17"}});
  EXPECT_EQ(weekend.status, 409);
  EXPECT_EQ(answer(weekend)["error"]["code"], "DATA_NOT_READY");
  EXPECT_TRUE(answer(weekend)["error"]["detail"]["job_id"].is_null());
  // Nesting far beyond any limit is refused without harm.
  std::string deep = R"({"dsl": )";
  for (int i = 0; i < 50000; ++i) deep += R"({"not": )";
  deep += "{}";
  for (int i = 0; i < 50000; ++i) deep += "}";
  deep += "}";
  EXPECT_EQ(testing::api_request(*p, "POST", "/api/v1/screener/run", deep).status, 400);
  // The same process must still answer after the deep body.
  EXPECT_EQ(run({{"dsl", json::object()}}).status, 200);
}

TEST_F(ScreenRuns, Presets) {
  const json list = answer(testing::api_request(*p, "GET", "/api/v1/screener/presets"))["data"];
  ASSERT_EQ(list.size(), 8u);
  std::vector<std::string> ids;
  for (const auto& x : list) {
    ids.push_back(x["id"]);
    EXPECT_EQ(x["market"], "cn");
    EXPECT_EQ(x["dsl"]["version"], 1);
    // Searching the dumped text catches the field wherever it stands in the document.
    EXPECT_EQ(x["dsl"].dump().find("dividend_yield_pct"), std::string::npos);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"breakout", "canslim", "ma_bull", "macd_bottom_div", "momentum",
                                           "oversold_yang", "small_growth", "value_roe"}));
  const auto live = testing::api_request(*p, "GET", "/api/v1/screener/presets/value_roe/results?date=2026-10-16");
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(answer(live)["data"]["screen_id"], "value_roe");
  EXPECT_EQ(answer(live)["data"]["total_universe"], 5);
  const auto missing = testing::api_request(*p, "GET", "/api/v1/screener/presets/nope/results");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(answer(missing)["error"]["detail"]["resource"], "preset");
  EXPECT_EQ(answer(missing)["error"]["detail"]["id"], "nope");
  // A known preset still answers 400 for a date without zero padding.
  EXPECT_EQ(testing::api_request(*p, "GET", "/api/v1/screener/presets/value_roe/results?date=2026-1-1").status, 400);
}

TEST(ScreenRunsEmptyFolder, NoFeaturesYet) {
  const fs::path folder = testing::make_temp_dir("qx-screen-runs-empty");
  fake::FakeUpstream up;
  auto backend = std::make_unique<testing::BackendProcess>(testing::suite_options(up.url(), folder / "data"));
  const auto r = testing::api_request(*backend, "POST", "/api/v1/screener/run", R"({"dsl": {}})");
  // Same answer as for a day without rows: 409 and not an empty list of hits.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(answer(r)["error"]["code"], "DATA_NOT_READY");
  testing::shut_down(backend);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qx::screen_e2e
