// Start-up tasks and the catch-up of missed scheduled runs.
//
// At start (unless the backend runs without its scheduler) one thread
// ("startup-tasks") runs the start-up tasks in STARTUP_ORDER, each only when
// its start-up rule says so, then catches up the tasks of CATCH_UP_ORDER whose
// last scheduled time in the past 8 days has no later successful job. It
// submits one task at a time through the scheduler and waits for its job to
// end, so these runs never overlap each other; cron fires and hand runs go on
// in parallel, and a fire of the task being waited for joins the same job.
//
// The service container provides the facts the rules read (sync state,
// market-table row counts, group counts); a fact whose provider is not built
// yet reads as "nothing stored".
// Thread-safety: the functions keep no state; StartupRunner::run is meant for
// the one start-up thread.
#pragma once
#include <array>
#include <atomic>
#include <thread>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/jobs/job_manager.h"
#include "core/scheduler/cron.h"
#include "core/scheduler/scheduler.h"
#include "core/scheduler/task_registry.h"

namespace qx::sched {

inline constexpr std::array<std::string_view, 9> STARTUP_ORDER = {
    "cn_calendar", "cn_symbols", "cn_groups", "us_groups", "hk_eod", "jpkr_eod", "gl_eod", "cf_eod", "cn_backfill"};

inline constexpr std::array<std::string_view, 23> CATCH_UP_ORDER = {
    "cn_eod",    "cn_index_eod", "cn_flows", "cn_zt",    "cn_lhb",  "cn_margin",    "cn_cyq_em", "cn_valuation",
    "cn_holders", "us_eod",      "hk_eod",   "jpkr_eod", "gl_eod",  "cf_eod",       "cf_basis",  "options_snap",
    "features",  "signals",      "paper",    "signal_stats", "us13f", "cot",        "decisions_eval"};

inline constexpr std::chrono::hours CATCH_UP_LOOKBACK{24 * 8};

// The market-database tables an "empty:<table>" rule may name: exactly those
// the registry's rules name. Any other name is refused (logged, not needed).
inline constexpr std::array<std::string_view, 2> STARTUP_EMPTY_TABLES = {"trade_calendar", "groups"};

// What the start-up rules read. A missing function reads as nothing stored.
struct StartupFacts {
  // The last success of (task, empty scope) in the sync state, or nullopt.
  std::function<std::optional<SysTime>(std::string_view task)> sync_last_success;
  // The number of rows of a market-database table (nullopt or a null count: 0).
  std::function<std::optional<std::int64_t>(std::string_view table)> table_rows;
  // The number of groups of taxonomy "gics".
  std::function<std::int64_t()> gics_groups;
};

// Whether a task with this start-up policy must run now (see the rules in
// the task registry). An unknown policy, or none, gives false.
bool startup_needed(const StartupFacts& facts, std::string_view policy, std::string_view task_id, SysTime now);

// The last fire time of the trigger within [now - lookback, now] (a fire at
// now counts), or nullopt when it fires nowhere in that window.
std::optional<SysTime> last_scheduled_before(const CronTrigger& trigger, SysTime now,
                                             std::chrono::seconds lookback = CATCH_UP_LOOKBACK);

// The ids of CATCH_UP_ORDER, in that order, that are enabled, have a trigger,
// fired within the look-back and have no successful job finished at or after
// that fire time. `last_success` gives the latest finished_at of a succeeded
// job of a kind.
std::vector<std::string> missed_tasks(const TaskRegistry& registry,
                                      const std::function<std::optional<SysTime>(std::string_view)>& last_success,
                                      SysTime now);

struct StartupRunnerOptions {
  const TaskRegistry* registry = &task_registry();
  Scheduler* scheduler = nullptr;    // required
  jobs::JobManager* jobs = nullptr;  // required
  StartupFacts facts;
  std::shared_ptr<const Clock> clock = system_clock();
  // How often a stop request is looked at while a job is waited for (the
  // job's end itself wakes the wait at once).
  std::chrono::milliseconds poll{1000};
  // When it answers true the runner stops at its next step (the container is
  // going away); a missing function never stops it.
  std::function<bool()> stop_requested;
};

class StartupRunner {
 public:
  explicit StartupRunner(StartupRunnerOptions options);

  // The start-up tasks, then the catch-up.
  void run();
  // Each task of STARTUP_ORDER that is enabled and needed, one after another.
  void run_startup_tasks();
  // Each missed task, one after another.
  void run_missed_tasks();
  // Blocks until the job is unknown or no longer queued or running (or a
  // stop is requested).
  void wait_for(const std::string& job_id) const;

 private:
  bool stopping() const { return opt_.stop_requested && opt_.stop_requested(); }
  StartupRunnerOptions opt_;
};

// The "startup-tasks" thread: runs one StartupRunner (start-up tasks, then
// catch-up) and ends. Its owner does not wait for it while the backend
// stops; destroying the owner asks it to stop and joins it, which takes at
// most one poll interval (a running job is left to the job manager).
class StartupThread {
 public:
  explicit StartupThread(StartupRunnerOptions options);
  ~StartupThread();
  StartupThread(const StartupThread&) = delete;
  StartupThread& operator=(const StartupThread&) = delete;

  // The runner stops at its next step; does not wait.
  void request_stop() { stop_->store(true); }
  bool finished() const { return done_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace qx::sched
