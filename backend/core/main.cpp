// quibex-backend: the local data service. The start-up order matters: logging
// exists before anything can fail, the pid file before the databases are
// opened, the databases are migrated before anything reads them, and the
// ready line is printed only after every runtime service has started.
#include <curl/curl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/app/app.h"
#include "core/app/runtime.h"
#include "api/routers.h"
#include "api/ws.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/config/network.h"
#include "core/config/settings.h"
#include "data/endpoints.h"
#include "data/providers/providers.h"
#include "data/router/runtime_router.h"
#include "data/securities/backfill.h"
#include "data/securities/search_index.h"
#include "services/analysis/bar_service.h"
#include "services/derivatives/futures_install.h"
#include "services/market/stock_overview.h"
#include "services/screener/features.h"
#include "services/workspace/alert_service.h"
#include "services/workspace/decisions.h"
#include "services/workspace/reports.h"
#include "data/sync/cn_backfill.h"
#include "data/store/runtime_store.h"
#include "data/flowsync/flow_jobs.h"
#include "data/sync/eod.h"
#include "data/sync/handover.h"
#include "services/backtest/frozen_perf.h"
#include "services/backtest/paper.h"
#include "data/sync/install.h"
#include "data/sync/hot_snap.h"
#include "core/scheduler/task_registry.h"
#include "data/http.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/version.h"
#include "core/base/write_failure.h"
#include "core/http/server.h"
#include "core/process/cli.h"
#include "core/process/pid_file.h"
#include "core/process/watchers.h"
#include "core/process/worker_entry.h"
#include "services/market/news_runtime.h"
#include "services/market/overview_hooks.h"
#include "services/market/quotes_runtime.h"
#include "services/market/watchlists.h"
#include "services/derivatives/options_install.h"
#include "services/derivatives/options_snap.h"
#include "services/strategy_code/sandbox.h"
#include "services/strategy_code/worker_loop.h"
#include "services/strategy_code/worker_process.h"
#include "services/screener/calendar.h"
#include "services/screener/views_install.h"
#include "services/ai/tasks/register.h"

namespace {

const qx::log::Logger lg("quibex.main");

// Step 16: prints the ready line once the server listens, so a client that
// reads it can be served at once. A server stopped before it listened (its
// standard input closed during start-up) never announces.
void start_ready_announcer(std::shared_ptr<const qx::http::Server> server, int port) {
  std::thread([server = std::move(server), port] {
    qx::log::set_thread_name("ready-announcer");
    while (!server->started()) {
      if (server->stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("QUIBEX_READY {\"port\": %d}\n", port);
    std::fflush(stdout);
  }).detach();
}

[[noreturn]] void finish(int status) {
  qx::log::shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads still running (job workers, fetch threads) are not waited for.
  ::_exit(status);
}

// What the window says of a start that failed on an exception nobody
// foresaw: a full disk is the data folder's failure once the folder is known
// (data_folder not empty), said as its other failures are, naming it; any
// other, the user's words for it.
std::string unforeseen_start_failure(const std::exception& e, const std::filesystem::path& data_folder) {
  const qx::QxError said = qx::user_error(e);
  if (!data_folder.empty() && said.message() == qx::disk_full().message()) {
    return qx::unwritable_data_folder(data_folder, ENOSPC);
  }
  return said.message();
}

// data_folder is set to the data folder as soon as it is known.
int run(const qx::Options& opt, std::optional<std::string> env_token, std::filesystem::path& data_folder) {
  // 3: outside clients apply the 20 s default socket time-out themselves
  // (kDefaultSocketTimeoutSec) whenever a caller gives none.
  // 4-5
  auto paths = qx::DataPaths::resolve(opt.data_dir, opt.dev);
  data_folder = paths.root;
  qx::log::setup(paths.logs_dir(), opt.dev);
  lg.info("quibex-backend {} starting, data folder {}", qx::kVersion, paths.root.string());
  // 6
  qx::acquire_pid_file(paths.pid_path());
  // Folders of pool workers whose backend was killed; and what the kernel
  // lets the workers' fence hold.
  qx::strategy::remove_stale_worker_folders();
  for (const auto& missing : qx::strategy::missing_fences(qx::strategy::landlock_abi()))
    lg.warning("strategy workers run without {}", missing);
  lg.info("{}", qx::strategy::thread_bound());
  // 7: a market database held by another process is the one start failure the
  // shell is told about in its own words (exit 3).
  std::shared_ptr<qx::db::DuckDB> duck = qx::db::run_migrations_or_exit(paths);
  // 8-9: the settings store, then the network policy every outside request
  // takes its proxy from (the process environment is never rewritten).
  auto settings = qx::config::open_settings(paths);
  qx::config::apply_network_policy(*settings);
  qx::data::set_proxy_provider(
      [](std::string_view group) { return qx::config::proxy_url_for(group).value_or(std::string()); });
  // Test endpoint overrides must be loopback; anything else fails the start.
  qx::data::init_endpoints();
  // 10-11
  std::string token;
  if (env_token) {
    token = std::move(*env_token);
  } else if (opt.dev) {
    token = qx::kDevToken;
    lg.warning("QUIBEX_TOKEN not set: using the built-in development token");
  } else {
    std::fputs("QUIBEX_TOKEN is required\n", stderr);
    std::fflush(stderr);
    finish(1);
  }
  qx::log::register_secret(token);
  // 12-13
  // Services of the data layer that the container builds in its fixed order.
  qx::bind_all_providers();
  qx::sync::install_bodies();
  // Before the flow bodies: cn_events is enabled only with the calendar in place.
  qx::screener::install_views();
  qx::backtest::paper::install_frozen_perf();
  qx::options::us_calendar_update() = [](qx::Runtime& rt, const std::vector<std::string>& symbols, std::int32_t today) {
    qx::screener::calendar::update_us(rt, symbols, today);
  };
  qx::flowsync::install_flow_bodies();
  qx::market::install_overview_hooks();
  qx::options::install_options();
  qx::sched::task_registry().set_body(qx::sync::hot_snap::TASK, qx::sync::hot_snap::run);
  qx::runtime_builders().router = qx::build_runtime_router;
  qx::runtime_builders().repositories = qx::build_repositories;
  qx::runtime_builders().calendar = qx::build_calendar;
  qx::runtime_builders().search = qx::build_search;
  qx::runtime_builders().bars = qx::build_bar_service;
  qx::runtime_builders().overview_cache = qx::build_overview_cache;
  qx::sync::cn_backfill::set_backfill_one(
      [](qx::Runtime& rt, const std::string& symbol) { qx::backfill_one(rt, symbol); });
  qx::runtime_builders().provider_context = qx::build_store_provider_context;
  qx::sync::install_eod();
  qx::derivatives::install_futures();
  qx::runtime_builders().quotes = qx::build_quotes;
  qx::runtime_builders().news = qx::build_news;
  qx::runtime_builders().watchlists = qx::build_watchlists;
  qx::runtime_builders().search_watchlist = qx::build_search_watchlist;
  qx::runtime_builders().alerts = qx::alerts::build_alerts;
  qx::alerts::install_alerts();
  qx::decisions::install_decisions();
  qx::reports::install_reports();
  qx::runtime_builders().ai = qx::ai::tasks::build_assistant_with_tasks;
  qx::RuntimeOptions ro;
  ro.paths = paths;
  ro.settings = settings;
  ro.token = token;
  ro.dev = opt.dev;
  ro.start_scheduler = !opt.no_scheduler;
  ro.duck = duck;
  ro.clock = qx::sync::test_clock_from_env();
  auto runtime = qx::Runtime::create(std::move(ro));
  // Building the services reads much of the market database; a damaged block
  // met there fails the start in the words of a damaged file, even where the
  // service that met it goes on without its data.
  if (duck->damaged()) throw qx::StartFailure(qx::db::damage_words(duck->path()));
  qx::screener::install_handover_callees();
  qx::sync::handover::callees().paper_run_all = [](qx::Runtime& rt, std::optional<std::string> market,
                                                   qx::jobs::JobContext& ctx) {
    return qx::backtest::paper::run_all(rt, std::move(market), &ctx);
  };
  qx::sync::handover::install_handover();
  qx::sync::install_runtime_clock(*runtime);
  auto app = qx::create_app(runtime, qx::api::routers());
  qx::api::install_ws_hub(*app, runtime);
  if (runtime->bars) runtime->ws_hub->set_live_bars(qx::make_live_bars(runtime->bars));
  qx::connect_quote_demand(*runtime);
  // 14-15
  // The watcher threads are detached and may still look at the server after
  // run() returns, until the process ends: they share its ownership.
  auto server = std::make_shared<qx::http::Server>(qx::http::ServerOptions{}, app->handler(), app->ws_handler(),
                                                   [](const qx::http::Request& r) { return r.path == "/ws"; });
  int port = server->bind("127.0.0.1", opt.port);
  // 16-17
  start_ready_announcer(server, port);
  auto stop = [server] { server->request_stop(); };
  if (opt.stdin_watch) qx::start_stdin_watch(stop);
  if (opt.parent_pid != 0) {
    qx::start_parent_watch(opt.parent_pid, [server] { return !server->stop_requested(); }, stop);
  }
  // 18: the start hook brings the runtime services up before the socket listens.
  bool served = server->serve([&] { app->start_hook(*server); }, [&] { app->stop_hook(); });
  if (!served) lg.error("start-up failed; the service never listened");
  // 19
  duck->close();
  // A thread the stop does not wait for (a cancelled job recording how it
  // ended) may have written to the user database since it closed: let that
  // call end, and let no call begin after it (a job worker whose fetch ends
  // now recording how it ended), since the process would end under it with
  // the log beside the file; then the process's last close of the file takes
  // the write-ahead log back into user.sqlite3 and removes it.
  if (runtime->sqlite) runtime->sqlite->close_for_good();
  qx::release_pid_file(paths.pid_path());
  // A failing start hook is a failed start, not an orderly stop. Threads that
  // are not waited for (job workers, fetch threads) may still use the
  // runtime, the app and the server: the process ends here, with them alive,
  // instead of after their destructors.
  finish(served ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  // 1: a pool worker never runs the backend start-up.
  qx::set_worker_loop(qx::strategy::worker_loop);
  if (qx::is_worker_start(argc, argv)) return qx::worker_main(argc, argv);
  qx::log::set_thread_name("MainThread");
  // The shell may be gone with our standard streams' other ends; a log line
  // must then fail quietly instead of killing the process before its
  // orderly stop.
  std::signal(SIGPIPE, SIG_IGN);
  // Indicator and screening work allocates and frees many series of a few
  // hundred kilobytes each; handing them back to the system after every call
  // costs as much as computing them. Keep a moderate heap instead.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The token is taken out of the environment before any thread starts:
  // neither children (pool workers, command-line agents) nor readers of
  // /proc/<pid>/environ see it again. It is looked at in step 10.
  auto env_token = qx::take_environment_value("QUIBEX_TOKEN");
  // 2
  auto parsed = qx::parse_args(argc, argv);
  if (auto* exit = std::get_if<qx::ExitWith>(&parsed)) return exit->status;
  // A start that fails tells the shell why in its fatal line, which the
  // window shows: the folder or file at fault and what to do, or, for a
  // failure nobody foresaw, where the details are.
  std::filesystem::path data_folder;
  try {
    finish(run(std::get<qx::Options>(parsed), std::move(env_token), data_folder));
  } catch (const qx::StartFailure& e) {
    qx::db::exit_start_failed(e.what());
  } catch (const std::exception& e) {
    lg.critical("unexpected failure during start-up: {}\n{}", e.what(), qx::log::describe_exception(e));
    qx::db::exit_start_failed(unforeseen_start_failure(e, data_folder));
  }
}
