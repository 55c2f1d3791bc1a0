#include "core/jobs/job_manager.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/base/errors.h"
#include "core/base/log.h"

namespace qx::jobs {

namespace {
const log::Logger lg("quibex.jobs");

using Mono = std::chrono::steady_clock::time_point;

// Same shape as the first 16 hex digits of a random version-4 UUID.
std::string new_job_id() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
  std::uint64_t v = rng();
  v = (v & ~(0xFull << 12)) | (0x4ull << 12);  // the version nibble sits at hex digit 12
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i) {
    id[i] = kHex[v & 0xF];
    v >>= 4;
  }
  return id;
}

Json normalise_result(Json r) {
  if (r.is_object()) return r;
  if (r.is_null() || r.is_discarded()) return nullptr;
  Json wrapped = Json::object();
  wrapped["value"] = std::move(r);
  return wrapped;
}

int kind_limit(std::string_view kind) {
  for (const auto& [k, limit] : KIND_LIMITS)
    if (k == kind) return limit;
  return 0;
}
}  // namespace

struct Job {
  std::string id;
  std::string kind;
  JobFn fn;
  Json params;
  std::optional<std::string> dedupe_key;
  JobStatus status = JobStatus::Queued;
  double progress = 0.0;
  std::optional<std::string> message;
  Json result;
  std::optional<std::string> error;
  SysTime created_at{};
  std::optional<SysTime> started_at;
  std::optional<SysTime> finished_at;
  bool launched = false;  // counted against its kind's limit

  std::atomic<bool> cancel_requested{false};
  std::mutex wait_mu;
  std::condition_variable wait_cv;

  std::optional<Mono> last_event;
  bool pending_event = false;
};

// The manager's state, shared with the worker threads, the jobs' contexts and
// the threads of jobs launched outside the pool, so that none of them outlives it.
class JobManagerCore : public std::enable_shared_from_this<JobManagerCore> {
 public:
  explicit JobManagerCore(JobManagerOptions o) : opt(std::move(o)) {
    if (!opt.clock) opt.clock = system_clock();
    if (!opt.label) opt.label = &job_label;
    if (opt.pool_size < 1) opt.pool_size = 1;
  }

  JobManagerOptions opt;

  // Guards the job map, the per-kind counts and the waiting queues.
  mutable std::recursive_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs;
  std::vector<std::shared_ptr<Job>> order;  // submission order
  std::unordered_map<std::string, int> kind_count;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Job>>> waiting;
  // Jobs whose latest state could not be written (a full disk), each with
  // whether its row was never inserted. The flusher and stop() write them
  // again: a job that failed for want of space would otherwise read as cut
  // short by the restart, once the disk has room.
  std::unordered_map<std::string, bool> unsaved;
  bool started = false;
  bool stopped = false;

  // Held while a job's state is changed and its event published, so that
  // events leave in the order of the states they show (a late progress
  // snapshot never follows the finished record). Taken before `mu`, never after.
  std::recursive_mutex publish_mu;

  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::shared_ptr<Job>> pool_queue;
  bool pool_closed = false;
  std::vector<std::thread> workers;

  std::mutex flush_mu;
  std::condition_variable flush_cv;
  bool flush_stop = false;
  std::thread flusher;

  // Counts the jobs that ended, for wait_ended; bumped after the ended state
  // is set, so a waiter that saw the job active before reading the count
  // cannot miss its end. Taken after `mu` is released, never with it.
  std::mutex ended_mu;
  std::condition_variable ended_cv;
  std::uint64_t ended_count = 0;

  void note_ended() {
    {
      std::lock_guard lk(ended_mu);
      ++ended_count;
    }
    ended_cv.notify_all();
  }

  JobRecord record(const Job& j) const {
    JobRecord r;
    r.id = j.id;
    r.kind = j.kind;
    r.label = opt.label(j.kind);
    r.params = j.params;
    r.status = j.status;
    r.progress = j.progress;
    r.message = j.message;
    r.result = j.result;
    r.error = j.error;
    r.created_at = j.created_at;
    r.started_at = j.started_at;
    r.finished_at = j.finished_at;
    return r;
  }

  // Caller holds mu.
  void persist(const Job& j, bool insert) {
    if (!opt.store) return;
    const auto pending = unsaved.find(j.id);
    const bool row_missing = insert || (pending != unsaved.end() && pending->second);
    try {
      if (row_missing)
        opt.store->insert(record(j));
      else
        opt.store->update(record(j));
      if (pending != unsaved.end()) unsaved.erase(pending);
    } catch (const std::exception& e) {
      if (pending == unsaved.end()) lg.exception(fmt::format("persist job {} failed; it is written again later", j.id), e);
      unsaved[j.id] = row_missing;
    }
  }

  // Caller holds mu.
  void persist_unsaved() {
    std::vector<std::shared_ptr<Job>> again;
    for (const auto& [id, row_missing] : unsaved) again.push_back(jobs.at(id));
    for (const auto& j : again) persist(*j, false);
  }

  void emit(const Json& data) {
    if (!opt.publish) return;
    try {
      opt.publish("jobs", data);
    } catch (const std::exception& e) {
      lg.exception("publishing a job event failed", e);
    }
  }

  // Publishes the job's record unless the last event is less than 0.25 s old
  // (then the flusher sends it later). Caller holds publish_mu, not mu.
  void publish_locked(Job& j, bool force) {
    Json data;
    {
      std::lock_guard lk(mu);
      Mono now = opt.clock->monotonic();
      if (!force && j.last_event && now - *j.last_event < PROGRESS_MIN_INTERVAL) {
        j.pending_event = true;
        return;
      }
      j.last_event = now;
      j.pending_event = false;
      data = record(j).to_json();
    }
    emit(data);
  }

  void publish(Job& j, bool force) {
    std::lock_guard plk(publish_mu);
    publish_locked(j, force);
  }

  // Caller holds mu.
  void launch(const std::shared_ptr<Job>& job) {
    ++kind_count[job->kind];
    job->launched = true;
    if (started && !stopped) {
      {
        std::lock_guard lk(pool_mu);
        pool_queue.push_back(job);
      }
      pool_cv.notify_one();
      return;
    }
    auto self = shared_from_this();
    std::thread([self, job] {
      log::set_thread_name("job-" + job->id);
      self->run(job);
    }).detach();
  }

  // Caller holds mu. Launches the first job of the kind's waiting queue that
  // is still queued, when the kind is below its limit.
  void launch_next(const std::string& kind) {
    auto it = waiting.find(kind);
    if (it == waiting.end()) return;
    int limit = kind_limit(kind);
    auto& q = it->second;
    while (!q.empty() && (limit == 0 || kind_count[kind] < limit)) {
      auto next = q.front();
      q.pop_front();
      if (next->status != JobStatus::Queued) continue;
      launch(next);
    }
    if (q.empty()) waiting.erase(it);
  }

  void finish(const std::shared_ptr<Job>& job, JobStatus status, Json result, std::optional<std::string> error) {
    std::lock_guard plk(publish_mu);
    {
      std::lock_guard lk(mu);
      job->status = status;
      job->result = std::move(result);
      job->error = std::move(error);
      job->finished_at = opt.clock->now();
      job->fn = nullptr;
      persist(*job, false);
      if (job->launched) {
        auto& n = kind_count[job->kind];
        n = std::max(0, n - 1);
        job->launched = false;
      }
      launch_next(job->kind);
    }
    note_ended();
    publish_locked(*job, true);
  }

  void run(const std::shared_ptr<Job>& job) {
    if (job->cancel_requested.load()) {
      finish(job, JobStatus::Cancelled, nullptr, std::nullopt);
      return;
    }
    JobFn fn;
    {
      std::lock_guard plk(publish_mu);
      {
        std::lock_guard lk(mu);
        job->status = JobStatus::Running;
        job->started_at = opt.clock->now();
        fn = job->fn;
        persist(*job, false);
      }
      publish_locked(*job, true);
    }
    JobContext ctx(job, shared_from_this());
    try {
      Json result = normalise_result(fn ? fn(ctx) : Json(nullptr));
      if (job->cancel_requested.load()) {
        finish(job, JobStatus::Cancelled, std::move(result), std::nullopt);
      } else {
        {
          std::lock_guard lk(mu);
          job->progress = 1.0;
        }
        finish(job, JobStatus::Succeeded, std::move(result), std::nullopt);
      }
    } catch (const JobCancelled&) {
      finish(job, JobStatus::Cancelled, nullptr, std::nullopt);
    } catch (const QxError& e) {
      lg.exception(fmt::format("job {} ({}) failed", job->id, job->kind), e);
      finish(job, JobStatus::Failed, nullptr, cut_chars(e.message(), kErrorMaxChars));
    } catch (const std::exception& e) {
      lg.exception(fmt::format("job {} ({}) failed", job->id, job->kind), e);
      // A failure the user has words for (a full disk, a damaged file, the
      // stop of the backend, a busy user database) reads in them; a system
      // call's failure (its text is the system's, in English) reads as an
      // internal one; any other keeps its own text, which the job functions
      // write for the user, but never a type name. The log keeps both.
      auto words = worded_failure(e);
      if (!words && dynamic_cast<const std::system_error*>(&e)) words = internal_error();
      finish(job, JobStatus::Failed, nullptr, cut_chars(words ? words->message() : e.what(), kErrorMaxChars));
    } catch (...) {
      lg.error("job {} ({}) failed with a non-standard exception", job->id, job->kind);
      finish(job, JobStatus::Failed, nullptr, internal_error().message());
    }
  }

  void worker_loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(pool_mu);
        pool_cv.wait(lk, [&] { return pool_closed || !pool_queue.empty(); });
        if (pool_closed) return;
        job = std::move(pool_queue.front());
        pool_queue.pop_front();
      }
      run(job);
    }
  }

  void flush_loop() {
    std::unique_lock lk(flush_mu);
    while (!flush_stop) {
      flush_cv.wait_for(lk, PROGRESS_MIN_INTERVAL, [&] { return flush_stop; });
      if (flush_stop) break;
      lk.unlock();
      flush_once();
      lk.lock();
    }
  }

  void flush_once() {
    std::vector<std::shared_ptr<Job>> pending;
    {
      std::lock_guard l(mu);
      persist_unsaved();
      for (const auto& j : order)
        if (j->pending_event) pending.push_back(j);
    }
    for (const auto& j : pending) {
      std::lock_guard plk(publish_mu);
      publish_locked(*j, false);
      std::lock_guard l(mu);
      if (j->status == JobStatus::Running) persist(*j, false);
    }
  }

  void request_cancel(Job& j) {
    j.cancel_requested.store(true);
    std::lock_guard wl(j.wait_mu);
    j.wait_cv.notify_all();
  }
};

// ---- JobContext ----

JobContext::JobContext(std::shared_ptr<Job> job, std::shared_ptr<JobManagerCore> core)
    : job_(std::move(job)), core_(std::move(core)) {
  std::lock_guard lk(core_->mu);
  params_ = job_->params.is_object() ? job_->params : Json::object();
}

const std::string& JobContext::job_id() const { return job_->id; }

void JobContext::progress(double done, double total, std::string_view message) {
  double p = total > 0 ? done / total : 0.0;
  if (!(p >= 0.0)) p = 0.0;  // also catches NaN
  if (p > 1.0) p = 1.0;
  std::lock_guard plk(core_->publish_mu);
  {
    std::lock_guard lk(core_->mu);
    job_->progress = p;
    job_->message = message.empty() ? std::nullopt : std::optional<std::string>(std::string(message));
  }
  core_->publish_locked(*job_, false);
}

void JobContext::check_cancelled() const {
  if (job_->cancel_requested.load()) throw JobCancelled();
}

bool JobContext::cancelled() const { return job_->cancel_requested.load(); }

void JobContext::wait(double seconds) const {
  check_cancelled();
  // A manual clock (tests) passes the time at once instead of sleeping.
  if (const auto* manual = dynamic_cast<const ManualClock*>(core_->opt.clock.get()); manual && seconds > 0) {
    manual->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    check_cancelled();
    return;
  }
  if (seconds > 0) {
    std::unique_lock lk(job_->wait_mu);
    job_->wait_cv.wait_for(lk, std::chrono::duration<double>(seconds),
                           [&] { return job_->cancel_requested.load(); });
  }
  check_cancelled();
}

// ---- JobManager ----

JobManager::JobManager(JobManagerOptions options) : core_(std::make_shared<JobManagerCore>(std::move(options))) {}

JobManager::~JobManager() {
  stop();
  for (auto& t : core_->workers)
    if (t.joinable()) t.join();
}

void JobManager::start() {
  auto& c = *core_;
  {
    std::lock_guard lk(c.mu);
    if (c.started) return;
    c.started = true;
    c.stopped = false;
    if (c.opt.store) {
      // Jobs this process submitted before start are live; only rows of an
      // earlier process are stale.
      std::vector<std::string> live;
      for (const auto& j : c.order)
        if (is_active(j->status)) live.push_back(j->id);
      try {
        int n = c.opt.store->fail_active(kRestartError, c.opt.clock->now(), live);
        if (n > 0) lg.info("marked {} interrupted job(s) as failed", n);
      } catch (const std::exception& e) {
        lg.exception("marking interrupted jobs failed", e);
      }
    }
    {
      std::lock_guard pl(c.pool_mu);
      c.pool_closed = false;
    }
    for (int i = 0; i < c.opt.pool_size; ++i) {
      c.workers.emplace_back([core = core_, i] {
        log::set_thread_name("job_" + std::to_string(i));
        core->worker_loop();
      });
    }
    {
      std::lock_guard fl(c.flush_mu);
      c.flush_stop = false;
    }
    c.flusher = std::thread([core = core_] {
      log::set_thread_name("job-progress");
      core->flush_loop();
    });
  }
}

void JobManager::stop() {
  auto& c = *core_;
  {
    std::lock_guard fl(c.flush_mu);
    c.flush_stop = true;
  }
  c.flush_cv.notify_all();
  if (c.flusher.joinable()) c.flusher.join();
  {
    std::lock_guard lk(c.mu);
    if (c.started) c.stopped = true;
    for (const auto& j : c.order)
      if (is_active(j->status)) c.request_cancel(*j);
    c.persist_unsaved();
  }
  {
    std::lock_guard pl(c.pool_mu);
    c.pool_closed = true;
    c.pool_queue.clear();
  }
  c.pool_cv.notify_all();
}

std::string JobManager::submit(std::string kind, JobFn fn, Json params, std::optional<std::string> dedupe_key) {
  auto& c = *core_;
  std::lock_guard plk(c.publish_mu);
  std::shared_ptr<Job> job;
  {
    std::lock_guard lk(c.mu);
    if (dedupe_key) {
      for (const auto& j : c.order)
        if (is_active(j->status) && j->dedupe_key == dedupe_key) return j->id;
    }
    job = std::make_shared<Job>();
    do {
      job->id = new_job_id();
    } while (c.jobs.count(job->id));
    job->kind = std::move(kind);
    job->fn = std::move(fn);
    job->params = params.is_object() && !params.empty() ? std::move(params) : Json(nullptr);
    job->dedupe_key = std::move(dedupe_key);
    job->created_at = c.opt.clock->now();
    c.jobs.emplace(job->id, job);
    c.order.push_back(job);
    c.persist(*job, true);
    int limit = kind_limit(job->kind);
    if (limit > 0 && c.kind_count[job->kind] >= limit)
      c.waiting[job->kind].push_back(job);
    else
      c.launch(job);
  }
  c.publish_locked(*job, true);
  return job->id;
}

bool JobManager::cancel(std::string_view job_id) {
  auto& c = *core_;
  std::lock_guard plk(c.publish_mu);
  std::shared_ptr<Job> ended;
  {
    std::lock_guard lk(c.mu);
    auto it = c.jobs.find(std::string(job_id));
    if (it == c.jobs.end() || !is_active(it->second->status)) return false;
    auto job = it->second;
    c.request_cancel(*job);
    if (job->status == JobStatus::Queued && !job->launched) {
      auto w = c.waiting.find(job->kind);
      if (w != c.waiting.end()) {
        auto& q = w->second;
        auto pos = std::find(q.begin(), q.end(), job);
        if (pos != q.end()) {
          q.erase(pos);
          job->status = JobStatus::Cancelled;
          job->finished_at = c.opt.clock->now();
          job->fn = nullptr;
          c.persist(*job, false);
          ended = job;
        }
      }
    }
  }
  if (ended) {
    c.note_ended();
    c.publish_locked(*ended, true);
  }
  return true;
}

std::optional<JobRecord> JobManager::get(std::string_view job_id) const {
  auto& c = *core_;
  {
    std::lock_guard lk(c.mu);
    auto it = c.jobs.find(std::string(job_id));
    if (it != c.jobs.end()) return c.record(*it->second);
  }
  if (!c.opt.store) return std::nullopt;
  try {
    auto r = c.opt.store->get(job_id);
    if (r) r->label = c.opt.label(r->kind);
    return r;
  } catch (const std::exception& e) {
    lg.exception(fmt::format("reading job {} failed", job_id), e);
    return std::nullopt;
  }
}

bool JobManager::wait_ended(std::string_view job_id, std::chrono::milliseconds timeout) const {
  auto& c = *core_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(c.ended_mu);
  while (true) {
    const std::uint64_t seen = c.ended_count;
    lk.unlock();
    auto rec = get(job_id);
    if (!rec || !is_active(rec->status)) return true;
    lk.lock();
    if (!c.ended_cv.wait_until(lk, deadline, [&] { return c.ended_count != seen; })) return false;
  }
}

std::optional<JobRecord> JobManager::running(std::string_view kind) const {
  auto& c = *core_;
  std::lock_guard lk(c.mu);
  for (const auto& j : c.order)
    if (j->kind == kind && is_active(j->status)) return c.record(*j);
  return std::nullopt;
}

std::vector<JobRecord> JobManager::list(const std::optional<std::string>& kind,
                                        const std::optional<std::vector<JobStatus>>& statuses, int limit) const {
  auto& c = *core_;
  auto matches = [&](const JobRecord& r) {
    if (kind && r.kind != *kind) return false;
    if (statuses && !statuses->empty() &&
        std::find(statuses->begin(), statuses->end(), r.status) == statuses->end())
      return false;
    return true;
  };
  std::vector<JobRecord> out;
  std::unordered_map<std::string, bool> seen;
  {
    std::lock_guard lk(c.mu);
    // Newest first already, so that jobs created within the same clock tick
    // keep their submission order reversed after the stable sort.
    for (auto it = c.order.rbegin(); it != c.order.rend(); ++it) {
      const auto& j = *it;
      seen.emplace(j->id, true);
      JobRecord r = c.record(*j);
      if (matches(r)) out.push_back(std::move(r));
    }
  }
  if (c.opt.store && limit > 0) {
    try {
      for (auto& r : c.opt.store->list(kind, statuses, limit)) {
        if (seen.count(r.id)) continue;
        r.label = c.opt.label(r.kind);
        if (matches(r)) out.push_back(std::move(r));
      }
    } catch (const std::exception& e) {
      lg.exception("listing stored jobs failed", e);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const JobRecord& a, const JobRecord& b) { return a.created_at > b.created_at; });
  if (limit < 0) limit = 0;
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

std::optional<SysTime> JobManager::last_success(std::string_view kind) const {
  auto& c = *core_;
  std::optional<SysTime> best;
  {
    std::lock_guard lk(c.mu);
    for (const auto& j : c.order)
      if (j->kind == kind && j->status == JobStatus::Succeeded && j->finished_at &&
          (!best || *j->finished_at > *best))
        best = j->finished_at;
  }
  if (c.opt.store) {
    try {
      auto stored = c.opt.store->last_success(kind);
      if (stored && (!best || *stored > *best)) best = stored;
    } catch (const std::exception& e) {
      lg.exception(fmt::format("reading the last success of {} failed", kind), e);
    }
  }
  return best;
}

}  // namespace qx::jobs
