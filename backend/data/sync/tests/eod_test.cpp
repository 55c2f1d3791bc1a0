// The end-of-day jobs, cleanup and the hand-over timing rules in-process: a
// real market database, stub sources per capability, a manual clock.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/scheduler/task_registry.h"
#include "data/securities/backfill.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/groups_repo.h"
#include "data/store/securities_repo.h"
#include "data/store/sync_state_repo.h"
#include "data/sync/cleanup.h"
#include "data/sync/eod.h"
#include "data/sync/eod_hooks.h"
#include "data/sync/handover.h"
#include "data/sync/reference.h"
#include "sync_fixture.h"

namespace qx::sync_test {
namespace {

namespace fs = std::filesystem;
std::int32_t day(const char* iso) { return *parse_iso_date(iso); }
SysTime at(const char* iso) { return *parse_iso_time(iso); }

template <class P>
bool testing_wait(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

Table stocks(const std::vector<std::string>& symbols, const std::string& market = "cn") {
  Column delisted("delisted", ColType::Bool);
  std::vector<std::string> m, type;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    m.push_back(market);
    type.push_back("stock");
    delisted.push_bool(false);
  }
  return Table({texts("symbol", symbols), texts("market", m), texts("type", type), delisted});
}

Table bars(const std::vector<std::pair<const char*, double>>& closes) {
  Column d("date", ColType::Date);
  std::vector<double> c;
  for (const auto& [iso, v] : closes) {
    d.push_int(day(iso));
    c.push_back(v);
  }
  return Table({d, Column::of_f64("open", c), Column::of_f64("high", c), Column::of_f64("low", c),
                Column::of_f64("close", c), Column::of_f64("volume", std::vector<double>(c.size(), 100))});
}

class Eod : public SyncRuntime {
 protected:
  std::vector<Json> params_seen;

  void SetUp() override {
    SyncRuntime::SetUp();
    set_calendar(nullptr);  // the weekday rule
  }
  void TearDown() override {
    sync::eod_hooks() = {};
    SyncRuntime::TearDown();
  }
  // Serves these capabilities and records the parameters of their calls.
  void serve_counted(const std::vector<std::string>& caps) {
    for (const auto& cap : caps) {
      auto inner = answers[cap];
      answers[cap] = [this, cap, inner](const Json& p) {
        params_seen.push_back(Json{{"cap", cap}, {"params", p}});
        return inner(p);
      };
    }
    serve(caps);
  }
};

// ---- cn_eod --------------------------------------------------------------------------

Table spot_rows() {
  Column vol = Column::of_f64("volume", {1000, 0, 2000, 3000, 500});
  return Table({texts("symbol", {"SH:600000", "SH:600001", "SH:600002", "SH:600003", "SH:688888"}),
                texts("name", {"a", "b", "c", "d", "e"}), Column::of_f64("change_pct", {3.8, 0, 2, 0.9, 0}),
                Column::of_f64("price", {11, 9, 10.2, 10.1, 50}), Column::of_f64("open", {10.5, 9, 10, 10, 50}),
                Column::of_f64("high", {11.2, 9, 10.3, 10.2, 50}), Column::of_f64("low", {10.4, 9, 9.9, 9.9, 50}),
                Column::of_f64("prev_close", {10.6, 9, 10.00, 10.004, 50}), vol,
                Column::of_f64("amount", {1e4, 0, 2e4, 3e4, 1}), Column::of_f64("turnover_pct", {1, 0, 2, 3, 1}),
                Column::of_f64("total_mv", {1e9, 1e9, 2e9, 3e9, 1}), Column::of_f64("float_mv", {1e8, 1e8, 2e8, 3e8, 1}),
                Column::of_f64("pe_dynamic", {5, 6, 7, 8, 9}), Column::of_f64("pb", {1, 1, 1, 1, 1}),
                Column::of_f64("volume_ratio", {1, 1, 1, 1, 1})});
}

class CnEod : public Eod {
 protected:
  void SetUp() override {
    Eod::SetUp();
    rt->securities->upsert(stocks({"SH:600000", "SH:600001", "SH:600002", "SH:600003"}),
                           {"symbol", "market", "type", "delisted"});
    rt->bars_repo->upsert_daily("SH:600000", bars({{"2026-10-15", 10.6}}), "seed");
    rt->bars_repo->upsert_daily("SH:600002", bars({{"2026-10-15", 10.50}}), "seed");
    rt->bars_repo->upsert_daily("SH:600003", bars({{"2026-10-15", 10.00}}), "seed");
    answers["cn.spot"] = [](const Json&) { return spot_rows(); };
    answers["cn.adj_factor"] = [](const Json&) {
      return Table({[] {
                      Column c("ex_date", ColType::Date);
                      c.push_int(day("2026-10-16"));
                      return c;
                    }(),
                    Column::of_f64("hfq_factor", {1.05})});
    };
    serve_counted({"cn.spot", "cn.adj_factor"});
  }
};

TEST_F(CnEod, SkipsOutsideTheClosedTradingDayWithoutAnyRequest) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2026-10-17T07:40:00Z", "非交易日"},  // Saturday 15:40 China
      {"2026-10-16T02:00:00Z", "未收盘"},    // Friday 10:00 China
      {"2026-10-16T06:59:00Z", "未收盘"},    // one minute before the close
  };
  for (const auto& [when, reason] : cases) {
    clock->set(at(when));
    auto rec = run_job(sync::cn_eod::run);
    ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << when;
    EXPECT_EQ(rec.result, Json({{"skipped", reason}})) << when;
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(events_of("sync_done").empty());
  EXPECT_FALSE(rt->sync_state->get(sync::cn_eod::TASK));
}

TEST_F(CnEod, WritesTradedStocksOnlyRefreshesExDividendFactorsAndRerunsTheSame) {
  clock->set(at("2026-10-16T07:40:00Z"));  // Friday 15:40 China
  auto rec = run_job(sync::cn_eod::run);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(rec.result, Json({{"bars", 3}, {"ex_dividend", 1}, {"factors_refreshed", 1}, {"source", "stub.cn.spot"}}));
  // 10.00 against a stored 10.50 is refreshed; 10.004 against 10.00 is not asked for.
  EXPECT_EQ(calls["cn.adj_factor"], 1);
  EXPECT_EQ(params_seen.back()["params"]["symbol"], "SH:600002");
  EXPECT_EQ(rt->bars_repo->factors("SH:600002").rows(), 1u);
  const auto today = day("2026-10-16");
  auto table = [&] {
    return rt->duck->df("SELECT symbol, close, source FROM bars_daily WHERE date = ? ORDER BY symbol",
                        {db::Value(db::DateDays{today})});
  };
  Table first = table();
  ASSERT_EQ(first.rows(), 3u);  // the suspended stock and the unknown one have none
  EXPECT_EQ(*first.col("symbol").text(0), "SH:600000");
  EXPECT_EQ(first.col("close").number(0), 11);
  Table metrics = rt->duck->df("SELECT symbol, total_mv, pe_ttm FROM daily_metrics WHERE date = ? ORDER BY symbol",
                               {db::Value(db::DateDays{today})});
  ASSERT_EQ(metrics.rows(), 3u);
  EXPECT_EQ(metrics.col("total_mv").number(2), 3e9);
  EXPECT_EQ(rt->sync_state->get(sync::cn_eod::TASK)->cursor.value_or(""), "2026-10-16");
  auto done = events_of("sync_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["message"], "3 只股票日线；除权 1 只");

  auto again = run_job(sync::cn_eod::run);
  EXPECT_EQ(again.result["bars"], 3);
  Table second = table();
  EXPECT_EQ(second.rows(), 3u);
  EXPECT_EQ(second.col("close").number(1), first.col("close").number(1));
}

TEST_F(CnEod, FailingSpotFailsAndWritesNothingAndAFailingFactorRefreshKeepsTheOldOnes) {
  clock->set(at("2026-10-16T07:40:00Z"));
  rt->bars_repo->replace_factors("SH:600002", Table({[] {
                                                       Column c("ex_date", ColType::Date);
                                                       c.push_int(day("2020-01-01"));
                                                       return c;
                                                     }(),
                                                     Column::of_f64("hfq_factor", {1.5})}));
  answers["cn.spot"] = [](const Json&) -> Table { throw std::runtime_error("spot down"); };
  serve({"cn.spot", "cn.adj_factor"});
  auto rec = run_job(sync::cn_eod::run);
  EXPECT_EQ(rec.status, jobs::JobStatus::Failed);
  EXPECT_EQ(rt->bars_repo->count("SH:600000"), 1);
  EXPECT_TRUE(events_of("sync_done").empty());

  answers["cn.spot"] = [](const Json&) { return spot_rows(); };
  answers["cn.adj_factor"] = [](const Json&) -> Table { throw std::runtime_error("factor down"); };
  // Breadth hooks: the one that throws is logged and the job goes on.
  int saved = 0;
  sync::eod_hooks().compute_cn_breadth = [](Runtime&, const FetchResult* spot, SysTime) {
    if (!spot) throw std::runtime_error("no spot");
    return Json{{"market", "cn"}};
  };
  sync::eod_hooks().save_breadth = [&](Runtime&, const Json&) {
    ++saved;
    throw std::runtime_error("table missing");
  };
  rec = run_job(sync::cn_eod::run);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(rec.result["factors_refreshed"], 0);
  EXPECT_EQ(saved, 1);
  Table f = rt->bars_repo->factors("SH:600002");
  ASSERT_EQ(f.rows(), 1u);
  EXPECT_EQ(f.col("hfq_factor").number(0), 1.5);
}

TEST_F(Eod, ValuationOnSundayWalksEveryStockWithTheOverlapAndWholeHistoryForNewOnes) {
  clock->set(at("2026-10-18T10:30:00Z"));  // Sunday 18:30 China
  rt->securities->upsert(stocks({"SH:600000", "SH:600001"}), {"symbol", "market", "type", "delisted"});
  Column d0("date", ColType::Date);
  d0.push_int(day("2026-10-10"));
  Table seed({texts("symbol", {"SH:600000"}), d0, Column::of_f64("pe_ttm", {10})});
  rt->bars_repo->merge_metrics(seed, {"pe_ttm"});
  answers["cn.valuation_hist"] = [](const Json&) {
    Column d("date", ColType::Date);
    std::vector<double> pe;
    for (const char* iso : {"2026-01-05", "2026-09-29", "2026-09-30", "2026-10-15", "2026-10-16"}) {
      d.push_int(day(iso));
      pe.push_back(12);
    }
    const std::vector<double> shares(pe.size(), 1e9);
    return Table({d, Column::of_f64("pe_ttm", pe), Column::of_f64("pb", pe), Column::of_f64("total_mv", shares),
                  Column::of_f64("total_shares", shares), Column::of_f64("float_shares", shares)});
  };
  serve_counted({"cn.valuation_hist"});
  auto rec = run_job(sync::cn_valuation::run);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  // 600000 from 2026-09-30 (three rows), 600001 its whole history (five rows).
  EXPECT_EQ(rec.result, Json({{"symbols", 2}, {"rows", 8}, {"failed", 0}, {"full", true}}));
  EXPECT_TRUE(rt->sync_state->has_success(sync::cn_valuation::TASK, "all"));
  EXPECT_FALSE(rt->sync_state->get(sync::cn_valuation::TASK, ""));
  // A weekday pass is the core scope and skips a non-trading day.
  clock->set(at("2026-10-17T10:30:00Z"));  // Saturday
  EXPECT_EQ(run_job(sync::cn_valuation::run).result, Json({{"skipped", "非交易日"}}));
}

// ---- us_eod ------------------------------------------------------------------------

Table long_rows(const std::vector<std::tuple<std::string, const char*, double>>& rows) {
  std::vector<std::string> s;
  Column d("date", ColType::Date);
  std::vector<double> c;
  for (const auto& [sym, iso, v] : rows) {
    s.push_back(sym);
    d.push_int(day(iso));
    c.push_back(v);
  }
  return Table({texts("symbol", s), d, Column::of_f64("open", c), Column::of_f64("high", c), Column::of_f64("low", c),
                Column::of_f64("close", c), Column::of_f64("volume", std::vector<double>(c.size(), 1))});
}

TEST_F(Eod, UsEodLeavesAbsentNewSymbolsUnmarkedAndReloadsOnlyAboveHalfAPercent) {
  clock->set(at("2026-10-16T22:30:00Z"));  // Saturday 06:30 China
  // The gics members: AAA and BBB stored (old), CCC new and absent from its batch.
  rt->groups->replace_groups("gics", Table({texts("code", {"45"}), texts("name", {"IT"})}));
  rt->groups->replace_members("gics", "45", Table({texts("symbol", {"US:AAA", "US:BBB", "US:CCC", "US:DDD"})}));
  for (const char* s : {"US:AAA", "US:BBB"}) {
    rt->bars_repo->upsert_daily(s, bars({{"2026-10-14", 100}, {"2026-10-15", 100}}), "seed");
    rt->sync_state->mark_success(TASK_US_BACKFILL, s);
  }
  for (const auto& [t, n] : sync::SECTOR_ETFS) rt->sync_state->mark_success(TASK_US_BACKFILL, "US:" + std::string(t));
  answers["us.daily_batch"] = [](const Json& p) {
    if (p["period"] == "5y") return long_rows({{"US:DDD", "2026-10-15", 5}, {"US:DDD", "2026-10-16", 6}});
    return long_rows({{"US:AAA", "2026-10-15", 100.6}, {"US:AAA", "2026-10-16", 101},    // 0.6 %: reload
                      {"US:BBB", "2026-10-15", 100.4}, {"US:BBB", "2026-10-16", 101}});  // 0.4 %: update
  };
  answers["us.daily"] = [](const Json&) { return bars({{"2026-10-15", 100.6}, {"2026-10-16", 101}}); };
  answers["us.index"] = [](const Json&) { return bars({{"2026-10-16", 5000}}); };
  serve_counted({"us.daily_batch", "us.daily", "us.index"});
  auto rec = run_job(sync::us_eod::run);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(rec.result["session"], "2026-10-16");
  EXPECT_EQ(rec.result["backfilled"], 1);
  EXPECT_EQ(rec.result["updated"], 1);
  EXPECT_EQ(rec.result["reloaded"], 1);
  EXPECT_EQ(rec.result["failed"], 0);
  EXPECT_EQ(rec.result["now_ny"], "2026-10-16T18:30:00-04:00");
  EXPECT_TRUE(rt->sync_state->has_success(TASK_US_BACKFILL, "US:DDD"));
  EXPECT_FALSE(rt->sync_state->has_success(TASK_US_BACKFILL, "US:CCC"));
  EXPECT_EQ(calls["us.daily"], 1);  // the reload of AAA only
  EXPECT_EQ(events_of("sync_done").back()["message"],
            "美股日线：{'backfilled': 1, 'updated': 1, 'reloaded': 1, 'failed': 0}");
  auto st = sync::us_eod::progress(*rt);
  EXPECT_EQ(st["total"].get<int>() - st["done"].get<int>(), 1);

  // The next run asks for CCC again among the new symbols.
  params_seen.clear();
  run_job(sync::us_eod::run);
  bool asked = false;
  for (const auto& p : params_seen)
    if (p["cap"] == "us.daily_batch" && p["params"]["period"] == "5y")
      for (const auto& s : p["params"]["symbols"]) asked = asked || s == "US:CCC";
  EXPECT_TRUE(asked);
}

// ---- hk_eod, jpkr_eod, gl_eod ----------------------------------------------------------

TEST_F(Eod, HkEodTakesTheBenchmarkFirstAndRefreshesCapsWeekly) {
  clock->set(at("2026-10-16T08:40:00Z"));
  answers["hk.index_daily"] = [](const Json&) { return bars({{"2026-10-16", 20000}}); };
  answers["hk.daily"] = [](const Json&) { return bars({{"2026-10-16", 300}}); };
  answers["hk.caps"] = [](const Json& p) {
    std::vector<std::string> s;
    for (const auto& x : p["symbols"]) s.push_back(x);
    return Table({texts("symbol", s), Column::of_f64("total_mv", std::vector<double>(s.size(), 1e12))});
  };
  serve_counted({"hk.index_daily", "hk.daily", "hk.caps"});
  auto universe = sync::hk_eod::universe(*rt);
  ASSERT_FALSE(universe.empty());
  EXPECT_EQ(universe.front(), "HKI:HSI");
  auto rec = run_job(sync::hk_eod::run);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  ASSERT_FALSE(params_seen.empty());
  EXPECT_EQ(params_seen.front()["params"]["symbol"], "HKI:HSI");
  EXPECT_EQ(rec.result["failed"], 0);

  // Caps: due with no success yet, not 6 days after one, again after 7.
  EXPECT_TRUE(sync::hk_eod::caps_due(*rt));
  ASSERT_EQ(sync::hk_eod::update_caps(*rt, {"HK:00700"}), 1);
  EXPECT_EQ(rt->bars_repo->latest_metric_value({"HK:00700"}, "total_mv").col("total_mv").number(0), 1e12);
  const SysTime base = clock->now();
  for (const auto& [days, due] : std::vector<std::pair<int, bool>>{{0, false}, {6, false}, {7, true}}) {
    clock->set(base + std::chrono::hours(24 * days));
    EXPECT_EQ(sync::hk_eod::caps_due(*rt), due) << days;
  }
}

TEST_F(Eod, ACancelledRunKeepsWhatItWroteAndMarksAndPublishesNothingElse) {
  clock->set(at("2026-10-16T08:40:00Z"));
  std::string id;
  std::mutex id_mu;
  int n = 0;
  answers["hk.index_daily"] = [&](const Json&) {
    if (++n == 2) {  // cancelled while the second index loads
      std::lock_guard lock(id_mu);
      jm->cancel(id);
    }
    return bars({{"2026-10-16", 20000}});
  };
  serve({"hk.index_daily", "hk.daily", "hk.caps"});
  {
    std::lock_guard lock(id_mu);
    id = jm->submit("hk_eod", [this](jobs::JobContext& ctx) { return sync::hk_eod::run(*rt, ctx); });
  }
  ASSERT_TRUE(testing_wait([&] {
    auto r = jm->get(id);
    return r && r->status == jobs::JobStatus::Cancelled;
  }));
  // Both loaded indices keep their bars and rows; the third was never asked for.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(rt->sync_state->done_scopes(TASK_HK_BACKFILL).size(), 2u);
  EXPECT_FALSE(rt->sync_state->get(sync::hk_eod::TASK));
  EXPECT_TRUE(events_of("sync_done").empty());
  EXPECT_TRUE(events_of("data_updated").empty());
}

TEST_F(Eod, JpkrAsksTenYearsFirstThenOneMonthAndCommoditiesAreRegistered) {
  answers["gl.index_daily"] = [](const Json&) { return bars({{"2026-10-15", 30000}, {"2026-10-16", 30100}}); };
  serve_counted({"gl.index_daily"});
  auto rec = run_job(sync::jpkr_eod::run);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  ASSERT_GT(rec.result["updated"].get<int>(), 0);
  for (const auto& p : params_seen) EXPECT_EQ(p["params"]["period"], "10y");
  params_seen.clear();
  run_job(sync::jpkr_eod::run);
  ASSERT_FALSE(params_seen.empty());
  for (const auto& p : params_seen) EXPECT_EQ(p["params"]["period"], "1mo");

  EXPECT_EQ(sync::gl_eod::register_commodities(*rt), 5);
  auto gc = rt->securities->get("GF:GC");
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->name.value_or(""), "COMEX黄金");
}

// ---- cleanup -----------------------------------------------------------------------

class Cleanup : public SyncRuntime {
 protected:
  void SetUp() override {
    SyncRuntime::SetUp();
    rt->paths = DataPaths{dir};
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
  }
};

TEST_F(Cleanup, KeepsWhatIsWithinRetentionAndFourteenBackups) {
  clock->set(at("2026-10-16T19:30:00Z"));  // 03:30 China on the 17th
  const SysTime now = clock->now();
  auto minute_at = [&](SysTime t) {
    rt->duck->execute("INSERT INTO bars_minute (symbol, period, ts, close) VALUES ('SH:600000', 1, ?, 1)",
                      {db::Value(db::InstantUs{to_micros(t)})});
  };
  minute_at(now - std::chrono::hours(24 * 31));
  minute_at(now - std::chrono::hours(24 * 29));
  // 366 days ago in China time goes; 364 days stays.
  for (const char* p : {"2025-10-15T10:00:00+08:00", "2025-10-18T10:00:00+08:00"})
    rt->sqlite->execute("INSERT INTO news (id, source, published_at, content, cluster_id, created_at) VALUES (?, 's', ?, 'c', 'k', ?)",
                        {db::Value(p), db::Value(p), db::Value(p)});
  const std::vector<std::tuple<const char*, const char*, const char*>> jobs = {
      {"a1", "succeeded", "2026-07-01T00:00:00+00:00"},  // old and finished: deleted
      {"a2", "running", "2026-01-01T00:00:00+00:00"},    // old but running: kept
      {"a3", "queued", "2026-01-01T00:00:00+00:00"},     // old but queued: kept
      {"a4", "failed", "2026-10-01T00:00:00+00:00"},     // recent: kept
  };
  for (const auto& [id, status, created] : jobs)
    rt->sqlite->execute("INSERT INTO jobs (id, kind, status, created_at) VALUES (?, 'x', ?, ?)",
                        {db::Value(id), db::Value(status), db::Value(created)});
  fs::create_directories(dir / "backups");
  for (int i = 1; i <= 14; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "user-202609%02d.sqlite3", i);
    std::ofstream(dir / "backups" / name) << "old";
  }
  std::ofstream(dir / "backups" / "notes.txt") << "mine";

  auto rec = run_job(sync::cleanup::run);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(rec.result["backup"], "user-20261016.sqlite3");
  EXPECT_EQ(rec.result["deleted"]["bars_minute"], 1);
  EXPECT_EQ(rec.result["deleted"]["jobs"], 1);
  EXPECT_EQ(rt->sqlite->scalar("SELECT count(*) FROM jobs").as_int(), 3);
  EXPECT_EQ(rec.result["deleted"]["news"], 1);
  EXPECT_EQ(events_of("sync_done").back()["message"], "备份 user-20261016.sqlite3");

  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "backups")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto names = listing();
  ASSERT_EQ(names.size(), 15u);  // 14 backups and the foreign file
  EXPECT_EQ(names.front(), "notes.txt");
  EXPECT_EQ(names[1], "user-20260902.sqlite3");  // the oldest went
  EXPECT_EQ(names.back(), "user-20261016.sqlite3");

  // A second run on the same UTC date leaves one file for it.
  clock->advance(std::chrono::hours(1));
  run_job(sync::cleanup::run);
  EXPECT_EQ(listing(), names);
}

// ---- hand-over shells --------------------------------------------------------------

class Handover : public Eod {
 protected:
  std::vector<std::string> log;
  void SetUp() override {
    Eod::SetUp();
    auto& c = sync::handover::callees();
    c = {};
    c.store_preset_results = [this](Runtime&, std::int32_t d) {
      log.push_back("presets " + iso_date(d));
      return Json{{"p1", 3}, {"p2", 2}};
    };
    c.compute_daily = [this](Runtime&, std::int32_t d, const sync::handover::Cancelled&) {
      log.push_back("signals " + iso_date(d));
      return Json::array({Json{{"symbol", "SH:600000"}}});
    };
    c.fill_forward = [this](Runtime&, std::optional<std::int32_t> s, std::optional<std::int32_t> e) {
      log.push_back("forward " + iso_date(*s) + " " + iso_date(*e));
      return std::int64_t{1};
    };
    c.advance_day = [this](Runtime&, std::int32_t d) {
      log.push_back("advance " + iso_date(d));
      return Json::object();
    };
    c.compute_features = [this](Runtime&, std::string_view m, const std::vector<std::int32_t>& dates, bool events,
                                const sync::handover::Progress&, const sync::handover::Cancelled&) {
      std::string line = std::string(m) + (events ? " events" : "");
      for (auto d : dates) line += " " + iso_date(d);
      log.push_back(line);
      return static_cast<std::int64_t>(dates.size());
    };
    c.generate_report = [this](Runtime&, std::string_view m, std::string_view type, std::optional<std::int32_t> d,
                               bool push) {
      log.push_back("report " + std::string(m) + " " + std::string(type) + " " + (d ? iso_date(*d) : "-") +
                    (push ? " push" : ""));
      return Json{{"report_id", 1}};
    };
  }
  void TearDown() override {
    sync::handover::callees() = {};
    Eod::TearDown();
  }
};

TEST_F(Handover, SignalsWaitGiveUpAndSkipWhatIsDone) {
  clock->set(at("2026-10-16T09:00:00Z"));  // 17:00 China
  auto rec = run_job(sync::handover::run_signals);
  EXPECT_EQ(rec.result, Json({{"skipped", "waiting_features"}, {"date", "2026-10-16"}}));
  clock->set(at("2026-10-16T09:34:59Z"));  // just before the last scheduled retry
  EXPECT_EQ(run_job(sync::handover::run_signals).result["skipped"], "waiting_features");
  EXPECT_TRUE(events_of("sync_done").empty());
  // The last scheduled run of the day (17:35) reports the failure: no run
  // of the schedule comes at or after 17:40.
  for (const char* t : {"2026-10-16T09:35:00Z", "2026-10-16T09:45:00Z"}) {
    clock->set(at(t));
    rec = run_job(sync::handover::run_signals);
    EXPECT_EQ(rec.result, Json({{"error", "features_not_ready"}, {"date", "2026-10-16"}})) << t;
    EXPECT_EQ(rt->sync_state->get("signals")->last_error.value_or(""), "2026-10-16 的选股特征没有生成");
    EXPECT_EQ(events_of("sync_done").back()["ok"], false);
    EXPECT_EQ(events_of("sync_done").back()["message"], "2026-10-16 的选股特征没有生成，异动信号未计算");
  }
  // A Saturday has no scheduled run: a run by hand waits until 17:40.
  clock->set(at("2026-10-17T09:38:00Z"));
  EXPECT_EQ(run_job(sync::handover::run_signals).result["skipped"], "waiting_features");
  clock->set(at("2026-10-17T09:40:00Z"));
  EXPECT_EQ(run_job(sync::handover::run_signals).result["error"], "features_not_ready");
  clock->set(at("2026-10-16T09:45:00Z"));

  rt->duck->execute("INSERT INTO features_daily (market, date, symbol) VALUES ('cn', DATE '2026-10-16', 'SH:600000')");
  rec = run_job(sync::handover::run_signals);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(rec.result["events"], 1);
  EXPECT_EQ(log, (std::vector<std::string>{"presets 2026-10-16", "signals 2026-10-16", "forward 2026-08-07 2026-10-16",
                                           "advance 2026-10-16"}));
  EXPECT_EQ(events_of("sync_done").back()["message"], "2026-10-16：信号 1 条，预设 5 只");
  log.clear();
  rec = run_job(sync::handover::run_signals);
  EXPECT_EQ(rec.result, Json({{"skipped", "already_done"}, {"date", "2026-10-16"}}));
  EXPECT_TRUE(log.empty());
  // With force it recomputes.
  auto id = jm->submit("signals", [this](jobs::JobContext& ctx) { return sync::handover::run_signals(*rt, ctx); },
                       Json{{"force", true}});
  ASSERT_TRUE(testing_wait([&] {
    auto r = jm->get(id);
    return r && r->status == jobs::JobStatus::Succeeded;
  }));
  EXPECT_EQ(log.size(), 4u);
}

TEST_F(Handover, SignalsWaitWhileAFeatureRunRewritesTheDay) {
  // A feature run deletes its day and writes it back chunk by chunk: one row
  // of the day is no sign that the day is complete while the run goes on.
  rt->jobs = std::shared_ptr<jobs::JobManager>(jm.get(), [](jobs::JobManager*) {});
  rt->duck->execute("INSERT INTO features_daily (market, date, symbol) VALUES ('cn', DATE '2026-10-16', 'SH:600000')");
  std::atomic<bool> release{false};
  const auto feature_job = jm->submit("features", [&release](jobs::JobContext&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Json::object();
  });
  ASSERT_TRUE(testing_wait([&] { return jm->get(feature_job)->status == jobs::JobStatus::Running; }));
  clock->set(at("2026-10-16T09:00:00Z"));  // 17:00 China
  auto rec = run_job(sync::handover::run_signals);
  EXPECT_EQ(rec.result, Json({{"skipped", "waiting_features"}, {"date", "2026-10-16"}}));
  EXPECT_TRUE(log.empty());
  release = true;
  ASSERT_TRUE(testing_wait([&] { return jm->get(feature_job)->status == jobs::JobStatus::Succeeded; }));
  rec = run_job(sync::handover::run_signals);
  EXPECT_EQ(rec.result["events"], 1);
  rt->jobs.reset();
}

TEST_F(Handover, FeaturesRecomputeTheLastSessionAndFillMissingDaysWithBars) {
  rt->securities->upsert(stocks({"SH:600000"}), {"symbol", "market", "type", "delisted"});
  // Bars on the 14th, 15th and 16th; features stored for the 15th and 16th.
  rt->bars_repo->upsert_daily("SH:600000", bars({{"2026-10-14", 1}, {"2026-10-15", 1}, {"2026-10-16", 1}}), "seed");
  rt->duck->execute("INSERT INTO features_daily (market, date, symbol) VALUES ('cn', DATE '2026-10-15', 'x'), ('cn', DATE '2026-10-16', 'x')");
  clock->set(at("2026-10-16T08:00:00Z"));  // 16:00 China on the 16th
  auto rec = run_job(sync::handover::run_features);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(log, (std::vector<std::string>{"cn 2026-10-14", "cn events 2026-10-16"}));
  EXPECT_EQ(rec.result["cn"], 2);
  EXPECT_EQ(events_of("sync_done").back()["message"], "A 股 2 行、美股 0 行");

  // Saturday morning: Friday is still the last session and keeps its event
  // fields (the event step takes the row's date as its day).
  rt->duck->execute("INSERT INTO features_daily (market, date, symbol) VALUES ('cn', DATE '2026-10-14', 'x')");
  log.clear();
  clock->set(at("2026-10-16T22:40:00Z"));  // 06:40 China on Saturday the 17th
  rec = run_job(sync::handover::run_features);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(log, (std::vector<std::string>{"cn events 2026-10-16"}));
}

TEST_F(Handover, ReportPostBeforeNoonOnAHolidayBuildsTheUsReport) {
  clock->set(at("2026-10-17T23:15:00Z"));  // Sunday 07:15 China
  auto rec = run_job(sync::handover::run_report_post);
  ASSERT_EQ(rec.status, jobs::JobStatus::Succeeded) << rec.error.value_or("");
  EXPECT_EQ(log, (std::vector<std::string>{"report us post 2026-10-16 push"}));
  clock->set(at("2026-10-18T08:50:00Z"));  // Sunday 16:50 China
  rec = run_job(sync::handover::run_report_post);
  EXPECT_EQ(rec.result, Json({{"skipped", "非交易日"}}));
}

TEST_F(Handover, TasksWithoutCalleesStayDisabledNamingWhatTheyWaitFor) {
  sync::handover::callees() = {};
  sync::handover::install_handover();
  auto& reg = sched::task_registry();
  EXPECT_FALSE(reg.enabled("features"));
  EXPECT_EQ(reg.disabled_reason("features"), "waits for the screener's compute_features");
  EXPECT_FALSE(reg.enabled("signals"));
  EXPECT_NE(reg.disabled_reason("sentiment_backfill").find("backfill_cn"), std::string::npos);
}

}  // namespace
}  // namespace qx::sync_test
