#include "core/app/runtime.h"

#include <mutex>

#include "core/base/log.h"
#include "core/config/secrets.h"
#include "core/config/settings.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "core/jobs/job_labels.h"
#include "core/jobs/job_manager.h"
#include "core/scheduler/scheduler.h"
#include "core/scheduler/startup.h"

namespace qx {

namespace {

const log::Logger runtime_log("quibex.runtime");

}  // namespace

namespace detail {
// Forwards to the runtime's replaceable clock on every call, so that a test
// replacing `clock` after create reaches every service built by create. When
// the runtime goes away first (a service held elsewhere, a job thread still
// finishing), it keeps answering with the last clock the runtime had.
class RuntimeClock final : public Clock {
 public:
  explicit RuntimeClock(const Runtime* rt) : rt_(rt) {}
  SysTime now() const override { return current()->now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return current()->monotonic(); }
  void sleep_for(std::chrono::nanoseconds d) const override { current()->sleep_for(d); }

  void detach() {
    std::lock_guard lk(mu_);
    if (rt_ && rt_->clock) kept_ = rt_->clock;
    rt_ = nullptr;
  }

 private:
  std::shared_ptr<const Clock> current() const {
    std::lock_guard lk(mu_);
    if (rt_ && rt_->clock) return rt_->clock;
    if (!rt_ && kept_) return kept_;
    return system_clock();
  }

  mutable std::mutex mu_;
  const Runtime* rt_;
  std::shared_ptr<const Clock> kept_;
};
}  // namespace detail

namespace {

void run_step(const std::function<void(Runtime&)>& step, Runtime& rt) {
  if (step) step(rt);
}

}  // namespace

RuntimeBuilders& runtime_builders() {
  static RuntimeBuilders builders;
  return builders;
}

Runtime::Runtime() : registry_(&sched::task_registry()), service_clock_(std::make_shared<detail::RuntimeClock>(this)) {}

std::shared_ptr<const Clock> Runtime::service_clock() const { return service_clock_; }

Runtime::~Runtime() {
  // The start-up thread uses the scheduler and the job manager: end it first.
  startup_thread_.reset();
  service_clock_->detach();
}

std::shared_ptr<Runtime> Runtime::create(std::optional<DataPaths> paths, std::string token, bool dev,
                                         bool start_scheduler) {
  RuntimeOptions o;
  o.paths = std::move(paths);
  o.token = std::move(token);
  o.dev = dev;
  o.start_scheduler = start_scheduler;
  return create(std::move(o));
}

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions o) {
  const RuntimeBuilders& build = o.builders ? *o.builders : runtime_builders();

  // 1-2: the market database (opened by the migrations) and the user database.
  std::shared_ptr<db::SQLite> sqlite;
  if (o.paths) sqlite = std::make_shared<db::SQLite>(o.paths->sqlite_path());
  // 3
  auto bus = std::make_shared<EventBus>();
  // 4: the record (started_at is set here).
  auto rt = std::make_shared<Runtime>();
  rt->paths = std::move(o.paths);
  rt->settings = o.settings;
  if (!rt->settings)
    rt->settings = rt->paths ? config::open_settings(*rt->paths) : std::make_shared<config::SettingsStore>();
  rt->token = std::move(o.token);
  rt->dev = o.dev;
  rt->duck = std::move(o.duck);
  rt->sqlite = std::move(sqlite);
  rt->bus = std::move(bus);
  rt->start_scheduler = o.start_scheduler;
  rt->clock = o.clock ? o.clock : system_clock();
  if (o.registry) rt->registry_ = o.registry;
  rt->startup_poll_ = o.startup_poll;
  Runtime& r = *rt;

  // 5
  r.router = std::move(o.router);
  if (!r.router) run_step(build.router, r);
  // 6: the desktop keyring is opened only for a real data folder; tests and
  // tools without one pass their own store or go without.
  r.secrets = std::move(o.secrets);
  if (!r.secrets && r.paths) r.secrets = std::make_shared<config::SecretStore>(config::make_keyring());
  // 7
  {
    jobs::JobManagerOptions jo;
    if (r.sqlite) jo.store = jobs::make_sqlite_job_store(r.sqlite);
    std::weak_ptr<EventBus> weak_bus = r.bus;
    jo.publish = [weak_bus](std::string_view topic, const Json& data) {
      if (auto bus = weak_bus.lock()) bus->publish(topic, data);
    };
    jo.clock = r.service_clock_;
    jo.label = &jobs::job_label;
    r.jobs = std::make_shared<jobs::JobManager>(std::move(jo));
  }
  // 8-17
  run_step(build.repositories, r);
  run_step(build.calendar, r);
  run_step(build.search, r);
  run_step(build.watchlists, r);
  run_step(build.provider_context, r);
  run_step(build.register_commodities, r);
  run_step(build.register_futures, r);
  run_step(build.search_watchlist, r);
  run_step(build.pm_seed, r);
  run_step(build.gurus_seed, r);
  // 18-19
  run_step(build.bars, r);
  run_step(build.overview_cache, r);
  run_step(build.quotes, r);
  // 20
  {
    sched::SchedulerOptions so;
    so.registry = r.registry_;
    so.jobs = r.jobs.get();
    so.runtime = &r;
    so.clock = r.service_clock_;
    r.scheduler = std::make_shared<sched::Scheduler>(std::move(so));
  }
  // 21-24
  run_step(build.news, r);
  run_step(build.ws_hub, r);
  run_step(build.alerts, r);
  run_step(build.ai, r);
  return rt;
}

std::shared_ptr<Runtime> Runtime::for_schema_export() {
  auto rt = std::make_shared<Runtime>();
  rt->settings = std::make_shared<config::SettingsStore>();
  rt->token = "plain-builder";
  return rt;
}

void Runtime::start() {
  if (jobs) jobs->start();
  if (slots.start_quotes) slots.start_quotes();
  if (slots.start_news) slots.start_news();
  if (slots.start_alerts) slots.start_alerts();
  if (!start_scheduler || !scheduler) {
    if (scheduler) runtime_log.info("scheduler not started (--no-scheduler): no start-up or catch-up tasks");
    return;
  }
  // The news pipeline's entries join the scheduler only when the pipeline exists.
  if (slots.news_tick || slots.news_score_tick) scheduler->set_news_entries(slots.news_tick, slots.news_score_tick);
  scheduler->start();
  if (!jobs) return;
  sched::StartupRunnerOptions so;
  so.registry = registry_;
  so.scheduler = scheduler.get();
  so.jobs = jobs.get();
  so.facts = startup_facts();
  so.clock = service_clock_;
  so.poll = startup_poll_;
  startup_thread_ = std::make_unique<sched::StartupThread>(std::move(so));
}

void Runtime::stop() {
  if (scheduler) scheduler->shutdown();
  if (startup_thread_) startup_thread_->request_stop();
  if (slots.stop_quotes) slots.stop_quotes();
  if (slots.stop_alerts) slots.stop_alerts();
  if (jobs) jobs->stop();
  // The process ends without destructors: idle connections would keep the
  // write-ahead log (the last commits) beside user.sqlite3 instead of in it.
  // The user database closes first: the market database's save on close can
  // take seconds, and the window ends a backend that has not exited soon
  // after it asked it to stop.
  if (sqlite) {
    sqlite->close();
    runtime_log.info("user database closed");
  }
  if (duck) {
    runtime_log.info("closing the market database");
    duck->close();
    runtime_log.info("market database closed");
  }
}

sched::StartupFacts Runtime::startup_facts() const {
  sched::StartupFacts f;
  f.sync_last_success = slots.sync_last_success;
  f.gics_groups = slots.gics_groups;
  if (duck) {
    std::weak_ptr<db::DuckDB> weak = duck;
    // Names come from the start-up rules' allow-list; still quoted.
    f.table_rows = [weak](std::string_view table) -> std::optional<std::int64_t> {
      auto d = weak.lock();
      if (!d || !d->table_exists(table)) return 0;
      std::string quoted = "\"" + std::string(table) + "\"";
      return d->scalar("SELECT count(*) FROM " + quoted).opt_int();
    };
  }
  return f;
}

std::optional<SysTime> Runtime::last_success(std::string_view task_id) const {
  return jobs ? jobs->last_success(task_id) : std::nullopt;
}

std::vector<std::string> Runtime::missed_tasks(SysTime now) const {
  return sched::missed_tasks(*registry_, [this](std::string_view kind) { return last_success(kind); }, now);
}

}  // namespace qx
