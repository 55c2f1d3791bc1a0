/*
 * Connects the task registry to the timer engine and the job manager. At start, each enabled row
 * with a trigger becomes an engine entry that submits the task as a job, while the news rounds
 * become interval entries that call their functions directly. submit_task is the common path for
 * starting a task: it checks the registry, then wraps the task's body in a job.
 */
#include "core/scheduler/scheduler.h"

#include <stdexcept>

#include "core/base/log.h"

namespace qx::sched {

namespace {
const log::Logger scheduler_log("quibex.scheduler");

EngineOptions engine_options(const SchedulerOptions& o) {
  EngineOptions e;
  // Needs its own fallback because it runs in the constructor's initializer list, before the body
  // replaces a null clock.
  e.clock = o.clock ? o.clock : system_clock();
  return e;
}
}  // namespace

// opt_ is declared before engine_, so it is ready when the engine is built and outlives the
// engine's threads, whose actions read it through submit.
Scheduler::Scheduler(SchedulerOptions options) : opt_(std::move(options)), engine_(engine_options(opt_)) {
  if (!opt_.registry) opt_.registry = &task_registry();
  if (!opt_.clock) opt_.clock = system_clock();
  if (!opt_.jobs) throw std::invalid_argument("the scheduler needs a job manager");
}

// start copies these functions into engine entries, so a later change would not reach entries
// already added.
void Scheduler::set_news_entries(std::function<void()> tick, std::function<void()> score_tick) {
  opt_.news_tick = std::move(tick);
  opt_.news_score_tick = std::move(score_tick);
}

void Scheduler::set_news_poll_every(std::chrono::seconds every) { opt_.news_poll_every = every; }

void Scheduler::start() {
  if (engine_.running()) return;
  int entries = 0, disabled = 0;
  for (const auto& row : opt_.registry->rows()) {
    if (!row.has_trigger()) continue;
    if (!opt_.registry->enabled(row.id)) {
      scheduler_log.debug("task {} not scheduled: {}", row.id, opt_.registry->disabled_reason(row.id));
      ++disabled;
      continue;
    }
    std::string id(row.id);
    // The engine sees this action as finished once submit returns, so it is the job's
    // de-duplication key, not the engine's busy check, that keeps two runs of a task apart.
    engine_.add(id, row.name(), *row.trigger(), [this, id] { submit(id); });
    ++entries;
  }
  if (opt_.news_tick) {
    engine_.add("news_poll", jobs::job_label("news_poll"),
                std::chrono::duration_cast<Interval>(opt_.news_poll_every), opt_.news_tick);
    ++entries;
  }
  if (opt_.news_score_tick) {
    engine_.add("news_scoring", jobs::job_label("news_scoring"),
                std::chrono::duration_cast<Interval>(kNewsScoringInterval), opt_.news_score_tick);
    ++entries;
  } else if (opt_.news_tick) {
    scheduler_log.info("news_scoring not scheduled: it needs {}", "the news scoring of the AI assistant");
  }
  engine_.start();
  scheduler_log.info("scheduler started with {} entries; {} scheduled tasks not enabled yet", entries, disabled);
}

void Scheduler::shutdown() {
  if (!engine_.running()) return;
  engine_.shutdown();
  scheduler_log.info("scheduler stopped");
}

bool Scheduler::running() const { return engine_.running(); }

std::string submit_task(jobs::JobManager& jobs, const TaskRegistry& registry, Runtime* runtime,
                        std::string_view task_id, Json params) {
  const TaskDef* row = registry.get(task_id);
  if (!row) throw std::logic_error("unknown task " + std::string(task_id));
  TaskBody body = registry.body(task_id);
  // A task with no body is refused like a disabled one, before any job is created.
  if (!registry.enabled(task_id) || !body)
    throw std::logic_error("task " + std::string(task_id) + " is not enabled: " + registry.disabled_reason(task_id));
  std::string id(task_id);
  return jobs.submit(
      id,
      [body = std::move(body), rt = runtime, id](jobs::JobContext& ctx) -> Json {
        // Tested when the job runs, so submitting with a null runtime succeeds and the job itself
        // then fails.
        if (!rt) throw std::logic_error("task " + id + " submitted without a service container");
        return body(*rt, ctx);
      },
      std::move(params), id);
}

std::string Scheduler::submit(std::string_view task_id, Json params) {
  return submit_task(*opt_.jobs, *opt_.registry, opt_.runtime, task_id, std::move(params));
}

std::optional<SysTime> Scheduler::next_run_at(std::string_view task_id) const {
  if (engine_.running()) {
    // Asking the engine first also covers the news entries, which are added under their own ids
    // without a registry row being read.
    if (auto next = engine_.next_run(task_id)) return next;
  }
  const TaskDef* row = opt_.registry->get(task_id);
  if (!row || !row->has_trigger() || !opt_.registry->enabled(task_id)) return std::nullopt;
  return row->trigger()->next_after(opt_.clock->now());
}

}  // namespace qx::sched
