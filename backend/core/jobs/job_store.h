// Where the job manager keeps its job rows so that the job list survives a
// restart (the user database's `jobs` table in the backend; an in-memory table
// in tests of code that needs no database).
// Implementations must be safe to call from any thread. Every method may throw
// on a storage failure; the job manager logs write failures and writes the
// job's latest state again later.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/jobs/job.h"

namespace qx::db {
class SQLite;
}

namespace qx::jobs {

class JobStore {
 public:
  virtual ~JobStore() = default;

  // The row of a new job (every column).
  virtual void insert(const JobRecord& job) = 0;
  // Rewrites every column of an existing row.
  virtual void update(const JobRecord& job) = 0;
  // Every row left queued or running, except those of the ids in `keep`,
  // becomes failed with `error` and finished_at `now`; returns the number of
  // rows changed.
  virtual int fail_active(std::string_view error, SysTime now, const std::vector<std::string>& keep) = 0;
  // The stored row (label filled in), or nullopt.
  virtual std::optional<JobRecord> get(std::string_view id) = 0;
  // Rows matching the kind (when given) and statuses (when given, non-empty),
  // newest created_at first, at most `limit`.
  virtual std::vector<JobRecord> list(const std::optional<std::string>& kind,
                                      const std::optional<std::vector<JobStatus>>& statuses, int limit) = 0;
  // The latest finished_at of a succeeded job of this kind, or nullopt.
  virtual std::optional<SysTime> last_success(std::string_view kind) = 0;
};

// Rows in memory only (lost with the process).
std::shared_ptr<JobStore> make_memory_job_store();

// Rows in the `jobs` table of the user database.
std::shared_ptr<JobStore> make_sqlite_job_store(std::shared_ptr<db::SQLite> sqlite);

}  // namespace qx::jobs
