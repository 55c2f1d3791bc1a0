/*
 * Keeps job rows in a vector guarded by one mutex, so each call works on a settled table and hands
 * back copies, not references into it. Rows are found by linear scan and stay in insertion order;
 * nothing removes them, so the vector grows by one with every insert. Updates and reads match by
 * id, which is why a job has to be inserted before its later states can be kept.
 */
#include <algorithm>
#include <mutex>

#include "core/jobs/job_store.h"

namespace qx::jobs {

namespace {

class MemoryJobStore final : public JobStore {
 public:
  void insert(const JobRecord& job) override {
    std::lock_guard lk(mu_);
    rows_.push_back(job);
  }
  // An id that was not inserted first matches nothing, and the call returns without an error.
  void update(const JobRecord& job) override {
    std::lock_guard lk(mu_);
    for (auto& r : rows_)
      if (r.id == job.id) r = job;
  }
  int fail_active(std::string_view error, SysTime now, const std::vector<std::string>& keep) override {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& r : rows_) {
      if (!is_active(r.status) || std::find(keep.begin(), keep.end(), r.id) != keep.end()) continue;
      r.status = JobStatus::Failed;
      r.error = std::string(error);
      r.finished_at = now;
      ++n;
    }
    return n;
  }
  std::optional<JobRecord> get(std::string_view id) override {
    std::lock_guard lk(mu_);
    for (const auto& r : rows_)
      if (r.id == id) return r;
    return std::nullopt;
  }
  std::vector<JobRecord> list(const std::optional<std::string>& kind,
                              const std::optional<std::vector<JobStatus>>& statuses, int limit) override {
    std::lock_guard lk(mu_);
    std::vector<JobRecord> out;
    for (const auto& r : rows_) {
      if (kind && r.kind != *kind) continue;
      if (statuses && !statuses->empty() &&
          std::find(statuses->begin(), statuses->end(), r.status) == statuses->end())
        continue;
      out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    // The clamp comes before the cast: a limit of -1 becomes 0 and gives an empty list, where the
    // bare cast would make it a huge bound that cuts nothing.
    if (out.size() > static_cast<std::size_t>(std::max(limit, 0))) out.resize(static_cast<std::size_t>(std::max(limit, 0)));
    return out;
  }
  std::optional<SysTime> last_success(std::string_view kind) override {
    std::lock_guard lk(mu_);
    std::optional<SysTime> best;
    for (const auto& r : rows_)
      if (r.kind == kind && r.status == JobStatus::Succeeded && r.finished_at && (!best || *r.finished_at > *best))
        best = r.finished_at;
    return best;
  }

 private:
  std::mutex mu_;
  std::vector<JobRecord> rows_;
};

}  // namespace

std::shared_ptr<JobStore> make_memory_job_store() { return std::make_shared<MemoryJobStore>(); }

}  // namespace qx::jobs
