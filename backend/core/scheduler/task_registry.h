// The task registry: the one list of the backend's scheduled and follow-up
// work (42 rows), each with its id (also its job kind and de-duplication
// key), the schedule text shown to the user, its phase, its cron triggers in
// China time, whether the user may run it by hand and its start-up rule.
//
// A task's body (the function that does the work) belongs to the subsystem
// that owns the work; the entry installs each body with set_body once that
// subsystem is built. A row without a body is not enabled: it is listed with
// its reason, never scheduled and never run.
//
// Thread-safety: the rows are constant. Bodies are installed before the
// scheduler starts; set_body and the readers are nevertheless safe to call from
// any thread.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/scheduler/cron.h"

namespace qx {
struct Runtime;
}
namespace qx::jobs {
class JobContext;
}

namespace qx::sched {

// Rows whose phase is above this are not enabled yet.
inline constexpr int CURRENT_PHASE = 4;

// The body of a task: does the work with the service container and the job's
// context and returns the job's result (an object, or null). Fails by throwing.
using TaskBody = std::function<Json(Runtime&, jobs::JobContext&)>;

struct TaskDef {
  std::string_view id;
  std::string_view schedule_text;
  int phase_no = 1;
  // Cron expressions in China time whose union is the trigger; empty for
  // tasks that run only when another task or the user submits them.
  std::vector<std::string_view> cron;
  bool runnable = true;
  // "once", "not_today", "empty:<table>", "empty_gics", or empty.
  std::string_view startup;
  // Whether the row can ever get a body here (the two news rows are run by the
  // news pipeline's interval entries instead).
  bool has_body = true;
  // Who provides the body, named in the reason of a row that has none yet.
  std::string_view body_owner;

  // The label of JOB_LABELS, else the id.
  std::string name() const;
  bool has_trigger() const { return !cron.empty(); }
  // A freshly built trigger, or nullopt when the row has none.
  std::optional<CronTrigger> trigger() const;
};

// The 42 rows in registry order.
const std::vector<TaskDef>& TASKS();

class TaskRegistry {
 public:
  TaskRegistry() = default;

  const std::vector<TaskDef>& rows() const { return TASKS(); }
  // The row, or nullptr.
  const TaskDef* get(std::string_view id) const;

  // Installs (or replaces) a task's body. Throws std::invalid_argument for an
  // unknown id, a row that takes no body, or an empty function.
  void set_body(std::string_view id, TaskBody body);
  // The body, or an empty function.
  TaskBody body(std::string_view id) const;
  // What a row without a body waits for ("waits for the screener's
  // compute_features"); shown as its disabled reason instead of the owner's.
  void set_waits_for(std::string_view id, std::string text);

  // Phase at most CURRENT_PHASE and a body installed.
  bool enabled(std::string_view id) const;
  // Why a row is not enabled (empty when it is, or for an unknown id), for
  // logs and the task list.
  std::string disabled_reason(std::string_view id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TaskBody, std::less<>> bodies_;
  std::map<std::string, std::string, std::less<>> waits_;
};

// The registry of this process.
TaskRegistry& task_registry();

}  // namespace qx::sched
