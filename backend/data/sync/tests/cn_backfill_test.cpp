// The A-share history backfill with a stub per-symbol loader, a manual clock
// and a recording first-run chain: order, resumption, the 2 % rule, pauses.
#include <nlohmann/json.hpp>

#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "data/sync/cn_backfill.h"
#include "sync_fixture.h"

namespace qx::sync_test {
namespace {

namespace bf = sync::cn_backfill;

class Backfill : public SyncRuntime {
 protected:
  std::vector<std::string> stocks;
  std::vector<std::string> loaded;
  int chain_calls = 0;
  // What the loader does per call: nullptr succeeds.
  std::function<void(const std::string&)> fault = [](const std::string&) {};

  void SetUp() override {
    SyncRuntime::SetUp();
    std::vector<std::string> market, type;
    Column delisted("delisted", ColType::Bool);
    for (int i = 0; i < 100; ++i) {
      stocks.push_back("SH:" + std::to_string(600000 + i));
      market.push_back("cn");
      type.push_back("stock");
      delisted.push_bool(false);
    }
    rt->securities->upsert(Table({texts("symbol", stocks), texts("market", market), texts("type", type), delisted}),
                           {"symbol", "market", "type", "delisted"});
    bf::set_backfill_one([this](Runtime& r, const std::string& s) {
      loaded.push_back(s);
      fault(s);
      r.sync_state->mark_success(bf::TASK, s);
    });
    bf::set_on_complete([this](Runtime&) { ++chain_calls; });
  }
  void TearDown() override {
    bf::set_backfill_one(nullptr);
    bf::set_on_complete(nullptr);
    SyncRuntime::TearDown();
  }
  static QxError blocked() {
    return QxError("SOURCE_UNAVAILABLE", 503, "日线暂时无法获取",
                   Json{{"capability", "cn.daily"},
                        {"attempts", Json::array({{{"impl", "sina.stock_zh_a_daily"}, {"error", "circuit_open"}, {"ms", 0}},
                                                  {{"impl", "em.stock_zh_a_hist"}, {"error", "source_cooldown"}, {"ms", 0}},
                                                  {{"impl", "tencent.x"}, {"error", "NotBuilt: not here"}, {"ms", 0}}})}});
  }
};

TEST_F(Backfill, WorkOrderPutsIndexMembersFirstAndScopeCoreStopsThere) {
  rt->groups->replace_index_members("SH:000905", Table({texts("symbol", {"SH:600050", "SZ:000001"})}));
  rt->groups->replace_index_members("SH:000300", Table({texts("symbol", {"SH:600090", "SH:600050"})}));
  auto core = bf::ordered_symbols(*rt, "core");
  EXPECT_EQ(core, (std::vector<std::string>{"SH:600050", "SH:600090"}));  // SZ:000001 is no stored stock
  auto all = bf::ordered_symbols(*rt, "all");
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0], "SH:600050");
  EXPECT_EQ(all[1], "SH:600090");
  EXPECT_EQ(all[2], "SH:600000");
}

TEST_F(Backfill, ARunResumesAndMarksSuccessOnlyWithoutFailures) {
  for (int i = 0; i < 40; ++i) rt->sync_state->mark_success(bf::TASK, stocks[i]);
  EXPECT_EQ(bf::progress(*rt), (Json{{"market", "cn"}, {"done", 40}, {"total", 100}}));
  auto rec = run_job(bf::run);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(loaded.size(), 60u);  // marked symbols are not fetched again
  EXPECT_EQ(loaded.front(), stocks[40]);
  EXPECT_EQ(rec.result["done"], 100);
  EXPECT_EQ(rec.result["failed"], 0);
  EXPECT_EQ(rec.result["paused"], false);
  EXPECT_EQ(rec.result["scope"], "all");
  EXPECT_EQ(rec.result["date"], "2026-10-16");
  EXPECT_TRUE(rt->sync_state->has_success(bf::TASK));
  EXPECT_EQ(chain_calls, 1);
  auto progress = events_of("backfill_progress");
  ASSERT_EQ(progress.size(), 60u);
  EXPECT_EQ(progress.back(), (Json{{"kind", "backfill_progress"}, {"market", "cn"}, {"done", 100}, {"total", 100}}));
  EXPECT_EQ(events_of("data_updated").size(), 1u);
  EXPECT_EQ(events_of("sync_done")[0]["message"], "完成 100/100，失败 0");

  // Everything marked: nothing loaded, still complete and successful.
  loaded.clear();
  rec = run_job(bf::run);
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(rec.result["done"], 100);
  EXPECT_EQ(chain_calls, 2);
}

TEST_F(Backfill, TwoPercentFailedIsCompleteButNotSuccessful) {
  struct Case {
    int failures;
    bool complete;
  };
  for (auto c : {Case{2, true}, Case{3, false}}) {
    rt->duck->execute("DELETE FROM sync_state");
    chain_calls = 0;
    clear_events();
    fault = [&, c](const std::string& s) {
      int n = std::stoi(s.substr(3)) - 600000;
      if (n < c.failures) {
        if (n == 0) throw std::logic_error("bad row");
        throw QxError("SOURCE_UNAVAILABLE", 503, "日线暂时无法获取",
                      Json{{"attempts", Json::array({{{"impl", "em.x"}, {"error", "HTTPError: 502"}, {"ms", 3}}})}});
      }
    };
    auto rec = run_job(bf::run);
    ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded);
    EXPECT_EQ(rec.result["failed"], c.failures);
    EXPECT_EQ(chain_calls, c.complete ? 1 : 0) << c.failures;
    EXPECT_FALSE(rt->sync_state->has_success(bf::TASK));
    EXPECT_EQ(events_of("sync_done")[0]["ok"], false);
    auto err = rt->sync_state->get(bf::TASK, stocks[0]);
    ASSERT_TRUE(err);
    EXPECT_NE(err->last_error.value_or("").find("logic_error: bad row"), std::string::npos);
  }
}

TEST_F(Backfill, BlockedSourcesPauseThenStopAfterAnHour) {
  // Blocked for ever from the 10th symbol on: 30 pauses of 120 s, then a stop.
  fault = [&](const std::string& s) {
    if (s >= stocks[10]) throw blocked();
  };
  auto t0 = clock->now();
  auto rec = run_job(bf::run);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(rec.result["paused"], true);
  EXPECT_EQ(rec.result["done"], 10);
  EXPECT_EQ(rec.result["failed"], 0);
  EXPECT_EQ(clock->now() - t0, std::chrono::seconds(3600));
  EXPECT_EQ(loaded.size(), 10u + 31u);
  EXPECT_EQ(chain_calls, 0);
  EXPECT_EQ(events_of("sync_done")[0]["message"], "完成 10/100，失败 0；数据源长时间不可用，已暂停，下次续传");

  // A success between pauses resets the account: two blocked tries per symbol
  // never add up to a stop.
  std::map<std::string, int> tries;
  fault = [&](const std::string& s) {
    if (++tries[s] <= 2) throw blocked();
  };
  loaded.clear();
  rec = run_job(bf::run);
  EXPECT_EQ(rec.result["paused"], false);
  EXPECT_EQ(rec.result["done"], 100);

  // Attempts that are only "not built" are no block: the symbol fails.
  EXPECT_FALSE(bf::all_attempts_blocked(nullptr));
  Json only_not_built{{"attempts", Json::array({{{"impl", "x"}, {"error", "NotBuilt: x"}}})}};
  EXPECT_FALSE(bf::all_attempts_blocked(&only_not_built));
  Json mixed{{"attempts", Json::array({{{"impl", "x"}, {"error", "circuit_open"}}, {{"impl", "y"}, {"error", "ReadTimeout: t"}}})}};
  EXPECT_FALSE(bf::all_attempts_blocked(&mixed));
  EXPECT_TRUE(bf::all_attempts_blocked(blocked().detail()));
}

TEST_F(Backfill, WithoutALoaderTheJobFails) {
  bf::set_backfill_one(nullptr);
  auto rec = run_job(bf::run);
  EXPECT_EQ(rec.status, jobs::JobStatus::Failed);
  EXPECT_TRUE(events_of("sync_done").empty());
}

}  // namespace
}  // namespace qx::sync_test
