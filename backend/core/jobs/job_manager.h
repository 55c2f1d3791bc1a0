// JobManager: runs everything that takes longer than a request (sync tasks,
// single-symbol backfills, backtests, report generation) as a job on a pool of
// 4 worker threads in submission order, keeps at most one `backtest` running
// at a time (the rest wait first in, first out), never runs two jobs with the
// same de-duplication key at once, lets the user cancel, publishes every change
// of a job on the `jobs` topic (progress at most every 0.25 s per job) and
// keeps every job in a JobStore so that the list survives a restart. A state
// the store refused (a full disk) is written again every 0.25 s until it goes
// in, so that a job's end is kept once the disk has room.
//
// The service container builds one manager and starts it before every other
// service. Every method is safe to call from any thread. Job functions run on
// the worker threads; a failing job never affects another.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/jobs/job.h"
#include "core/jobs/job_labels.h"
#include "core/jobs/job_store.h"

namespace qx::jobs {

// The most jobs of a kind that may run at once; kinds not listed are limited
// only by the pool.
inline constexpr std::pair<std::string_view, int> KIND_LIMITS[] = {{"backtest", 1}};
inline constexpr std::chrono::milliseconds PROGRESS_MIN_INTERVAL{250};
inline constexpr int kDefaultPoolSize = 4;

// A job function returns an object (the result), null (no result) or any other
// value (stored as {"value": v}); it reports failure by throwing. The job's
// error text is the failure in the user's words where there are such
// (a QxError's message, or worded_failure: a damaged file's words, "磁盘空间不足",
// "数据服务停止，任务中断"; a system call's failure as internal_error()), else
// the failure's own text without its type name; the log keeps both.
using JobFn = std::function<Json(JobContext&)>;
// Publishes one event; the manager calls it with topic "jobs" and a job record.
using PublishFn = std::function<void(std::string_view topic, const Json& data)>;
using LabelFn = std::function<std::string(std::string_view kind)>;

struct JobManagerOptions {
  std::shared_ptr<JobStore> store;                     // null: nothing is persisted
  PublishFn publish;                                   // null: nothing is published
  std::shared_ptr<const Clock> clock = system_clock();  // created/started/finished times and the progress limit
  int pool_size = kDefaultPoolSize;
  LabelFn label = &job_label;
};

class JobManager {
 public:
  explicit JobManager(JobManagerOptions options);
  // Stops the manager and waits for the worker threads; a job function that
  // never checks cancellation delays this until it returns.
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Marks rows left queued or running by an earlier process as failed
  // ("后端重启，任务中断"), then starts the workers ("job_0".."job_3") and the
  // progress flusher ("job-progress"). A second call does nothing.
  void start();
  // Stops the flusher, asks every active job to cancel, drops jobs the pool
  // has not started (they stay queued in memory and in the store and are
  // marked failed at the next start) and tries once more to store the jobs
  // whose state could not be written. Does not wait for running jobs.
  void stop();

  // Returns the new job's id (16 lowercase hex characters), or the id of the
  // active job holding the same de-duplication key (then nothing happens).
  // Before start (and after stop) a launched job runs on a thread of its own.
  std::string submit(std::string kind, JobFn fn, Json params = nullptr,
                     std::optional<std::string> dedupe_key = std::nullopt);
  // True when cancellation was requested; false for an unknown or finished job.
  // A job waiting for its kind's turn ends at once as cancelled.
  bool cancel(std::string_view job_id);
  // From memory, else from the store, else nullopt.
  std::optional<JobRecord> get(std::string_view job_id) const;
  // Blocks until the job is no longer queued or running, or the time is up;
  // true when it has ended (or is unknown), false when the time ran out. Woken
  // by the job's end, so a caller following a chain of jobs starts the next
  // one at once.
  bool wait_ended(std::string_view job_id, std::chrono::milliseconds timeout) const;
  // The first active job of the kind in submission order, or nullopt.
  std::optional<JobRecord> running(std::string_view kind) const;
  // Newest first (created_at), at most `limit`; memory records take
  // precedence over stored rows of the same id.
  std::vector<JobRecord> list(const std::optional<std::string>& kind = std::nullopt,
                              const std::optional<std::vector<JobStatus>>& statuses = std::nullopt,
                              int limit = 50) const;
  // The latest finished_at of a succeeded job of the kind (memory and store).
  std::optional<SysTime> last_success(std::string_view kind) const;

 private:
  std::shared_ptr<JobManagerCore> core_;
};

}  // namespace qx::jobs
