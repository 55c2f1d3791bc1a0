// The service container over a real temporary data folder: build order,
// start and stop order, the start-up and catch-up thread, --no-scheduler and
// the replaceable clock.
#include "core/testing/eventually.h"
#include <unistd.h>

#include <filesystem>
#include <future>

#include "core/app/runtime.h"
#include "core/base/tz.h"
#include "core/config/secrets.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/jobs/job_manager.h"
#include "core/scheduler/scheduler.h"
#include "core/scheduler/startup.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

SysTime cn(int y, unsigned mo, unsigned d, unsigned h, unsigned mi) {
  return tz::from_local(*tz::make_local(y, mo, d, h, mi), tz::Zone::Shanghai);
}

// A fresh, migrated data folder with its market database open.
struct DataFolder {
  std::filesystem::path dir;
  DataPaths paths;
  std::shared_ptr<db::DuckDB> duck;

  DataFolder() {
    static int n = 0;
    dir = std::filesystem::temp_directory_path() / ("qx_runtime_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(dir);
    paths = DataPaths::resolve(dir, false);
    duck = db::run_migrations(paths);
  }
  ~DataFolder() {
    if (duck) duck->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  RuntimeOptions options(const sched::TaskRegistry& registry, bool start_scheduler = true) {
    RuntimeOptions o;
    o.paths = paths;
    o.token = "t0ken";
    o.start_scheduler = start_scheduler;
    o.duck = duck;
    o.secrets = std::make_shared<config::SecretStore>(std::make_shared<config::MemoryKeyring>());
    o.registry = &registry;
    static const RuntimeBuilders none;
    o.builders = &none;
    o.startup_poll = 5ms;
    return o;
  }
};

sched::TaskBody noop() {
  return [](Runtime&, jobs::JobContext&) -> Json { return nullptr; };
}

// Kinds of the jobs that succeeded, oldest first.
std::vector<std::string> kinds_run(const Runtime& rt) {
  std::vector<std::string> out;
  auto all = rt.jobs->list(std::nullopt, std::vector{jobs::JobStatus::Succeeded});  // newest first
  for (auto it = all.rbegin(); it != all.rend(); ++it) out.push_back(it->kind);
  return out;
}

TEST(Runtime, CreateBuildsTheCoreMembersAndRunsBuildersInOrder) {
  DataFolder f;
  sched::TaskRegistry reg;
  std::vector<std::string> steps;
  RuntimeBuilders b;
  b.repositories = [&](Runtime& r) {
    steps.push_back("repositories");
    EXPECT_TRUE(r.jobs) << "the job manager exists before the repositories";
    EXPECT_FALSE(r.scheduler);
  };
  b.quotes = [&](Runtime& r) {
    steps.push_back("quotes");
    EXPECT_FALSE(r.scheduler) << "the scheduler comes after the quote poller";
  };
  b.news = [&](Runtime& r) {
    steps.push_back("news");
    EXPECT_TRUE(r.scheduler);
  };
  b.alerts = [&](Runtime&) { steps.push_back("alerts"); };
  b.ai = [&](Runtime&) { steps.push_back("ai"); };
  auto o = f.options(reg);
  o.builders = &b;
  auto rt = Runtime::create(o);
  EXPECT_EQ(steps, (std::vector<std::string>{"repositories", "quotes", "news", "alerts", "ai"}));
  EXPECT_TRUE(rt->settings && rt->sqlite && rt->bus && rt->jobs && rt->scheduler && rt->secrets);
  EXPECT_EQ(rt->duck, f.duck) << "the migrations' handle, never a second one";
  EXPECT_FALSE(rt->router || rt->quotes || rt->alerts || rt->news || rt->ai || rt->sync_state);
  EXPECT_EQ(rt->settings->get("ui.theme"), config::settings_default("ui.theme"));

  // The clock is replaceable and reaches the services; started_at is not affected.
  auto before = rt->started_at;
  auto manual = std::make_shared<ManualClock>(cn(2024, 6, 14, 17, 0));  // a Friday
  rt->clock = manual;
  EXPECT_EQ(rt->now(), cn(2024, 6, 14, 17, 0));
  EXPECT_EQ(rt->started_at, before);
  reg.set_body("cn_eod", noop());
  EXPECT_EQ(rt->scheduler->next_run_at("cn_eod"), cn(2024, 6, 17, 15, 35));
  std::string id = rt->jobs->submit("report", [](jobs::JobContext&) -> Json { return nullptr; });
  EXPECT_EQ(rt->jobs->get(id)->created_at, cn(2024, 6, 14, 17, 0));
  rt->stop();
}

TEST(Runtime, StartMarksLeftoverJobsAndRunsStartupThenCatchUp) {
  DataFolder f;
  // A job row left running by a killed backend.
  db::SQLite(f.paths.sqlite_path())
      .execute("INSERT INTO jobs (id, kind, status, progress, created_at) VALUES (?, ?, 'running', 0.5, ?)",
               {"00000000000040ff", "cn_symbols", "2024-06-13T12:00:00+00:00"});
  sched::TaskRegistry reg;
  reg.set_body("cn_calendar", noop());  // empty:trade_calendar, nothing stored yet: runs
  reg.set_body("cn_groups", noop());    // empty:groups, filled below: does not run
  reg.set_body("cn_eod", noop());       // due at 15:35 today, never succeeded: caught up
  f.duck->execute("INSERT INTO groups (taxonomy, code, name) VALUES ('sw_l1', '801010', '农林牧渔')");
  auto rt = Runtime::create(f.options(reg));
  rt->clock = std::make_shared<ManualClock>(cn(2024, 6, 17, 16, 0));  // Monday
  rt->start();

  auto left = rt->jobs->get("00000000000040ff").value();
  EXPECT_EQ(left.status, jobs::JobStatus::Failed);
  EXPECT_EQ(left.error, "后端重启，任务中断");
  EXPECT_EQ(left.label, "A 股代码表");

  ASSERT_TRUE(qx::testing::eventually([&] { return rt->last_success("cn_eod").has_value(); }));
  EXPECT_EQ(kinds_run(*rt), (std::vector<std::string>{"cn_calendar", "cn_eod"}));
  EXPECT_TRUE(rt->scheduler->running());
  EXPECT_TRUE(rt->missed_tasks(rt->now()).empty());
  rt->stop();
  EXPECT_FALSE(rt->scheduler->running());
}

TEST(Runtime, NoSchedulerRunsNoStartupTasksYetComputesNextRuns) {
  DataFolder f;
  sched::TaskRegistry reg;
  reg.set_body("cn_calendar", noop());
  reg.set_body("cn_eod", noop());
  auto rt = Runtime::create(f.options(reg, /*start_scheduler=*/false));
  rt->clock = std::make_shared<ManualClock>(cn(2024, 6, 14, 17, 0));
  rt->start();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rt->jobs->list().empty()) << "no start-up or catch-up task ran";
  EXPECT_FALSE(rt->scheduler->running());
  EXPECT_EQ(rt->scheduler->next_run_at("cn_eod"), cn(2024, 6, 17, 15, 35));
  // Hand runs still work.
  std::string id = rt->scheduler->submit("cn_eod");
  ASSERT_TRUE(qx::testing::eventually([&] { return rt->jobs->get(id)->status == jobs::JobStatus::Succeeded; }));
  rt->stop();
}

TEST(Runtime, StartAndStopFollowTheFixedOrder) {
  DataFolder f;
  sched::TaskRegistry reg;
  auto rt = Runtime::create(f.options(reg));
  std::vector<std::string> calls;
  std::atomic<int> ticks{0};
  rt->slots.start_quotes = [&] { calls.push_back("start quotes"); };
  rt->slots.start_news = [&] { calls.push_back("start news"); };
  rt->slots.start_alerts = [&] {
    calls.push_back("start alerts");
    EXPECT_FALSE(rt->scheduler->running()) << "the scheduler starts last";
  };
  rt->slots.news_tick = [&] { ++ticks; };

  // Five long jobs on four workers: four run, one waits in the pool.
  std::vector<std::string> running_ids;
  std::atomic<int> started{0};
  auto long_job = [&](jobs::JobContext& ctx) -> Json {
    ++started;
    while (!ctx.cancelled()) std::this_thread::sleep_for(1ms);
    ctx.check_cancelled();
    return nullptr;
  };
  rt->start();
  EXPECT_EQ(calls, (std::vector<std::string>{"start quotes", "start news", "start alerts"}));
  EXPECT_TRUE(rt->scheduler->engine().next_run("news_poll").has_value()) << "interval entry of the news pipeline";
  EXPECT_FALSE(rt->scheduler->engine().next_run("news_scoring").has_value());
  for (int i = 0; i < 4; ++i) running_ids.push_back(rt->jobs->submit("cn_backfill_one", long_job));
  ASSERT_TRUE(qx::testing::eventually([&] { return started.load() == 4; }));
  std::string waiting = rt->jobs->submit("cn_backfill_one", long_job);

  calls.clear();
  rt->slots.stop_quotes = [&] {
    calls.push_back("stop quotes");
    EXPECT_FALSE(rt->scheduler->running()) << "the scheduler stops first";
  };
  rt->slots.stop_alerts = [&] {
    calls.push_back("stop alerts");
    EXPECT_EQ(rt->jobs->get(running_ids[0])->status, jobs::JobStatus::Running) << "jobs stop after the alerts";
    EXPECT_FALSE(f.duck->closed());
  };
  rt->stop();
  EXPECT_EQ(calls, (std::vector<std::string>{"stop quotes", "stop alerts"}));
  EXPECT_TRUE(f.duck->closed()) << "the market database closes last";
  for (const auto& id : running_ids)
    ASSERT_TRUE(qx::testing::eventually([&] { return rt->jobs->get(id)->status == jobs::JobStatus::Cancelled; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt->jobs->get(waiting)->status, jobs::JobStatus::Queued) << "queued jobs are dropped, not run";
  EXPECT_EQ(started.load(), 4);
}

TEST(Runtime, PlaceholderForTheApiDescription) {
  auto rt = Runtime::for_schema_export();
  EXPECT_FALSE(rt->paths);
  EXPECT_EQ(rt->token, "plain-builder");
  EXPECT_FALSE(rt->bus || rt->jobs || rt->scheduler || rt->duck || rt->sqlite);
  ASSERT_TRUE(rt->settings);
  EXPECT_EQ(rt->settings->get("ui.theme"), config::settings_default("ui.theme"));
  rt->start();
  rt->stop();

  // Without a data folder (tools, tests): jobs run in memory, nothing touches a keyring.
  auto bare = Runtime::create(std::nullopt, "t", false, true);
  EXPECT_TRUE(bare->jobs && bare->scheduler && bare->bus);
  EXPECT_FALSE(bare->sqlite || bare->secrets || bare->duck);
  bare->start();
  std::string id = bare->jobs->submit("report", [](jobs::JobContext&) -> Json { return 5; });
  ASSERT_TRUE(qx::testing::eventually([&] { return bare->jobs->get(id)->status == jobs::JobStatus::Succeeded; }));
  bare->stop();
}

}  // namespace
}  // namespace qx
