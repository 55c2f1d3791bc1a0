// Scheduler: the one way a registry task is started. It turns every enabled
// registry row with a trigger into a cron entry (China time) whose only action
// is submit(task id), and adds the news pipeline's two interval entries
// (news_poll every 15 s, or as often as a test run against the fake upstream
// asks; news_scoring every 5 min) when the service container
// has a news pipeline. Everyone who starts a task goes through submit - cron
// entries, the start-up and catch-up thread, the hand-run route, follow-up
// triggers, report generation and the option refresh - so a task never runs
// twice at once: the job's de-duplication key is the task id.
//
// Built by the service container; started only when the backend runs with
// its scheduler, shut down first when it stops. While it is not running,
// submit still works and next_run_at is computed from the trigger.
// Thread-safety: every member may be called from any thread.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/jobs/job_manager.h"
#include "core/scheduler/engine.h"
#include "core/scheduler/task_registry.h"

namespace qx::sched {

// TICK_SECONDS of the news pipeline and the scoring interval.
inline constexpr std::chrono::seconds kNewsPollInterval{15};
inline constexpr std::chrono::minutes kNewsScoringInterval{5};

struct SchedulerOptions {
  const TaskRegistry* registry = &task_registry();
  jobs::JobManager* jobs = nullptr;  // required
  Runtime* runtime = nullptr;        // handed to task bodies
  std::shared_ptr<const Clock> clock = system_clock();
  // The news pipeline's polling round and scoring round; both empty when the
  // container has no news pipeline (then no interval entries are added).
  std::function<void()> news_tick;
  std::function<void()> news_score_tick;
  std::chrono::seconds news_poll_every = kNewsPollInterval;
};

// Submits a registry task as a job (kind and de-duplication key = task id)
// with the runtime handed to its body, and returns the job id - that of the
// active job of the task when there is one (its parameters stay as they
// were). What Scheduler::submit does; also the way a runtime without a
// scheduler runs a task by hand. Throws std::logic_error for an unknown or
// disabled task: callers check first.
std::string submit_task(jobs::JobManager& jobs, const TaskRegistry& registry, Runtime* runtime,
                        std::string_view task_id, Json params = nullptr);

class Scheduler {
 public:
  explicit Scheduler(SchedulerOptions options);

  // The news pipeline's two rounds, once the container has a pipeline (call
  // before start; empty functions add no entry).
  void set_news_entries(std::function<void()> tick, std::function<void()> score_tick);
  // The polling round's interval (kNewsPollInterval unless changed; call
  // before start). Only a test run against a fake upstream shortens it, so
  // that a source switched on is polled without waiting for the 15 s round.
  void set_news_poll_every(std::chrono::seconds every);

  // Adds the cron entries of the enabled rows with triggers and the interval
  // entries, then starts firing. A second call does nothing.
  void start();
  // Stops firing without waiting for running actions.
  void shutdown();
  bool running() const;

  // submit_task over the scheduler's job manager, registry and runtime.
  std::string submit(std::string_view task_id, Json params = nullptr);

  // When running and the task has an entry: that entry's next fire time;
  // otherwise, for an enabled row with a trigger, the trigger's first fire
  // after the clock's now; else nullopt.
  std::optional<SysTime> next_run_at(std::string_view task_id) const;

  const TaskRegistry& registry() const { return *opt_.registry; }
  // The timer under the scheduler (tests step it with a manual clock).
  SchedulerEngine& engine() { return engine_; }

 private:
  SchedulerOptions opt_;
  SchedulerEngine engine_;
};

}  // namespace qx::sched
