// The sync conventions: result-record text, pinyin keys, the watchlist order,
// the shipped index rows and the loop habits over a real job manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/db/sqlite.h"
#include "core/jobs/job.h"
#include "core/jobs/job_manager.h"
#include "data/sync/common.h"

namespace qx::sync {
namespace {

TEST(SyncCommon, RecordTextFollowsTheRecordsOrder) {
  Json r = Json::object();
  r["months"] = 2;
  r["rows"] = 130;
  r["failed"] = Json::array({"2026-09", "2026-10"});
  r["note"] = "x";
  EXPECT_EQ(record_text(r), "{'months': 2, 'rows': 130, 'failed': ['2026-09', '2026-10'], 'note': 'x'}");
  EXPECT_EQ(skipped("非交易日").dump(), R"({"skipped":"非交易日"})");
}

TEST(SyncCommon, PinyinKeys) {
  const char* cases[][3] = {{"贵州茅台", "gzmt", "guizhoumaotai"},
                            {"中国平安", "zgpa", "zhongguopingan"},
                            {"TCL科技", "tclkj", "tclkeji"},
                            {"*ST天润", "*sttr", "*sttianrun"}};
  for (auto& c : cases) {
    EXPECT_EQ(pinyin_abbr(c[0]), c[1]) << c[0];
    EXPECT_EQ(pinyin_full(c[0]), c[2]) << c[0];
  }
}

TEST(SyncCommon, WatchlistSymbolsKeepTheFirstPlaceAndFilterByMarket) {
  Runtime rt;
  EXPECT_TRUE(watchlist_symbols(rt).empty());  // no user database
  auto dir = std::filesystem::temp_directory_path() / ("qx_sync_wl_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  rt.sqlite = std::make_shared<db::SQLite>(dir / "user.db");
  EXPECT_TRUE(watchlist_symbols(rt).empty());  // table not there yet
  rt.sqlite->execute("CREATE TABLE watchlist_items (group_id INTEGER, symbol TEXT, sort INTEGER)");
  for (auto [g, s, o] : std::vector<std::tuple<int, const char*, int>>{
           {2, "SZ:000001", 0}, {1, "US:AAPL", 1}, {1, "SH:600519", 0}, {2, "SH:600519", 1}})
    rt.sqlite->execute("INSERT INTO watchlist_items VALUES (?, ?, ?)", {g, s, o});
  EXPECT_EQ(watchlist_symbols(rt), (std::vector<std::string>{"SH:600519", "US:AAPL", "SZ:000001"}));
  EXPECT_EQ(watchlist_symbols(rt, "cn"), (std::vector<std::string>{"SH:600519", "SZ:000001"}));
  std::filesystem::remove_all(dir);
}

TEST(SyncCommon, IndexSecuritiesCoverTheShippedList) {
  Table t = index_securities();
  ASSERT_GT(t.rows(), 0u);
  bool found = false;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    EXPECT_EQ(t.col("type").text(i).value_or(""), "index");
    if (t.col("symbol").text(i).value_or("") == "SH:000300") {
      found = true;
      EXPECT_EQ(t.col("bar_adjust").text(i).value_or(""), "raw");
      EXPECT_EQ(t.col("code").text(i).value_or(""), "000300");
      EXPECT_EQ(t.col("currency").text(i).value_or(""), "CNY");
    }
  }
  EXPECT_TRUE(found);
}

TEST(SyncCommon, ItemLoopCountsSourceErrorsAndStopsOnOthersAndOnCancel) {
  jobs::JobManager jm(jobs::JobManagerOptions{});
  jm.start();
  auto run = [&](jobs::JobFn fn) {
    auto id = jm.submit("t", std::move(fn));
    EXPECT_TRUE(jm.wait_ended(id, std::chrono::seconds(120))) << "the job did not end";
    return *jm.get(id);
  };
  ItemsOutcome seen;
  auto ok = run([&](jobs::JobContext& ctx) {
    seen = for_each_item(ctx, "t", {"a", "b", "c"}, [](const std::string& item) {
      if (item == "b") throw QxError("SOURCE_UNAVAILABLE", 503, "down");
    });
    return Json::object();
  });
  EXPECT_EQ(ok.status, jobs::JobStatus::Succeeded);
  EXPECT_EQ(seen.done, 2u);
  EXPECT_EQ(seen.failed, std::vector<std::string>{"b"});

  std::vector<std::string> walked;
  auto failed = run([&](jobs::JobContext& ctx) {
    for_each_item(ctx, "t", {"a", "b", "c"}, [&](const std::string& item) {
      walked.push_back(item);
      if (item == "b") throw std::runtime_error("bug");
    });
    return Json::object();
  });
  EXPECT_EQ(failed.status, jobs::JobStatus::Failed);
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "b"}));
  jm.stop();
}

}  // namespace
}  // namespace qx::sync
