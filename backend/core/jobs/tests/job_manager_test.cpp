/*
 * Runs JobManager with real threads and checks what its callers, its store and its event listener
 * get to see. Job functions block on promises that the test fulfils, so a job can be held in a
 * known state while assertions run; states reached on another thread are polled with eventually.
 * The fixture gives each test a started manager over its own memory store and event recorder. The
 * lifecycle and restart tests build their managers themselves, because they need one that is not
 * started, a pool of one thread, or two managers in turn over one database file.
 */
#include "core/testing/eventually.h"

#include <sqlite3.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <system_error>

#include "core/base/errors.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/db/tests/temp_dir.h"
#include "core/jobs/job_labels.h"
#include "core/jobs/job_manager.h"

namespace qx::jobs {
namespace {

using namespace std::chrono_literals;

using qx::testing::eventually;

// Records every published job event.
struct Events {
  // Events arrive on the manager's threads while the test thread reads the list.
  std::mutex mu;
  std::vector<Json> items;

  // The returned function keeps a pointer to this object, so the recorder must outlive the manager
  // that publishes to it.
  PublishFn fn() {
    return [this](std::string_view topic, const Json& data) {
      EXPECT_EQ(topic, "jobs");
      std::lock_guard lk(mu);
      items.push_back(data);
    };
  }
  // Copies the job's events in the order they were published, so back() is its latest state. The
  // copy is empty for a job without events, and back() must not be called then.
  std::vector<Json> of(const std::string& id) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (const auto& e : items)
      if (e["id"] == id) out.push_back(e);
    return out;
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return items.size();
  }
};

// A latch a job function blocks on until the test releases it.
struct Gate {
  // Has to be declared before the future, which is initialised from it.
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  // Can be called once per gate: a second set_value throws. A gate destroyed unopened also
  // releases its waiters, since the abandoned promise makes the future ready and wait() does not
  // throw.
  void open() { p.set_value(); }
};

// value() throws for an unknown id, so a wrong id fails the test instead of reading as some
// status.
JobStatus status_of(const JobManager& m, const std::string& id) { return m.get(id).value().status; }

class JobManagerTest : public ::testing::Test {
 protected:
  Events events;
  std::shared_ptr<JobStore> store = make_memory_job_store();
  std::unique_ptr<JobManager> mgr;

  void SetUp() override {
    JobManagerOptions o;
    o.store = store;
    o.publish = events.fn();
    mgr = std::make_unique<JobManager>(std::move(o));
    mgr->start();
  }
  // Destroying the manager here joins its workers while the recorder and the store still exist.
  void TearDown() override { mgr.reset(); }

  // True for failed and cancelled jobs as well, so tests check the final status separately.
  bool finished(const std::string& id) { return !is_active(status_of(*mgr, id)); }
};

TEST(JobLabels, FortyNineDistinctKindsAndFallback) {
  std::set<std::string_view> kinds;
  for (const auto& [k, label] : JOB_LABELS) {
    kinds.insert(k);
    EXPECT_FALSE(label.empty()) << k;
  }
  // The set folds repeated kinds together: 49 entries with one kind listed twice would count 48.
  EXPECT_EQ(kinds.size(), 49u);
  EXPECT_EQ(job_label("cn_eod"), "A 股收盘数据");
  EXPECT_EQ(job_label("backtest"), "回测");
  EXPECT_EQ(job_label("pm_snap"), "Polymarket 快照");
  EXPECT_EQ(job_label("no_such_kind"), "no_such_kind");
}

TEST_F(JobManagerTest, DeduplicationReturnsActiveJobUntilItEnds) {
  Gate gate;
  // Holds its own copy of the shared future, so the same function object can be handed to both
  // submissions.
  auto blocker = [f = gate.f](JobContext&) -> Json {
    f.wait();
    return nullptr;
  };
  std::string first = mgr->submit("cn_eod", blocker, nullptr, "cn_eod");
  // Wait for the start before counting: the job's own running event could otherwise arrive after
  // the count is taken and look like one from the second submission.
  ASSERT_TRUE(eventually([&] { return status_of(*mgr, first) == JobStatus::Running; }));
  std::size_t before = events.size();

  Json params = {{"date", "2024-01-02"}};
  EXPECT_EQ(mgr->submit("cn_eod", blocker, params, "cn_eod"), first);
  EXPECT_EQ(events.size(), before) << "a de-duplicated submission publishes nothing";
  EXPECT_TRUE(mgr->get(first)->params.is_null()) << "the second submission's parameters are not used";

  gate.open();
  ASSERT_TRUE(eventually([&] { return finished(first); }));
  // The key is free again once its holder has ended, so the same key now gets a new job.
  std::string second = mgr->submit("cn_eod", [](JobContext&) -> Json { return nullptr; }, nullptr, "cn_eod");
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 16u);
  EXPECT_EQ(second.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A waiter is woken by the end of its job, whichever way it ends (another
// job's end does not release it), and never waits for one that ended or is
// unknown.
TEST_F(JobManagerTest, WaitEndedReturnsWhenTheJobEnds) {
  // Builds a job that lasts until the given future is ready, so each job can be tied to its own
  // gate.
  auto blocked = [](const std::shared_future<void>& f) {
    return [f](JobContext&) -> Json {
      f.wait();
      return nullptr;
    };
  };
  Gate g1, g2;
  const std::string first = mgr->submit("cn_eod", blocked(g1.f));
  const std::string second = mgr->submit("us_eod", blocked(g2.f));
  // Whether the job has left the queue yet does not matter: its gate is closed, so it stays active
  // and the wait has to use up its 50 ms.
  EXPECT_FALSE(mgr->wait_ended(first, 50ms)) << "the job is still running";

  // Ends by returning: the other job's end on the way does not count.
  std::future<bool> waiting = std::async(std::launch::async, [&] { return mgr->wait_ended(first, 60s); });
  g2.open();
  // The second job must be seen to end before the next check; otherwise the waiter could look
  // undisturbed merely because nothing had ended yet.
  ASSERT_TRUE(eventually([&] { return finished(second); }));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "woken by another job's end";
  g1.open();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(status_of(*mgr, first), JobStatus::Succeeded);

  // Ends by cancellation while waiting for its kind's turn.
  Gate g3;
  // Only one backtest may run, so the second one stays in line behind the first for as long as the
  // gate is closed.
  const std::string running = mgr->submit("backtest", blocked(g3.f));
  const std::string queued = mgr->submit("backtest", blocked(g3.f));
  ASSERT_TRUE(eventually([&] { return status_of(*mgr, running) == JobStatus::Running; }));
  // The waiter may start before or after the cancellation. It returns true both ways, because a
  // job that has already ended is not waited for.
  std::future<bool> cancelled = std::async(std::launch::async, [&] { return mgr->wait_ended(queued, 60s); });
  EXPECT_TRUE(mgr->cancel(queued));
  EXPECT_TRUE(cancelled.get());
  EXPECT_EQ(status_of(*mgr, queued), JobStatus::Cancelled);
  g3.open();

  EXPECT_TRUE(mgr->wait_ended(first, 0ms)) << "already ended";
  EXPECT_TRUE(mgr->wait_ended("0123456789abcdef", 0ms)) << "unknown";
}

TEST_F(JobManagerTest, BacktestsRunOneAtATimeAndAWaitingOneCancelsAtOnce) {
  Gate g1;
  std::atomic<int> ran{0};
  // The counter is captured by reference and the future by copy, so the counter must live until
  // the jobs have ended.
  auto job = [&](std::shared_future<void> f) {
    return [&, f](JobContext&) -> Json {
      ++ran;
      f.wait();
      return nullptr;
    };
  };
  std::string a = mgr->submit("backtest", job(g1.f));
  std::string b = mgr->submit("backtest", job(g1.f));
  std::string c = mgr->submit("backtest", job(g1.f));
  ASSERT_TRUE(eventually([&] { return status_of(*mgr, a) == JobStatus::Running; }));
  // Other kinds are not held back by the waiting backtests.
  std::string other = mgr->submit("report", [](JobContext&) -> Json { return nullptr; });
  // The report was submitted after b and c, so by its end both would have had their chance to
  // start if the limit did not hold them.
  ASSERT_TRUE(eventually([&] { return finished(other); }));
  EXPECT_EQ(status_of(*mgr, b), JobStatus::Queued);
  EXPECT_EQ(status_of(*mgr, c), JobStatus::Queued);

  ASSERT_TRUE(mgr->cancel(b));
  // Read without polling: cancel itself ends a waiting job, so the record must already be final
  // when it returns.
  auto rb = mgr->get(b).value();
  EXPECT_EQ(rb.status, JobStatus::Cancelled) << "a waiting job ends at once";
  EXPECT_TRUE(rb.finished_at.has_value());
  EXPECT_EQ(events.of(b).back()["status"], "cancelled");
  EXPECT_FALSE(mgr->cancel(b)) << "a finished job cannot be cancelled again";

  // All three jobs share this gate, so opening it once lets a finish and then lets c run straight
  // through; the count of 2 checked below is a and c.
  g1.open();
  ASSERT_TRUE(eventually([&] { return finished(a) && finished(c); }));
  EXPECT_EQ(status_of(*mgr, c), JobStatus::Succeeded);
  EXPECT_EQ(ran.load(), 2) << "the cancelled backtest never ran";
  EXPECT_LE(mgr->get(a)->finished_at, mgr->get(c)->started_at) << "the next backtest starts after the first ends";
  EXPECT_FALSE(mgr->cancel("0000000000000000"));
}

TEST_F(JobManagerTest, ResultsAndErrorsAreStoredAsTheRecordShowsThem) {
  // One job function and the record it must leave behind; the name only labels failure messages.
  struct Case {
    std::string name;
    JobFn fn;
    JobStatus status;
    Json result;
    std::optional<std::string> error;
  };
  // The character takes three bytes in UTF-8, so 600 of them make 1800 bytes. The long_error case
  // expects the first 1500, which is 500 whole characters: the limit counts characters and does
  // not split one.
  std::string chinese_long;
  for (int i = 0; i < 600; ++i) chinese_long += "错";
  std::vector<Case> cases = {
      {"number", [](JobContext&) -> Json { return 5; }, JobStatus::Succeeded, {{"value", 5}}, std::nullopt},
      {"text", [](JobContext&) -> Json { return "ok"; }, JobStatus::Succeeded, {{"value", "ok"}}, std::nullopt},
      {"object", [](JobContext&) -> Json { return {{"rows", 3}}; }, JobStatus::Succeeded, {{"rows", 3}}, std::nullopt},
      {"nothing", [](JobContext&) -> Json { return nullptr; }, JobStatus::Succeeded, nullptr, std::nullopt},
      {"qx_error", [](JobContext&) -> Json { throw symbol_not_found("SH:999999"); }, JobStatus::Failed, nullptr,
       "证券代码不存在：SH:999999"},
      // Other failures keep their own text, never with a type name.
      {"other_error", [](JobContext&) -> Json { throw std::runtime_error("交易日历为空"); }, JobStatus::Failed,
       nullptr, "交易日历为空"},
      // A system call's text is the system's, in English.
      {"system_error",
       [](JobContext&) -> Json {
         // Both the system's text and this context string must be missing from the record, which
         // shows only the general internal error.
         throw std::system_error(EBUSY, std::generic_category(), "seal payload segment");
       },
       JobStatus::Failed, nullptr, "内部错误，详见日志"},
      {"disk_io_error_for_space",
       [](JobContext&) -> Json { throw db::SQLiteError(SQLITE_IOERR_WRITE, "disk I/O error", ENOSPC); },
       JobStatus::Failed, nullptr, "磁盘空间不足"},
      {"user_database_busy",
       [](JobContext&) -> Json { throw db::SQLiteBusy(db::SQLiteError(SQLITE_BUSY, "database is locked")); },
       JobStatus::Failed, nullptr, "用户数据库繁忙，写入未完成，请稍后重试"},
      {"interrupted_at_stop",
       [](JobContext&) -> Json { throw db::DuckInterrupted("INTERRUPT Error: Interrupted!"); }, JobStatus::Failed,
       nullptr, "数据服务停止，任务中断"},
      {"damaged_file",
       [](JobContext&) -> Json {
         // Carries two texts, the engine's own and the wording for the user; the record must show
         // the second.
         throw db::DuckDamaged("IO Error: Corrupt database file: computed checksum 1 does not match stored checksum 2",
                               db::damage_words("/d/market.duckdb"));
       },
       JobStatus::Failed, nullptr, db::damage_words("/d/market.duckdb")},
      {"non_standard", [](JobContext&) -> Json { throw 7; }, JobStatus::Failed, nullptr, "内部错误，详见日志"},
      {"long_error", [&](JobContext&) -> Json { throw bad_request(chinese_long); }, JobStatus::Failed, nullptr,
       chinese_long.substr(0, 500 * 3)},
      {"cancelled", [](JobContext&) -> Json { throw JobCancelled(); }, JobStatus::Cancelled, nullptr, std::nullopt},
  };
  for (auto& c : cases) {
    std::string id = mgr->submit("report", c.fn);
    ASSERT_TRUE(eventually([&] { return finished(id); })) << c.name;
    // Memory and store are compared with the same expectations. The row is read without polling,
    // so this relies on it being written by the time memory shows the end.
    for (const auto& rec : {mgr->get(id).value(), store->get(id).value()}) {
      EXPECT_EQ(rec.status, c.status) << c.name;
      EXPECT_EQ(rec.result, c.result) << c.name;
      EXPECT_EQ(rec.error, c.error) << c.name;
    }
    auto last = events.of(id).back();
    EXPECT_EQ(last["status"], std::string(to_string(c.status))) << c.name;
    EXPECT_EQ(last["label"], "报告生成") << c.name;
    // None of these functions reports progress, so the 1.0 has to come from the manager when it
    // marks the job succeeded.
    if (c.status == JobStatus::Succeeded) {
      EXPECT_EQ(last["progress"], 1.0) << c.name;
    }
  }
}

TEST_F(JobManagerTest, ProgressIsClampedAndThrottled) {
  Gate gate;
  std::promise<void> burst_done;
  std::string id = mgr->submit("cn_backfill", [&, f = gate.f](JobContext& ctx) -> Json {
    // Steps from 0.1 with "SH:600001" to 1.0 with "SH:600000", because 10 % 10 is 0. The last pair
    // is the one that must reach the listener.
    for (int i = 1; i <= 10; ++i) ctx.progress(i, 10, "SH:60000" + std::to_string(i % 10));
    burst_done.set_value();
    f.wait();
    return nullptr;
  });
  burst_done.get_future().wait();
  // The running event was published just before the burst, so the burst may
  // publish once at most right away; the flusher adds one more with the last values.
  ASSERT_TRUE(eventually([&] {
    auto ev = events.of(id);
    return !ev.empty() && ev.back()["progress"] == 1.0 && ev.back()["message"] == "SH:600000";
  }));
  // Longer than two progress intervals of 250 ms, so a flusher that kept repeating old values
  // would show up in the count.
  std::this_thread::sleep_for(600ms);  // nothing else is pending: no further events
  auto ev = events.of(id);
  // Counts running events with progress above 0, which leaves out the one published at the start.
  // Ten reports may give two events at most: the values in between are dropped, not queued.
  int progress_events = 0;
  for (const auto& e : ev)
    if (e["status"] == "running" && e["progress"].get<double>() > 0) ++progress_events;
  EXPECT_LE(progress_events, 2);
  EXPECT_GE(progress_events, 1);
  gate.open();
  ASSERT_TRUE(eventually([&] { return finished(id); }));

  // Clamping: total 0 gives 0, done above total gives 1, an empty message clears it.
  struct P {
    double done, total;
    std::string msg;
    double want;
    std::optional<std::string> want_msg;
  };
  // Worked through: 3 of 0 gives 0 without a division, 12 of 10 is 1.2 and is cut to 1, -1 of 10
  // is -0.1 and is raised to 0, and 1 of 4 stays 0.25.
  for (const P& p : {P{3, 0, "x", 0.0, "x"}, P{12, 10, "", 1.0, std::nullopt}, P{-1, 10, "y", 0.0, "y"},
                     P{1, 4, "q", 0.25, "q"}}) {
    Gate hold;
    std::promise<void> set;
    std::string jid = mgr->submit("report", [&, f = hold.f](JobContext& ctx) -> Json {
      ctx.progress(p.done, p.total, p.msg);
      set.set_value();
      f.wait();
      return nullptr;
    });
    set.get_future().wait();
    // The limit applies to publishing, not to the record: once progress() has returned, get shows
    // the new values without any wait.
    auto rec = mgr->get(jid).value();
    EXPECT_DOUBLE_EQ(rec.progress, p.want);
    EXPECT_EQ(rec.message, p.want_msg);
    hold.open();
    ASSERT_TRUE(eventually([&] { return finished(jid); }));
  }
}

TEST_F(JobManagerTest, RunningJobSeesCancellationThroughWaitAndChecks) {
  std::promise<void> started;
  std::string id = mgr->submit("cn_flows", [&](JobContext& ctx) -> Json {
    // Signals that the function is under way, so the cancellation below meets a running job and
    // not a queued one.
    started.set_value();
    ctx.wait(3600);  // ends at once on cancellation
    // Would become the job's result if wait returned normally; the null result checked below shows
    // that it was left by an exception.
    return {{"never", true}};
  });
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(mgr->cancel(id));
  ASSERT_TRUE(eventually([&] { return finished(id); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, qx::testing::kHangGuard);  // far inside the hour it would wait
  EXPECT_EQ(status_of(*mgr, id), JobStatus::Cancelled);
  EXPECT_TRUE(mgr->get(id)->result.is_null());

  // A function that notices the request but returns normally ends cancelled
  // with what it returned.
  std::promise<void> started2;
  std::string id2 = mgr->submit("cn_flows", [&](JobContext& ctx) -> Json {
    started2.set_value();
    while (!ctx.cancelled()) std::this_thread::sleep_for(1ms);
    return {{"partial", 7}};
  });
  started2.get_future().wait();
  mgr->cancel(id2);
  ASSERT_TRUE(eventually([&] { return finished(id2); }));
  auto rec = mgr->get(id2).value();
  EXPECT_EQ(rec.status, JobStatus::Cancelled);
  // The request decides the status, but a value that was returned is still kept as the result.
  EXPECT_EQ(rec.result, Json({{"partial", 7}}));
}

TEST_F(JobManagerTest, ListMergesMemoryAndStoreNewestFirst) {
  // A row of an earlier process that only the store knows.
  JobRecord old;
  old.id = "00000000000040aa";
  old.kind = "cn_eod";
  old.status = JobStatus::Succeeded;
  // About 30 years after the epoch, near the end of 1999, so each job submitted by this test is
  // newer.
  old.created_at = SysTime{} + std::chrono::hours(24 * 365 * 30);
  old.finished_at = old.created_at + 1min;
  // Goes straight to the store, so the manager has no copy in memory and can list the row only by
  // merging.
  store->insert(old);

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(mgr->submit(i == 1 ? "cn_zt" : "cn_eod", [](JobContext&) -> Json { return nullptr; }));
    // Each job ends before the next is submitted, so the creation times follow the order of the
    // ids.
    ASSERT_TRUE(eventually([&] { return finished(ids.back()); }));
  }
  auto all = mgr->list();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id, ids[2]);
  EXPECT_EQ(all[3].id, old.id);
  // The row was inserted without a label, so the one checked here is derived from its kind.
  EXPECT_EQ(all[3].label, "A 股收盘数据");

  // Three succeeded jobs match: ids[2], ids[0] and the old row. The limit of 2 must drop the
  // oldest after merging, whichever side it came from.
  auto eod = mgr->list(std::string("cn_eod"), std::vector{JobStatus::Succeeded}, 2);
  ASSERT_EQ(eod.size(), 2u);
  EXPECT_EQ(eod[0].id, ids[2]);
  EXPECT_EQ(eod[1].id, ids[0]);
  EXPECT_TRUE(mgr->list(std::nullopt, std::vector{JobStatus::Running}).empty());
  EXPECT_EQ(mgr->last_success("cn_eod"), mgr->get(ids[2])->finished_at);
  EXPECT_FALSE(mgr->running("cn_eod").has_value());
}

TEST(JobManagerLifecycle, BeforeStartJobsRunOnTheirOwnThread) {
  // Default options also leave out the store and the publisher, so the job must run without
  // either.
  JobManager m(JobManagerOptions{});
  std::string id = m.submit("report", [](JobContext&) -> Json { return 1; });
  ASSERT_TRUE(eventually([&] { return m.get(id)->status == JobStatus::Succeeded; }));
}

TEST(JobManagerLifecycle, StopCancelsRunningAndDropsQueued) {
  auto store = make_memory_job_store();
  JobManagerOptions o;
  o.store = store;
  // With a single worker the second job cannot start while the first one occupies it.
  o.pool_size = 1;
  JobManager m(std::move(o));
  m.start();
  std::promise<void> started;
  std::atomic<bool> saw_cancel{false};
  std::string running = m.submit("cn_eod", [&](JobContext& ctx) -> Json {
    started.set_value();
    while (!ctx.cancelled()) std::this_thread::sleep_for(1ms);
    saw_cancel = true;
    ctx.check_cancelled();
    return nullptr;
  });
  // The first job must hold the only worker before the second is submitted, or stop might find
  // both of them still queued.
  started.get_future().wait();
  std::atomic<bool> queued_ran{false};
  std::string queued = m.submit("cn_zt", [&](JobContext&) -> Json {
    queued_ran = true;
    return nullptr;
  });
  m.stop();
  // stop does not wait for running jobs, so the cancelled state has to be polled for.
  ASSERT_TRUE(eventually([&] { return m.get(running)->status == JobStatus::Cancelled; }));
  EXPECT_TRUE(saw_cancel.load());
  // Gives the worker, free again by now, time to pick up the second job if stop had left it in the
  // pool.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(queued_ran.load());
  EXPECT_EQ(m.get(queued)->status, JobStatus::Queued) << "dropped jobs stay queued until the next start";
  EXPECT_EQ(store->get(queued)->status, JobStatus::Queued);
}

// A real user database file: a job row left running by a killed process reads
// failed after the next start, with the restart text and its label.
TEST(JobManagerRestart, LeftoverRowsBecomeFailed) {
  // The process id keeps test runs at the same time apart; the removal below clears what an
  // earlier run with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("qx_jobs_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = dir / "user.sqlite3";
  // Has to come before the store is used, as the store itself does not create the `jobs` table.
  db::migrate_sqlite(path);
  auto sqlite = std::make_shared<db::SQLite>(path);

  std::string running_id, queued_id, done_id;
  {
    auto store = make_sqlite_job_store(sqlite);
    JobManagerOptions o;
    o.store = store;
    JobManager first(std::move(o));
    first.start();
    done_id = first.submit("cn_symbols", [](JobContext&) -> Json { return {{"rows", 5000}, {"note", "完成"}}; },
                           {{"full", true}});
    ASSERT_TRUE(eventually([&] { return first.get(done_id)->status == JobStatus::Succeeded; }));
    // The process "dies" with one job running and one queued: write those rows
    // as it would have left them.
    JobRecord r;
    r.id = "0123456789ab4def";
    r.kind = "cn_eod";
    r.status = JobStatus::Running;
    r.progress = 0.4;
    r.created_at = std::chrono::system_clock::now();
    r.started_at = r.created_at;
    // Inserted after the first manager has started, so its own start does not mark the row failed,
    // and it does not know the job in memory.
    store->insert(r);
    running_id = r.id;
    r.id = "0123456789ab4dee";
    r.status = JobStatus::Queued;
    r.started_at.reset();
    store->insert(r);
    queued_id = r.id;
  }

  // A second store over the same database, with a manager whose memory is empty: what it returns
  // below has to come from the rows.
  JobManagerOptions o;
  o.store = make_sqlite_job_store(sqlite);
  JobManager second(std::move(o));
  second.start();
  for (const auto& id : {running_id, queued_id}) {
    auto rec = second.get(id).value();
    EXPECT_EQ(rec.status, JobStatus::Failed);
    EXPECT_EQ(rec.error, std::string(kRestartError));
    EXPECT_EQ(rec.label, "A 股收盘数据");
    EXPECT_TRUE(rec.finished_at.has_value());
  }
  auto done = second.get(done_id).value();
  // The finished row is not active, so the start must leave its status, result and parameters
  // alone.
  EXPECT_EQ(done.status, JobStatus::Succeeded);
  EXPECT_EQ(done.result, Json({{"rows", 5000}, {"note", "完成"}}));
  EXPECT_EQ(done.params, Json({{"full", true}}));
  EXPECT_EQ(done.label, "A 股代码表");
  EXPECT_TRUE(second.last_success("cn_symbols").has_value());
  // The finished job and the two leftovers.
  EXPECT_EQ(second.list().size(), 3u);

  // Reads the column text directly. Escaped characters would parse back to the same result, so the
  // check through get could not tell the two forms apart.
  auto raw = sqlite->one("SELECT result, params FROM jobs WHERE id = ?", {done_id}).value();
  EXPECT_NE(raw["result"].as_text().find("完成"), std::string::npos) << "non-ASCII text is stored as is";
  std::filesystem::remove_all(dir);
}

// A job that failed for want of space could not write its end either; it is
// written once the disk has room, so after the restart the job still reads
// why it failed, not that the restart cut it short.
TEST(JobManagerRestart, AFailureOnAFullDiskIsKeptOnceThereIsRoom) {
  testing_db::SmallDisk disk(4);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const auto path = disk / "user.sqlite3";
  db::migrate_sqlite(path);
  auto sqlite = std::make_shared<db::SQLite>(path);
  // Asks the database and not the manager, because the two are meant to differ while the disk is
  // full.
  const auto stored_status = [&](const std::string& id) {
    return sqlite->one("SELECT status FROM jobs WHERE id = ?", {id}).value()["status"].as_text();
  };
  std::string id;
  {
    JobManagerOptions o;
    o.store = make_sqlite_job_store(sqlite);
    JobManager first(std::move(o));
    first.start();
    id = first.submit("hk_eod", [&](JobContext&) -> Json {
      // Filled from inside the job, after its row and its running state were written, so the end
      // is the write that finds no room.
      disk.fill();
      throw db::SQLiteError(SQLITE_FULL, "database or disk is full");
    });
    ASSERT_TRUE(eventually([&] { return first.get(id)->status == JobStatus::Failed; }));
    EXPECT_EQ(first.get(id)->error, "磁盘空间不足");
    ASSERT_EQ(stored_status(id), "running") << "the full disk took the job's end: nothing to show here";
    // Must happen before the first manager goes out of scope: its flusher, or the last attempt
    // when it stops, can then write the failed state.
    disk.free();
  }
  JobManagerOptions o;
  o.store = make_sqlite_job_store(sqlite);
  JobManager second(std::move(o));
  // The start fails rows that are still active. The first error survives only because the row
  // already reads failed, so a lost write would show here as the restart text.
  second.start();
  const JobRecord rec = second.get(id).value();
  EXPECT_EQ(rec.status, JobStatus::Failed);
  EXPECT_EQ(rec.error, "磁盘空间不足");
}

}  // namespace
}  // namespace qx::jobs
