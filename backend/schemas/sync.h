// Records of the sync-task routes (/api/v1/sync): one row of the task list and
// the routes' parameters. Plain values; safe to use from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/app/envelope.h"

namespace qx::schemas {

struct SyncTaskInfo {
  std::string id;
  std::string name;  // the task's label
  std::string schedule_text;
  std::int64_t phase_no = 1;
  bool enabled = false;
  bool runnable = false;
  std::optional<ZonedTime> next_run_at;
  std::optional<ZonedTime> last_success_at;
  std::optional<std::string> last_error;
};
QX_RECORD(SyncTaskInfo, id, name, schedule_text, phase_no, enabled, runnable, next_run_at, last_success_at,
          last_error)

struct TaskPath {
  std::string task_id;
};
QX_RECORD(TaskPath, task_id)

}  // namespace qx::schemas
