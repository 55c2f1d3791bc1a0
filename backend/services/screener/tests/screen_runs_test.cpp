// Preset screens over a real market database: the stored hits of a day read
// back exactly as the live run answered them, and a second store replaces
// the first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>

#include "core/app/runtime.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/jobs/job.h"
#include "core/jobs/job_manager.h"
#include "core/testing/eventually.h"
#include "schemas/screener.h"
#include "services/screener/screen_runs.h"

namespace qx::screener {
namespace {

// Calls the screen functions in process on a migrated temporary DuckDB file, without HTTP. The
// PresetStore fixture gives each of its tests a fresh database holding five stocks with feature
// rows for one Friday. One test runs a preset live, stores the day and reads it back, which needs
// the live answer first; others add signal events to probe window edges, or look up universes. A
// separate test starts a job manager with a held job to see how the error names it when there are
// no features.
Json J(const char* text) { return parse_json_or_throw(text, "test document"); }

class PresetStore : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  const std::int32_t d = *parse_iso_date("2026-10-16");

  void SetUp() override {
    // mkdtemp writes the real name over the X characters, so it needs a modifiable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-presets-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    // Four value stocks of different quality, one too dear.
    const double roe[] = {30, 20, 20, 25, 18};
    // Stocks 2 and 3 share both roe 20 and pe 12, which makes their scores tie; pe 45 keeps the
    // fifth out of value_roe.
    const double pe[] = {8, 12, 12, 15, 45};
    for (int i = 0; i < 5; ++i) {
      const std::string s = "SZ:00000" + std::to_string(i + 1);
      rt->duck->execute("INSERT INTO securities (symbol, market, type, is_st, delisted) VALUES (?, 'cn', 'stock', false, false)",
                        {s});
      rt->duck->execute(
          "INSERT INTO features_daily (symbol, date, market, roe_ann_pct, pe_ttm, pb, total_mv, list_days, is_st) "
          "VALUES (?, ?, 'cn', ?, ?, 1.2, ?, 500, false)",
          {s, db::DateDays{d}, roe[i], pe[i], 1e10 * (i + 1)});
    }
  }
  void TearDown() override {
    rt->duck.reset();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(PresetStore, StoredHitsReadBackAsTheLiveRun) {
  // Nothing is stored for the day yet, so this is computed; the same call further down comes after
  // the store.
  const schemas::ScreenResult live = preset_results(*rt, "value_roe", d);
  ASSERT_EQ(live.rows.size(), 4u);
  EXPECT_EQ(live.screen_id, "value_roe");

  const auto counts = store_preset_results(*rt, d);
  EXPECT_EQ(counts.size(), presets().size());
  EXPECT_EQ(counts.at("value_roe"), 4);
  store_preset_results(*rt, d);  // replaces the day
  // Four and not eight: the second store removed the rows of the first.
  EXPECT_EQ(rt->duck->scalar("SELECT count(*) FROM screen_results WHERE screen_id = 'value_roe'").as_int(), 4);

  const schemas::ScreenResult stored = preset_results(*rt, "value_roe", d);
  EXPECT_EQ(stored.total_universe, live.total_universe);
  EXPECT_EQ(stored.columns, live.columns);
  EXPECT_EQ(stored.universe, "all");
  ASSERT_EQ(stored.rows.size(), live.rows.size());
  for (std::size_t i = 0; i < live.rows.size(); ++i) {
    SCOPED_TRACE(live.rows[i].symbol);
    EXPECT_EQ(stored.rows[i].symbol, live.rows[i].symbol);
    EXPECT_EQ(stored.rows[i].score, live.rows[i].score);
    EXPECT_EQ(stored.rows[i].reasons, live.rows[i].reasons);
    EXPECT_EQ(stored.rows[i].metrics, live.rows[i].metrics);
    EXPECT_EQ(stored.rows[i].total_mv, live.rows[i].total_mv);
  }
  // The two equal scores keep the live order: larger market value first.
  EXPECT_EQ(live.rows[1].symbol, "SZ:000003");
  EXPECT_EQ(live.rows[2].symbol, "SZ:000002");
  EXPECT_EQ(live.rows[1].score, 50.0);
  EXPECT_EQ(live.rows[2].score, 50.0);
  EXPECT_FALSE(live.rows[0].reasons.empty());
}

TEST_F(PresetStore, SignalWindowsStartTradingDaysBack) {
  // d is a Friday; the calendar here is the weekday rule, so a window of six
  // days starts on the Friday before (five trading days back), not on the
  // Sunday that six calendar days would give.
  auto event = [&](const char* id, const char* symbol, const char* date) {
    rt->duck->execute("INSERT INTO signal_events (signal_id, symbol, date, score, reason) VALUES (?, ?, ?, 0.6, 'r')",
                      {std::string(id), std::string(symbol), db::DateDays{*parse_iso_date(date)}});
  };
  // Windows count back from Friday the 16th: 1 day starts on the 16th, 2 on the 15th, 6 on the
  // 9th, 7 on the 8th. The S4 events up to that Friday sit on those edges.
  event("S4", "SZ:000001", "2026-10-15");
  event("S4", "SZ:000001", "2026-10-09");
  event("S4", "SZ:000002", "2026-10-09");
  event("S4", "SZ:000003", "2026-10-08");
  event("S1", "SZ:000004", "2026-10-16");
  event("S4", "SZ:000005", "2026-10-19");  // after the screening date
  // Joins each symbol with its first reason and sorts, so row order plays no part. front needs a
  // reason to exist, so a document passed here must have a condition that gives one for its hits.
  auto symbols = [&](const char* doc) {
    RunOptions opts;
    opts.date = d;
    std::vector<std::string> out;
    for (const auto& r : run_dsl(*rt, J(doc), opts).rows) out.push_back(r.symbol + " " + r.reasons.front());
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  // Without within_days only the screening day counts, and S4 has no event on the 16th.
  EXPECT_EQ(symbols(R"({"where": {"signal": "S4"}})"), V{});
  EXPECT_EQ(symbols(R"({"where": {"signal": "S4", "within_days": 2}})"),
            V{"SZ:000001 近 2 日触发\"资金持续流入\"（2026-10-15）"});
  // SZ:000001 has two events in the window and the text names the later one. SZ:000003, on the
  // 8th, is one trading day too early.
  EXPECT_EQ(symbols(R"({"where": {"signal": "S4", "within_days": 6}})"),
            (V{"SZ:000001 近 6 日触发\"资金持续流入\"（2026-10-15）", "SZ:000002 近 6 日触发\"资金持续流入\"（2026-10-09）"}));
  // The not branch contributes no text: SZ:000004 has no S4 event and shows its S1 reason alone.
  EXPECT_EQ(symbols(R"({"where": {"all": [{"signal": "S1"}, {"not": {"signal": "S4", "within_days": 7}}]}})"),
            V{"SZ:000004 近 1 日触发\"底部放量\"（2026-10-16）"});
}

TEST(ScreenRunsNotReady, NamesTheRunningBackfill) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qx-not-ready-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto rt = std::make_shared<Runtime>();
  rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
  db::migrate_duck(*rt->duck);
  rt->jobs = std::make_shared<jobs::JobManager>(jobs::JobManagerOptions{});
  rt->jobs->start();
  // The job holds a reference to this flag, so the job manager has to stop before it goes out of
  // scope.
  std::atomic<bool> release{false};
  const auto id = rt->jobs->submit("features_backfill", [&release](jobs::JobContext& ctx) {
    // Progress is reported before the wait, so the test can tell that the job is running and the
    // error has progress to carry.
    ctx.progress(3, 10, "A 股 特征");
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json::object();
  });
  // Running, its progress recorded: what the answers below name.
  EXPECT_TRUE(qx::testing::eventually([&] { return rt->jobs->get(id)->message.has_value(); }));
  // What the run route and the preset results route answer meanwhile.
  for (const auto& call : std::vector<std::function<void()>>{[&] { run_dsl(*rt, Json::object()); },
                                                            [&] { preset_results(*rt, "value_roe", std::nullopt); }}) {
    try {
      call();
      ADD_FAILURE() << "answered without features";
    } catch (const QxError& e) {
      EXPECT_EQ(e.http_status(), 409);
      EXPECT_EQ(e.code(), "DATA_NOT_READY");
      ASSERT_NE(e.detail(), nullptr);
      EXPECT_EQ((*e.detail())["job_id"], id);
      EXPECT_FALSE((*e.detail())["progress"].is_null());
    }
  }
  // The job's loop ends only on this flag, so it is set before stop.
  release = true;
  rt->jobs->stop();
  rt.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(PresetStore, UniverseNames) {
  EXPECT_EQ(resolve_universe(*rt, "all", "cn").size(), 5u);
  // The market has to fit the universe; sp500 belongs to us.
  EXPECT_THROW(resolve_universe(*rt, "sp500", "cn"), QxError);
  EXPECT_EQ(CN_INDEX("zz500"), "SH:000905");
  EXPECT_EQ(universes("us"), (std::vector<std::string_view>{"all", "sp500", "watchlist"}));
}

}  // namespace
}  // namespace qx::screener
