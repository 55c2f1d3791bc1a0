// Job records and the types every job function sees: the five statuses, the
// record that readers and events get, the cancellation failure and the
// context handed to a running job function.
// JobRecord is a plain value. JobContext belongs to one running job; its
// methods may be called from the job's thread only (progress, wait) or from any
// thread (cancelled).
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/time.h"

namespace qx::jobs {

enum class JobStatus { Queued, Running, Succeeded, Failed, Cancelled };

std::string_view to_string(JobStatus s);
// nullopt for a text that is none of the five statuses.
std::optional<JobStatus> parse_status(std::string_view text);
inline bool is_active(JobStatus s) { return s == JobStatus::Queued || s == JobStatus::Running; }

// The error text every job left unfinished by an earlier process ends with.
inline constexpr std::string_view kRestartError = "后端重启，任务中断";
// The most characters (code points) kept of a failure text.
inline constexpr std::size_t kErrorMaxChars = 500;

struct JobRecord {
  std::string id;
  std::string kind;
  std::string label;
  Json params;  // object or null
  JobStatus status = JobStatus::Queued;
  double progress = 0.0;
  std::optional<std::string> message;
  Json result;  // object or null
  std::optional<std::string> error;
  SysTime created_at{};
  std::optional<SysTime> started_at;
  std::optional<SysTime> finished_at;

  // {"id","kind","label","params","status","progress","message","result",
  //  "error","created_at","started_at","finished_at"}; times in UTC with offset.
  Json to_json() const;
};

// Raised by a job function (or by check_cancelled/wait) to end the job as cancelled.
class JobCancelled : public std::runtime_error {
 public:
  JobCancelled() : std::runtime_error("job cancelled") {}
};

// The first `max_chars` code points of a UTF-8 text (never cuts a character).
std::string cut_chars(std::string_view text, std::size_t max_chars);

struct Job;
class JobManagerCore;

// Handed to a job function as its only argument.
class JobContext {
 public:
  JobContext(std::shared_ptr<Job> job, std::shared_ptr<JobManagerCore> core);

  const std::string& job_id() const;
  // The job's parameters; an empty object when there are none.
  const Json& params() const { return params_; }

  // Sets progress to done / total clamped to 0..1 (0 when total <= 0) and the
  // message (empty clears it); publishes at most every 0.25 s per job, the
  // latest values following within about 0.25 s.
  void progress(double done, double total, std::string_view message = {});
  // Throws JobCancelled when cancellation was requested.
  void check_cancelled() const;
  bool cancelled() const;
  // Sleeps up to `seconds` through the manager's clock (a manual clock passes
  // them at once); throws JobCancelled as soon as cancellation is requested.
  void wait(double seconds) const;

 private:
  std::shared_ptr<Job> job_;
  std::shared_ptr<JobManagerCore> core_;
  Json params_;
};

}  // namespace qx::jobs
