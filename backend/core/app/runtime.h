// Runtime: the one service container of the backend. Built once by the entry
// before the HTTP application exists, handed to every route (Call::rt), to
// every job and to every scheduled task. It fixes its members, the order in
// which create builds them (later services read earlier ones while they are
// built), what start and stop do, and the "startup-tasks" thread that runs the
// start-up tasks and then catches up scheduled runs missed while the backend
// was not running.
//
// Members of subsystems above the core are typed slots: they stay null until
// their subsystem is built, and everything here works with them null. Such a
// subsystem contributes through RuntimeBuilders (what create runs at its step)
// and, on the built runtime, through ServiceSlots (how start, stop and the
// scheduler reach it without this layer knowing its type).
//
// Members are set once by create, on the main thread, before the server or
// any service thread starts; afterwards they are read without locking. Replace
// `clock` (tests) before start: the services read it through the runtime.
// start() and stop() run once each, from the application's hooks.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/event_bus.h"
#include "core/base/clock.h"
#include "core/base/paths.h"
#include "core/base/time.h"

namespace qx {

// The answer of a background AI run: ok exactly when error is empty; text is
// the filtered answer; data_json the task's finish result as JSON text ("" for
// none); cost_usd what the run cost on the metered channel.
struct AiBackgroundResult {
  bool ok = false;
  std::optional<std::string> text;
  std::string data_json;
  std::optional<std::string> error;
  double cost_usd = 0.0;
};

// The key check of the assistant's current channel (no model is called).
struct AiVerifyResult {
  bool ok = false;
  std::string message;
  std::optional<std::vector<std::string>> models;
};

// The assistant as the application's hooks, the settings, secret and system
// routes, the news pipeline and the report builder see it; the assistant
// subsystem implements it. The hooks call from their worker thread; the rest
// from worker, job or scheduler threads. The defaults are what a backend
// without the assistant answers.
class AiService {
 public:
  virtual ~AiService() = default;
  // Checks the current channel's credentials without calling a model.
  virtual AiVerifyResult verify_key() { return {false, "AI 服务尚未就绪", std::nullopt}; }
  // Runs a task to its end without a stream, waiting at most `timeout`; AI
  // failures come back as the result's error code, never thrown.
  virtual AiBackgroundResult run_background(const std::string& /*task*/, const std::string& /*params_json*/,
                                            std::chrono::seconds /*timeout*/) {
    AiBackgroundResult r;
    r.error = "AI_UPSTREAM";
    return r;
  }
  // The current China-time month's assistant cost in dollars.
  virtual double month_cost() { return 0.0; }
  // Remembers the event loop (where its streams and retired clients live).
  virtual void bind_loop(LoopPost post) = 0;
  // Builds the client of the configured channel; no key leaves it without one.
  virtual void reload() = 0;
  virtual bool ready() const = 0;
  // Closes the current and every retired client, ignoring failures; returns
  // when they are closed.
  virtual void aclose() = 0;
};

namespace db {
class DuckDB;
class SQLite;
}  // namespace db
namespace config {
class SettingsStore;
class SecretStore;
}  // namespace config
namespace jobs {
class JobManager;
}  // namespace jobs
namespace sched {
class Scheduler;
class StartupThread;
class TaskRegistry;
struct StartupFacts;
}  // namespace sched

// Services of later subsystems (slots; null until built).
class SourceRouter;
class SearchIndex;
class BarService;
class QuotePoller;
class WsHub;
class AlertEngine;
class NewsPipeline;
class SecuritiesRepo;
class BarsRepo;
class GroupsRepo;
class SyncStateRepo;
class TradingCalendar;
class WatchlistService;
class OverviewCache;

struct Runtime;
namespace detail {
class RuntimeClock;
}

// Start-up task order (fixed): calendar, symbol list, industry groups, US
// groups, Hong Kong bars (its calendar comes from the Hang Seng index), the
// other markets, and the long A-share history backfill last. Defined with the
// scheduler (sched::STARTUP_ORDER, sched::CATCH_UP_ORDER, CATCH_UP_LOOKBACK).

// What the subsystems above the core contribute to create, one function per
// step of the build order. The entry (or a test) fills them before create; an
// empty function leaves its member null and skips its step. Each builder sets
// its member(s) on the runtime and, where the member has a lifecycle or serves
// the scheduler, the matching ServiceSlots entries.
struct RuntimeBuilders {
  // 5: `router` (publishing on the bus), its statistics sink over the user
  // database, and the restored refused-connection cooldowns.
  std::function<void(Runtime&)> router;
  // 8: `securities`, `bars_repo`, `groups`, `sync_state` (and
  // ServiceSlots::sync_last_success / gics_groups for the start-up rules).
  std::function<void(Runtime&)> repositories;
  // 9: `calendar`, reloaded and installed for the calendar functions.
  std::function<void(Runtime&)> calendar;
  // 10: `search`, loaded from the securities table.
  std::function<void(Runtime&)> search;
  // 11: `watchlists`.
  std::function<void(Runtime&)> watchlists;
  // 12: the provider context (symbols, share counts, universes, SEC user
  // agent, secrets), each entry evaluated when a provider asks.
  std::function<void(Runtime&)> provider_context;
  // 13: the international commodity securities.
  std::function<void(Runtime&)> register_commodities;
  // 14: the domestic futures main contracts as securities.
  std::function<void(Runtime&)> register_futures;
  // 15: the watchlist symbols handed to the search index.
  std::function<void(Runtime&)> search_watchlist;
  // 16: the prediction-market relation seed.
  std::function<void(Runtime&)> pm_seed;
  // 17: the tracked-investor seed.
  std::function<void(Runtime&)> gurus_seed;
  // 18: `bars`, then `overview_cache`.
  std::function<void(Runtime&)> bars;
  std::function<void(Runtime&)> overview_cache;
  // 19: `quotes` (+ ServiceSlots start_quotes / stop_quotes).
  std::function<void(Runtime&)> quotes;
  // 21: `news` (+ ServiceSlots start_news, news_tick, news_score_tick).
  std::function<void(Runtime&)> news;
  // 22: `ws_hub`.
  std::function<void(Runtime&)> ws_hub;
  // 23: `alerts`, then its rebuild and reload (+ ServiceSlots start_alerts /
  // stop_alerts).
  std::function<void(Runtime&)> alerts;
  // 24: `ai`.
  std::function<void(Runtime&)> ai;
};

// The builders of this process (filled by the entry before create).
RuntimeBuilders& runtime_builders();

// How start, stop, the scheduler and the start-up rules reach the slot
// services. Set by their builders; an empty function means "not built".
struct ServiceSlots {
  std::function<void()> start_quotes;
  std::function<void()> stop_quotes;
  std::function<void()> start_news;
  std::function<void()> start_alerts;
  std::function<void()> stop_alerts;
  // The news pipeline's polling round (every 15 s) and scoring round (every
  // 5 min), run by the scheduler's interval entries.
  std::function<void()> news_tick;
  std::function<void()> news_score_tick;
  // The sync state's last success of (task, empty scope), or nullopt.
  std::function<std::optional<SysTime>(std::string_view task)> sync_last_success;
  // The number of groups of taxonomy "gics".
  std::function<std::int64_t()> gics_groups;
};

struct RuntimeOptions {
  std::optional<DataPaths> paths;
  // The settings store; null: the one over the data folder's user database,
  // or defaults in memory without a data folder.
  std::shared_ptr<config::SettingsStore> settings;
  std::string token;
  bool dev = false;
  bool start_scheduler = true;
  // The market database the migrations opened: the one handle of the process.
  // The container never opens a second one; null leaves `duck` empty.
  std::shared_ptr<db::DuckDB> duck;
  // Ready-made router and secret store; otherwise built (the secret store
  // over the desktop keyring, only for a runtime with a data folder).
  std::shared_ptr<SourceRouter> router;
  std::shared_ptr<config::SecretStore> secrets;
  // The builders to run; null: runtime_builders().
  const RuntimeBuilders* builders = nullptr;
  // The task registry; null: the process's sched::task_registry().
  const sched::TaskRegistry* registry = nullptr;
  // How often the start-up thread reads a job it waits for.
  std::chrono::milliseconds startup_poll{1000};
  // The clock the runtime starts with; null: the system clock. Set here
  // rather than after create, so that the services built by create never
  // read another time.
  std::shared_ptr<Clock> clock;
};

struct Runtime {
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Builds the runtime in the fixed order (see runtime.cpp); a failure in any
  // step propagates and the backend does not start.
  static std::shared_ptr<Runtime> create(RuntimeOptions options);
  // The same with only paths, token and flags (settings, duck: as above).
  static std::shared_ptr<Runtime> create(std::optional<DataPaths> paths, std::string token, bool dev = false,
                                         bool start_scheduler = true);
  // A runtime for building the application only to print its API description:
  // no data folder, settings answering defaults, the token "plain-builder",
  // nothing else (no bus, no jobs).
  static std::shared_ptr<Runtime> for_schema_export();

  std::optional<DataPaths> paths;
  std::shared_ptr<config::SettingsStore> settings;
  std::string token;
  bool dev = false;
  std::shared_ptr<db::DuckDB> duck;
  std::shared_ptr<db::SQLite> sqlite;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<qx::jobs::JobManager> jobs;  // qualified: the member shares the namespace name
  std::shared_ptr<sched::Scheduler> scheduler;
  std::shared_ptr<SourceRouter> router;
  std::shared_ptr<config::SecretStore> secrets;
  std::shared_ptr<SearchIndex> search;
  std::shared_ptr<BarService> bars;
  std::shared_ptr<QuotePoller> quotes;
  std::shared_ptr<WsHub> ws_hub;
  std::shared_ptr<AlertEngine> alerts;
  std::shared_ptr<NewsPipeline> news;
  std::shared_ptr<AiService> ai;
  std::shared_ptr<SecuritiesRepo> securities;
  std::shared_ptr<BarsRepo> bars_repo;
  std::shared_ptr<GroupsRepo> groups;
  std::shared_ptr<SyncStateRepo> sync_state;
  std::shared_ptr<TradingCalendar> calendar;
  std::shared_ptr<WatchlistService> watchlists;
  std::shared_ptr<OverviewCache> overview_cache;
  bool start_scheduler = false;
  SysTime started_at = std::chrono::system_clock::now();  // not affected by clock
  std::shared_ptr<Clock> clock;                             // null: the system clock

  ServiceSlots slots;

  // The clock's time when a clock is set, else the current UTC time.
  SysTime now() const { return clock ? clock->now() : std::chrono::system_clock::now(); }
  // A clock that always answers through `clock` (or the system clock): what
  // the services built by create hold, so that replacing `clock` reaches them.
  std::shared_ptr<const Clock> service_clock() const;

  // Starts, in this order and each only when it exists: the job manager (which
  // first marks jobs left by the last run as failed), the quote poller, the
  // news pipeline, the alert engine; then, when start_scheduler is set, the
  // scheduler and the "startup-tasks" thread. Returns without waiting for that
  // thread. Failures propagate and make the start hook fail.
  void start();
  // Stops, in this order: the scheduler (no more fires, news ticks end with
  // it), the quote poller, the alert engine, the job manager (running jobs
  // asked to cancel, queued ones dropped), the market database, the user
  // database's connections (see SQLite::close). The start-up thread is asked
  // to stop but not waited for.
  void stop();

  // What the start-up rules read: the sync state and group count through the
  // slots, market-table row counts from `duck`.
  sched::StartupFacts startup_facts() const;
  // The latest finished_at of a succeeded job of the task (null when none).
  std::optional<SysTime> last_success(std::string_view task_id) const;
  // The catch-up list at `now` (CATCH_UP_ORDER, see the scheduler).
  std::vector<std::string> missed_tasks(SysTime now) const;
  // The task registry this runtime schedules from.
  const sched::TaskRegistry& registry() const { return *registry_; }

 private:
  const sched::TaskRegistry* registry_ = nullptr;
  std::chrono::milliseconds startup_poll_{1000};
  std::shared_ptr<detail::RuntimeClock> service_clock_;
  std::unique_ptr<sched::StartupThread> startup_thread_;
};

}  // namespace qx
