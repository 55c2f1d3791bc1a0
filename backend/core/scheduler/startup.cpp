/*
 * Decides which tasks a starting backend must run and runs them one at a time. The runner first
 * goes through the start-up list, testing each task's rule just before submitting it, then works
 * out which scheduled runs were missed and submits those. After each submission it waits for the
 * job to end, whatever its result, and it looks for a stop request between steps. StartupThread
 * runs this sequence on a thread of its own and shares two flags with it, one to ask for a stop
 * and one to report the end.
 */
#include "core/scheduler/startup.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/base/log.h"
#include "core/base/tz.h"

namespace qx::sched {

namespace {
const log::Logger startup_log("quibex.startup");

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}
}  // namespace

bool startup_needed(const StartupFacts& facts, std::string_view policy, std::string_view task_id, SysTime now) {
  if (policy.empty()) return false;
  if (policy == "once") {
    // Needed until a first success is recorded; without a provider, the task counts as never
    // having succeeded.
    return !(facts.sync_last_success && facts.sync_last_success(task_id));
  }
  if (policy == "not_today") {
    auto last = facts.sync_last_success ? facts.sync_last_success(task_id) : std::nullopt;
    if (!last) return true;
    // Compares calendar days in China, not elapsed time: a success at 23:50 is out of date at
    // 00:10, twenty minutes later.
    return tz::china_date(*last) < tz::china_date(now);
  }
  if (policy == "empty_gics") {
    return !facts.gics_groups || facts.gics_groups() == 0;
  }
  if (policy.starts_with("empty:")) {
    // Drops the six characters of "empty:", so "empty:groups" asks about the table "groups".
    std::string_view table = policy.substr(6);
    if (std::find(STARTUP_EMPTY_TABLES.begin(), STARTUP_EMPTY_TABLES.end(), table) == STARTUP_EMPTY_TABLES.end()) {
      startup_log.warning("start-up rule of {} names table '{}', which is not one the rules may read", task_id, table);
      return false;
    }
    if (!facts.table_rows) return true;
    return facts.table_rows(table).value_or(0) == 0;
  }
  return false;
}

// Steps forward through every fire in the window and keeps the last one, so the cost grows with
// the trigger's frequency: about 8 steps for a daily trigger over 8 days, but about 11520 for one
// that fires each minute.
std::optional<SysTime> last_scheduled_before(const CronTrigger& trigger, SysTime now, std::chrono::seconds lookback) {
  std::optional<SysTime> last;
  auto t = trigger.next_at_or_after(now - lookback);
  while (t && *t <= now) {
    last = t;
    t = trigger.next_after(*t);
  }
  return last;
}

std::vector<std::string> missed_tasks(const TaskRegistry& registry,
                                      const std::function<std::optional<SysTime>(std::string_view)>& last_success,
                                      SysTime now) {
  std::vector<std::string> out;
  for (auto id : CATCH_UP_ORDER) {
    const TaskDef* row = registry.get(id);
    if (!row || !registry.enabled(id) || !row->has_trigger()) continue;
    auto due = last_scheduled_before(*row->trigger(), now);
    if (!due) continue;
    auto success = last_success ? last_success(id) : std::nullopt;
    // Only a success at or after the due time counts. For a 16:00 fire, a run that finished at
    // 15:30 leaves the task missed, while one at 16:05 or exactly 16:00 covers it.
    if (!success || *success < *due) out.emplace_back(id);
  }
  return out;
}

StartupRunner::StartupRunner(StartupRunnerOptions options) : opt_(std::move(options)) {
  if (!opt_.registry) opt_.registry = &task_registry();
  if (!opt_.clock) opt_.clock = system_clock();
  if (!opt_.scheduler || !opt_.jobs) throw std::invalid_argument("the start-up runner needs a scheduler and jobs");
}

void StartupRunner::run() {
  run_startup_tasks();
  if (stopping()) return;
  run_missed_tasks();
}

void StartupRunner::wait_for(const std::string& job_id) const {
  // The job's end wakes the wait, so the next task starts at once; the poll
  // only bounds how long a stop request goes unseen.
  while (!stopping())
    if (opt_.jobs->wait_ended(job_id, opt_.poll)) return;
}

void StartupRunner::run_startup_tasks() {
  for (auto id : STARTUP_ORDER) {
    if (stopping()) return;
    const TaskDef* row = opt_.registry->get(id);
    if (!row || !opt_.registry->enabled(id)) continue;
    std::string job_id;
    // A failed check or submission costs only this task. The continue also matters because job_id
    // is still empty then and must not be waited for.
    try {
      if (!startup_needed(opt_.facts, row->startup, id, opt_.clock->now())) continue;
      startup_log.info("running start-up task {}", id);
      job_id = opt_.scheduler->submit(id);
    } catch (const std::exception& e) {
      startup_log.exception(fmt::format("startup task {} failed to submit", id), e);
      continue;
    }
    wait_for(job_id);
  }
}

void StartupRunner::run_missed_tasks() {
  if (stopping()) return;
  std::vector<std::string> ids;
  try {
    // Worked out once, after the start-up tasks have ended, so a task on both lists, such as
    // hk_eod, is not repeated if it has just succeeded.
    ids = missed_tasks(
        *opt_.registry, [this](std::string_view kind) { return opt_.jobs->last_success(kind); },
        opt_.clock->now());
  } catch (const std::exception& e) {
    startup_log.exception("missed task check failed", e);
    return;
  }
  if (!ids.empty()) startup_log.info("catching up missed tasks: {}", join(ids));
  for (const auto& id : ids) {
    if (stopping()) return;
    std::string job_id;
    try {
      job_id = opt_.scheduler->submit(id);
    } catch (const std::exception& e) {
      startup_log.exception(fmt::format("catch-up task {} failed to submit", id), e);
      continue;
    }
    wait_for(job_id);
  }
}

StartupThread::StartupThread(StartupRunnerOptions options) {
  // The caller's stop function is taken out first, since the next line replaces it with one that
  // tests this object's flag as well.
  auto outer = std::move(options.stop_requested);
  options.stop_requested = [stop = stop_, outer] { return stop->load() || (outer && outer()); };
  thread_ = std::thread([options = std::move(options), done = done_]() mutable {
    log::set_thread_name("startup-tasks");
    // The runner is built inside the try, so its complaint about a missing scheduler or job
    // manager is logged here and does not reach the owner.
    try {
      StartupRunner(std::move(options)).run();
    } catch (const std::exception& e) {
      startup_log.exception("start-up tasks failed", e);
    }
    // Also reached after a stop or a logged exception, so finished() means the sequence is over,
    // not that its tasks succeeded.
    done->store(true);
  });
}

StartupThread::~StartupThread() {
  // Must come before the join, which would otherwise wait for the whole remaining sequence.
  request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qx::sched
