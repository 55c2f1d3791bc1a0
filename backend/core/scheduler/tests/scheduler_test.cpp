/*
 * Checks when scheduled tasks run, how a submission becomes a job, and which tasks a start-up
 * runs. Task bodies are small lambdas put into a TaskRegistry; a Scheduler submits them to a
 * JobManager, and the tests read the outcome back from job records, counters or a recorded order.
 * The time the scheduler sees comes from a ManualClock that moves only when a test moves it, so
 * expected fire times are exact. Work that runs on other threads is awaited with eventually(), and
 * promises hold a body open where a test needs a job or tick that is still running.
 */
#include "core/testing/eventually.h"
#include <future>

#include "core/base/tz.h"
#include "core/scheduler/scheduler.h"
#include "core/scheduler/startup.h"

namespace qx::sched {
namespace {

using namespace std::chrono_literals;

// Turns a China wall-clock time into the instant the scheduler works with: 17:00 in Shanghai is
// 09:00 UTC. The result of make_local is dereferenced unchecked, so callers must pass a date and
// time that exist.
SysTime cn_scheduler(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
  return tz::from_local(*tz::make_local(y, mo, d, h, mi, s), tz::Zone::Shanghai);
}
// Comparing text instead of time points makes a failed expectation print readable times, and an
// absent run prints as "none".
std::string show_scheduler(std::optional<SysTime> t) { return t ? iso_utc(*t) : "none"; }

using qx::testing::eventually;

// Task bodies here never touch the container; the scheduler only passes it on.
Runtime& no_runtime() {
  // No Runtime is ever constructed in these bytes; they only give the reference an aligned address
  // that stays valid for the whole program. A test body that used its Runtime argument would need
  // a real object here.
  alignas(std::max_align_t) static unsigned char storage[64];
  return *reinterpret_cast<Runtime*>(storage);
}

// The value is captured by copy because the body runs later on, when the argument of this call is
// gone. Every run returns the same value.
TaskBody returns(Json v) {
  return [v](Runtime&, jobs::JobContext&) -> Json { return v; };
}

// Owns what a Scheduler points to. options() hands out raw pointers to the registry and the job
// manager, so the Fixture must be declared before the Scheduler and outlive it.
struct Fixture {
  // Must stay declared above `jobs`: members are initialised in declaration order, and the lambda
  // that builds the job manager's options copies this pointer.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(cn_scheduler(2024, 6, 14, 17, 0));  // a Friday
  TaskRegistry registry;
  jobs::JobManager jobs{[&] {
    jobs::JobManagerOptions o;
    o.store = jobs::make_memory_job_store();
    o.clock = clock;
    return o;
  }()};

  SchedulerOptions options() {
    SchedulerOptions o;
    o.registry = &registry;
    o.jobs = &jobs;
    o.runtime = &no_runtime();
    o.clock = clock;
    return o;
  }
};

// Asks for next runs in three states: before start, while running and after shutdown. next_run_at
// has to answer the same in all three, while engine().next_run is read only once start() has
// filled the engine.
TEST(Scheduler, NextRunAtWithAndWithoutTheTimer) {
  Fixture f;
  f.registry.set_body("cn_eod", returns(nullptr));
  f.registry.set_body("sentiment_backfill", returns(nullptr));
  f.registry.set_body("alerts_eod", returns(nullptr));
  Scheduler s(f.options());

  EXPECT_EQ(show_scheduler(s.next_run_at("cn_eod")), show_scheduler(cn_scheduler(2024, 6, 17, 15, 35))) << "Friday 17:00 -> Monday 15:35";
  EXPECT_EQ(s.next_run_at("sentiment_backfill"), std::nullopt) << "a follow-up task has no schedule";
  EXPECT_EQ(s.next_run_at("cn_symbols"), std::nullopt) << "a task without a body is not scheduled";
  EXPECT_EQ(s.next_run_at("news_poll"), std::nullopt);
  EXPECT_EQ(s.next_run_at("no_such_task"), std::nullopt);
  // Moves to Monday, before both end-of-day times, so that alerts_eod is expected the same day at
  // 15:05 and cn_eod at 15:35.
  f.clock->set(cn_scheduler(2024, 6, 17, 15, 0));
  EXPECT_EQ(show_scheduler(s.next_run_at("alerts_eod")), show_scheduler(cn_scheduler(2024, 6, 17, 15, 5)));

  s.start();
  EXPECT_TRUE(s.running());
  EXPECT_EQ(show_scheduler(s.next_run_at("cn_eod")), show_scheduler(cn_scheduler(2024, 6, 17, 15, 35)));
  EXPECT_EQ(show_scheduler(s.engine().next_run("cn_eod")), show_scheduler(cn_scheduler(2024, 6, 17, 15, 35)));
  EXPECT_EQ(s.engine().next_run("cn_symbols"), std::nullopt) << "disabled rows get no entry";
  EXPECT_EQ(s.engine().next_run("news_poll"), std::nullopt) << "no news pipeline, no interval entries";
  s.shutdown();
  EXPECT_FALSE(s.running());
  EXPECT_EQ(show_scheduler(s.next_run_at("cn_eod")), show_scheduler(cn_scheduler(2024, 6, 17, 15, 35)));
}

TEST(Scheduler, NewsRoundsAtTheirIntervals) {
  // The polling round runs every 15 s unless it was given another interval
  // before the start; the scoring round keeps its 5 minutes either way.
  struct Case {
    std::optional<std::chrono::seconds> poll_every;
    std::chrono::seconds want_poll;
  };
  for (const Case& c : {Case{std::nullopt, 15s}, Case{2s, 2s}, Case{1s, 1s}}) {
    Fixture f;
    Scheduler s(f.options());
    // Both news callbacks are empty because only the planned times matter. Without this call the
    // two entries would not exist, as the test above shows.
    s.set_news_entries([] {}, [] {});
    if (c.poll_every) s.set_news_poll_every(*c.poll_every);
    s.start();
    // The clock stands still after start(), so the first run must be exactly one interval away:
    // 17:00:15 by default, 17:00:02 for the 2 s case, and 17:05 for scoring.
    const SysTime now = f.clock->now();
    EXPECT_EQ(show_scheduler(s.engine().next_run("news_poll")), show_scheduler(now + c.want_poll))
        << "poll every " << c.want_poll.count() << " s";
    EXPECT_EQ(show_scheduler(s.engine().next_run("news_scoring")), show_scheduler(now + 5min));
    s.shutdown();
  }
}

// The gate keeps the first job unfinished while the second submission arrives, which is the
// condition under which both must get the same job id.
TEST(Scheduler, SubmitDeduplicatesByTaskId) {
  Fixture f;
  f.jobs.start();
  std::promise<void> release;
  auto gate = release.get_future().share();
  // The shared future is copied into the body, so a job still holds a valid future whichever
  // locals of the test are gone. Returning the parameters shows which submission the job was made
  // from.
  f.registry.set_body("report_post", [gate](Runtime&, jobs::JobContext& ctx) -> Json {
    gate.wait();
    return ctx.params();
  });
  Scheduler s(f.options());
  std::string a = s.submit("report_post", {{"market", "cn"}});
  std::string b = s.submit("report_post", {{"market", "us"}});
  EXPECT_EQ(a, b);
  // Has to come after the second submit: once released, the first job may end and the second call
  // would get a new id.
  release.set_value();
  ASSERT_TRUE(eventually([&] { return f.jobs.get(a)->status == jobs::JobStatus::Succeeded; }));
  auto rec = f.jobs.get(a).value();
  EXPECT_EQ(rec.kind, "report_post");
  EXPECT_EQ(rec.result, Json({{"market", "cn"}})) << "the second submission's parameters are not used";
  // The gate is already open here, so this third job does not block when the fixture is torn down.
  EXPECT_NE(s.submit("report_post"), a) << "a new job once the first has ended";

  EXPECT_THROW(s.submit("no_such_task"), std::logic_error);
  EXPECT_THROW(s.submit("cn_eod"), std::logic_error) << "no body: not enabled";
  EXPECT_THROW(s.submit("news_poll"), std::logic_error);
}

TEST(Scheduler, CronEntryFiresASubmission) {
  Fixture f;
  f.jobs.start();
  f.registry.set_body("pm_snap", returns({{"rows", 1}}));
  Scheduler s(f.options());
  // Set before start() so that the entry is planned from 12:03. The later jump to 12:10 then
  // reaches its first fire, and the next one is 12:20.
  f.clock->set(cn_scheduler(2024, 6, 14, 12, 3));
  s.start();
  f.clock->set(cn_scheduler(2024, 6, 14, 12, 10));
  // The fire and the job happen on other threads, so the test first waits for the job to appear
  // and then for its success.
  ASSERT_TRUE(eventually([&] { return !f.jobs.list(std::string("pm_snap")).empty(); }));
  ASSERT_TRUE(eventually([&] { return f.jobs.last_success("pm_snap").has_value(); }));
  EXPECT_EQ(show_scheduler(s.next_run_at("pm_snap")), show_scheduler(cn_scheduler(2024, 6, 14, 12, 20)));
  s.shutdown();
}

// The engine is never started here, so the only rounds are the test's own run_due calls, and each
// return value counts the entries that ran. The grace is 600 s: a fire 5 minutes late still runs,
// one 11 minutes late is dropped.
TEST(SchedulerEngine, MissedFiresCoalesceWithinTheGrace) {
  auto clock = std::make_shared<ManualClock>(cn_scheduler(2024, 6, 14, 12, 0, 30));
  SchedulerEngine e({clock, std::chrono::seconds(600), 2});
  std::atomic<int> ten{0}, hourly{0};
  e.add("ten", "every ten", CronTrigger({"*/10 * * * *"}), [&] { ++ten; });
  e.add("hourly", "hourly", CronTrigger({"0 * * * *"}), [&] { ++hourly; });
  EXPECT_EQ(show_scheduler(e.next_run("ten")), show_scheduler(cn_scheduler(2024, 6, 14, 12, 10)));

  clock->set(cn_scheduler(2024, 6, 14, 12, 35));  // 12:10, 12:20, 12:30 missed; 12:30 is 5 min late
  // Only "ten" is due: the first fire of "hourly" after 12:00:30 is 13:00.
  EXPECT_EQ(e.run_due(), 1);
  EXPECT_EQ(ten.load(), 1) << "missed fires run once";
  EXPECT_EQ(show_scheduler(e.next_run("ten")), show_scheduler(cn_scheduler(2024, 6, 14, 12, 40)));

  clock->set(cn_scheduler(2024, 6, 14, 13, 11));  // hourly's 13:00 is 11 min late: dropped
  EXPECT_EQ(e.run_due(), 1);            // ten's 13:10 is 1 min late: runs
  EXPECT_EQ(hourly.load(), 0);
  EXPECT_EQ(ten.load(), 2);
  EXPECT_EQ(show_scheduler(e.next_run("hourly")), show_scheduler(cn_scheduler(2024, 6, 14, 14, 0)));

  // "ten" was next planned for 13:20 and has missed several fires since, but they again count as
  // one run.
  clock->set(cn_scheduler(2024, 6, 14, 14, 0));
  EXPECT_EQ(e.run_due(), 2);  // both fire at 14:00
  EXPECT_EQ(hourly.load(), 1);
  EXPECT_EQ(ten.load(), 3);
}

// Ticks fall due at 12:00:15, 12:00:30 and 12:00:45. The first blocks on the gate, the second must
// be skipped and not queued, and the third runs, so the count ends at 2.
TEST(SchedulerEngine, IntervalTickSkippedWhileThePreviousRuns) {
  auto clock = std::make_shared<ManualClock>(cn_scheduler(2024, 6, 14, 12, 0));
  SchedulerEngine e({clock, std::chrono::seconds(600), 2});
  std::atomic<int> ticks{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  e.add("news_poll", "新闻采集", Interval(15000), [&, gate] {
    // Only the first tick waits; later ones pass straight through.
    if (++ticks == 1) gate.wait();
  });
  e.start();
  clock->advance(15s);
  e.run_due();
  ASSERT_TRUE(eventually([&] { return ticks.load() == 1 && e.busy("news_poll"); }));
  clock->advance(15s);
  e.run_due();  // the first tick still runs: skipped
  // A skipped tick leaves no event to wait for, so this pause gives a wrongly started one time to
  // raise the counter.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), 1);
  release.set_value();
  // The entry must be idle before the clock moves on, or the third tick would be skipped like the
  // second.
  ASSERT_TRUE(eventually([&] { return !e.busy("news_poll"); }));
  clock->advance(15s);
  e.run_due();
  ASSERT_TRUE(eventually([&] { return ticks.load() == 2; }));
  e.shutdown();
}

// Runs one policy string per row against made-up facts. The callbacks capture the locals by
// reference, so assigning those before each call is enough to change what startup_needed sees.
TEST(Startup, RulesReadTheFacts) {
  SysTime now = cn_scheduler(2024, 6, 14, 9, 0);
  std::optional<SysTime> success;
  std::optional<std::int64_t> rows;
  std::int64_t gics = 0;
  std::vector<std::string> tables_read;
  StartupFacts facts;
  facts.sync_last_success = [&](std::string_view) { return success; };
  // Records each table name it is asked for, so the test can check afterwards which names got as
  // far as a row count.
  facts.table_rows = [&](std::string_view t) {
    tables_read.emplace_back(t);
    return rows;
  };
  facts.gics_groups = [&] { return gics; };

  struct Case {
    const char* name;
    std::string_view policy;
    std::optional<SysTime> success;
    std::optional<std::int64_t> rows;
    std::int64_t gics;
    bool want;
  };
  std::vector<Case> cases = {
      {"no policy", "", std::nullopt, 0, 0, false},
      {"once, never succeeded", "once", std::nullopt, 0, 0, true},
      {"once, succeeded", "once", cn_scheduler(2020, 1, 1, 0, 0), 0, 0, false},
      {"not_today, never", "not_today", std::nullopt, 0, 0, true},
      {"not_today, yesterday evening", "not_today", cn_scheduler(2024, 6, 13, 21, 0), 0, 0, true},
      // 07:00 China time is still the previous day in UTC: the China date decides.
      {"not_today, this morning", "not_today", cn_scheduler(2024, 6, 14, 7, 0), 0, 0, false},
      {"empty table", "empty:trade_calendar", std::nullopt, 0, 0, true},
      {"null count", "empty:groups", std::nullopt, std::nullopt, 0, true},
      {"filled table", "empty:trade_calendar", std::nullopt, 250, 0, false},
      {"table outside the allow-list", "empty:settings; DROP TABLE x", std::nullopt, 0, 0, false},
      {"no gics groups", "empty_gics", std::nullopt, 0, 0, true},
      {"gics groups", "empty_gics", std::nullopt, 0, 11, false},
      {"unknown policy", "always", std::nullopt, 0, 0, false},
  };
  for (const auto& c : cases) {
    success = c.success;
    rows = c.rows;
    gics = c.gics;
    EXPECT_EQ(startup_needed(facts, c.policy, "cn_symbols", now), c.want) << c.name;
  }
  // A false result alone would not show that the unlisted name was refused before the lookup; the
  // recorded names do.
  for (const auto& t : tables_read) EXPECT_TRUE(t == "trade_calendar" || t == "groups") << t;

  StartupFacts nothing;  // no providers built yet: nothing is stored
  EXPECT_TRUE(startup_needed(nothing, "once", "cn_backfill", now));
  EXPECT_TRUE(startup_needed(nothing, "empty:groups", "cn_groups", now));
  EXPECT_TRUE(startup_needed(nothing, "empty_gics", "us_groups", now));
}

TEST(Startup, MissedTasksCompareDueTimeWithLastSuccess) {
  TaskRegistry reg;
  reg.set_body("cn_eod", returns(nullptr));
  reg.set_body("us_eod", returns(nullptr));
  reg.set_body("cn_symbols", returns(nullptr));  // not in the catch-up list
  SysTime now = cn_scheduler(2024, 6, 17, 16, 0);          // Monday; cn_eod was due at 15:35
  std::map<std::string, std::optional<SysTime>, std::less<>> last;
  // A task missing from the map and one stored with nullopt both read as never succeeded. The
  // transparent comparator lets find() take the string_view directly.
  auto lookup = [&](std::string_view kind) -> std::optional<SysTime> {
    auto it = last.find(kind);
    return it == last.end() ? std::nullopt : it->second;
  };
  struct Case {
    const char* name;
    std::optional<SysTime> cn_eod_success;
    bool missed;
  };
  for (const Case& c : {Case{"never succeeded", std::nullopt, true},
                        Case{"succeeded 15:36 after the 15:35 fire", cn_scheduler(2024, 6, 17, 15, 36), false},
                        Case{"succeeded at the fire time", cn_scheduler(2024, 6, 17, 15, 35), false},
                        Case{"succeeded on Friday", cn_scheduler(2024, 6, 14, 16, 31), true}}) {
    last["cn_eod"] = c.cn_eod_success;
    // This success early on Monday keeps us_eod out of the list, so the result depends on cn_eod
    // alone.
    last["us_eod"] = cn_scheduler(2024, 6, 17, 6, 31);
    auto ids = missed_tasks(reg, lookup, now);
    EXPECT_EQ(ids.size() == 1 && ids[0] == "cn_eod", c.missed) << c.name;
  }
  // With no successes at all both listed tasks are missed. cn_symbols has a body and no success
  // either, yet stays out.
  last.clear();
  EXPECT_EQ(missed_tasks(reg, lookup, now), (std::vector<std::string>{"cn_eod", "us_eod"})) << "in catch-up order";
}

// First start on empty databases: every start-up task runs, in order, each
// after the previous one ended; a failing one does not stop the sequence; then
// the catch-up runs what is due and skips what start-up just did.
TEST(Startup, RunnerRunsStartupThenCatchUpOneAfterAnother) {
  Fixture f;
  // Monday 16:00 is past the 15:35 fire of cn_eod, which gives the catch-up something to do.
  f.clock->set(cn_scheduler(2024, 6, 17, 16, 0));
  f.jobs.start();
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> active{0}, overlap{0};
  auto body = [&](std::string id, bool fail) {
    return [&, id, fail](Runtime&, jobs::JobContext&) -> Json {
      // Counts any body that begins while another is active; the short sleep widens the window in
      // which an overlap would show.
      if (++active > 1) ++overlap;
      std::this_thread::sleep_for(5ms);
      {
        std::lock_guard lk(mu);
        order.push_back(id);
      }
      --active;
      // Thrown only after the order is recorded and the active count lowered, so the failing task
      // is still listed and does not make the next one look like an overlap.
      if (fail) throw std::runtime_error("source down");
      return nullptr;
    };
  };
  for (auto id : STARTUP_ORDER) f.registry.set_body(id, body(std::string(id), id == "cn_groups"));
  f.registry.set_body("cn_eod", body("cn_eod", false));
  Scheduler s(f.options());

  StartupRunnerOptions o;
  o.registry = &f.registry;
  o.scheduler = &s;
  o.jobs = &f.jobs;
  o.clock = f.clock;
  o.poll = 5ms;
  StartupRunner runner(o);
  // run() returns after the last job has ended, so `order` can be read below without the mutex.
  // The facts are still unset, which makes the start-up tasks count as needed.
  runner.run();

  std::vector<std::string> want(STARTUP_ORDER.begin(), STARTUP_ORDER.end());
  want.push_back("cn_eod");  // hk_eod, jpkr_eod, gl_eod, cf_eod just succeeded: not caught up again
  EXPECT_EQ(order, want);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(f.jobs.list(std::string("cn_groups")).front().status, jobs::JobStatus::Failed);

  // A second start the same day: cn_symbols succeeded today, cn_backfill
  // succeeded once, the facts say the tables are filled: nothing to do.
  order.clear();
  // Later successes come from the same job manager, so the first round's results decide the
  // second. cn_groups failed and has no success to show, so it is the filled tables that must keep
  // it from running again.
  o.facts.sync_last_success = [&](std::string_view task) -> std::optional<SysTime> {
    return f.jobs.last_success(task);
  };
  o.facts.table_rows = [](std::string_view) { return std::optional<std::int64_t>(10); };
  o.facts.gics_groups = [] { return std::int64_t{11}; };
  StartupRunner(o).run();
  EXPECT_TRUE(order.empty());
}

// The only job blocks on a gate that opens after the inner scope. If destroying the StartupThread
// waited for the job instead of just its own thread, the test would hang at the closing brace.
TEST(Startup, ThreadStopsWaitingWhenAskedAndJoins) {
  Fixture f;
  f.jobs.start();
  std::promise<void> release;
  auto gate = release.get_future().share();
  f.registry.set_body("cn_calendar", [gate](Runtime&, jobs::JobContext&) -> Json {
    gate.wait();
    return nullptr;
  });
  Scheduler s(f.options());
  StartupRunnerOptions o;
  o.registry = &f.registry;
  o.scheduler = &s;
  o.jobs = &f.jobs;
  o.clock = f.clock;
  o.poll = 5ms;
  {
    StartupThread t(o);
    // Waits until the job is really running, so that the thread is stopped in the middle of its
    // wait and not before it submitted anything.
    ASSERT_TRUE(eventually([&] { return f.jobs.running("cn_calendar").has_value(); }));
    EXPECT_FALSE(t.finished());
  }  // asks the thread to stop and joins it although the job still runs
  EXPECT_TRUE(f.jobs.running("cn_calendar").has_value());
  // Lets the blocked body return, so the job manager can finish its work when the fixture is
  // destroyed.
  release.set_value();
}

}  // namespace
}  // namespace qx::sched
