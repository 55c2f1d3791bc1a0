// The background timer under the task scheduler: entries with a cron trigger
// or a fixed interval, each calling its action on one of the engine's worker
// threads when due. Every entry follows the same rules:
//   - missed fires (the machine slept, the process was busy) are combined into
//     the latest of them, which runs only when it is at most `misfire_grace`
//     late; otherwise it is dropped and the entry waits for its next fire;
//   - at most one instance of an entry runs at a time: a fire that finds the
//     previous run still going is skipped.
// Times come from the injected clock; the engine's own thread re-reads it at
// least once a second, and run_due lets a test step a manual clock.
//
// Thread-safety: every member may be called from any thread. Actions run on
// the worker threads ("sched_0".."sched_3"); the timer thread is "scheduler".
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/base/clock.h"
#include "core/scheduler/cron.h"

namespace qx::sched {

using Interval = std::chrono::milliseconds;
using Trigger = std::variant<CronTrigger, Interval>;

struct EngineOptions {
  std::shared_ptr<const Clock> clock = system_clock();
  std::chrono::seconds misfire_grace{600};
  int workers = 4;
};

class SchedulerEngine {
 public:
  explicit SchedulerEngine(EngineOptions options = {});
  // Shuts down and waits for the threads (and so for a running action).
  ~SchedulerEngine();
  SchedulerEngine(const SchedulerEngine&) = delete;
  SchedulerEngine& operator=(const SchedulerEngine&) = delete;

  // Adds an entry, replacing one of the same id; its first fire is the
  // trigger's first time after now (an interval's: now plus the interval).
  // An action that throws is logged; the entry stays scheduled.
  void add(std::string id, std::string name, Trigger trigger, std::function<void()> action);
  // Starts the timer and worker threads; a second call does nothing.
  void start();
  // Stops firing; actions already running are not waited for. Dispatches
  // not yet taken by a worker are dropped.
  void shutdown();
  bool running() const;

  // The entry's next fire time, or nullopt for an unknown entry (or a cron
  // trigger that never fires again).
  std::optional<SysTime> next_run(std::string_view id) const;
  // Handles every entry due at the clock's current time (the timer thread's
  // step). Returns the number of actions dispatched. Without start(), due
  // actions run on the calling thread.
  int run_due();
  // Whether an instance of the entry is running.
  bool busy(std::string_view id) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace qx::sched
