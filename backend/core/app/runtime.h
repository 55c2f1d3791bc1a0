// Runtime: the service container handed to every route (Call::rt), job and
// scheduled task. This is its first, minimal form: the data folder, the token,
// the development flag, the event bus and the clock; the slots of the services
// that later subsystems build stay null until they exist, and code that can run
// over a placeholder runtime checks them for null.
//
// Members are set once while the runtime is built, on the main thread, before
// the server or any service thread starts; afterwards they are read without
// locking. start() and stop() run once each, from the application's hooks.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/app/event_bus.h"
#include "core/base/clock.h"
#include "core/base/paths.h"
#include "core/base/time.h"

namespace qx {

// The assistant as the application's hooks see it; the assistant subsystem
// implements it. All calls come from the hooks' worker thread.
class AiService {
 public:
  virtual ~AiService() = default;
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

struct Runtime {
  // A runtime with a bus and the system clock. start_scheduler says whether
  // start() will start the scheduler and the start-up tasks.
  static std::shared_ptr<Runtime> create(std::optional<DataPaths> paths, std::string token, bool dev = false,
                                         bool start_scheduler = true);
  // A runtime for building the application only to print its API description:
  // no data folder, the token "plain-builder", no bus, nothing else.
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
  bool start_scheduler = false;
  SysTime started_at = std::chrono::system_clock::now();  // not affected by clock
  std::shared_ptr<Clock> clock;                             // null: the system clock

  // The clock's time when a clock is set, else the current UTC time.
  SysTime now() const { return clock ? clock->now() : std::chrono::system_clock::now(); }

  // Brings the services up / down (on a worker thread, from the hooks). Nothing
  // to start yet; failures propagate and make the start hook fail.
  void start();
  void stop();
};

}  // namespace qx
