// Records of the job routes (/api/v1/jobs): the job record as every job answer
// and every `job` WebSocket message carries it, and the routes' parameters.
// Plain values; safe to use from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/app/envelope.h"
#include "core/jobs/job.h"

namespace qx::schema {
template <> struct ValueSet<jobs::JobStatus> {
  static constexpr std::string_view name = "JobStatus";
  static constexpr std::array<std::string_view, 5> texts = {"queued", "running", "succeeded", "failed", "cancelled"};
};
}  // namespace qx::schema

namespace qx::schemas {

struct JobRecord {
  std::string id;
  std::string kind;
  std::string label;
  schema::AnyJson params;  // object or null
  jobs::JobStatus status = jobs::JobStatus::Queued;
  double progress = 0.0;
  std::optional<std::string> message;
  schema::AnyJson result;  // object or null
  std::optional<std::string> error;
  ZonedTime created_at;
  std::optional<ZonedTime> started_at;
  std::optional<ZonedTime> finished_at;
};
QX_RECORD(JobRecord, id, kind, label, params, status, progress, message, result, error, created_at, started_at,
          finished_at)

// The same members as jobs::JobRecord::to_json, so answers and events agree.
JobRecord job_record(const jobs::JobRecord& r);

struct JobListQuery {
  std::optional<std::string> kind;
  // Comma-separated statuses; blanks are trimmed and empty items dropped.
  std::optional<std::string> status;
  std::int64_t limit = 50;
  static void rules(schema::Rules<JobListQuery>& r) {
    r(&JobListQuery::limit).ge(1).le(200).with_default().doc("最多返回的任务数");
    r(&JobListQuery::status).doc("逗号分隔的状态");
  }
};
QX_RECORD(JobListQuery, kind, status, limit)

struct JobPath {
  std::string job_id;
};
QX_RECORD(JobPath, job_id)

}  // namespace qx::schemas
