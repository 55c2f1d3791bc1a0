// Records of the system routes (/api/v1/system) that the core answers itself:
// the status bar's system status, the network description, the connectivity
// probes, the log tail, and the typed schema of the WebSocket messages (which
// exists only for the API description the web interface's types come from).
// The data-source records live with the source routes. Plain values; safe to
// use from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/jobs.h"

namespace qx::schemas {

struct BackfillProgress {
  std::string market;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::optional<std::string> job_id;
};
QX_RECORD(BackfillProgress, market, done, total, job_id)

struct NetworkInfo {
  std::string mode;
  std::optional<std::string> proxy;  // masked
  std::int64_t direct_domain_count = 0;
  static void rules(schema::Rules<NetworkInfo>& r) { r(&NetworkInfo::mode).one_of({"auto", "manual", "off"}); }
};
QX_RECORD(NetworkInfo, mode, proxy, direct_domain_count)

struct AiBrief {
  bool key_set = false;
  std::string provider;
  bool ready = false;
  double month_cost_usd = 0.0;
  double budget_usd = 0.0;
  static void rules(schema::Rules<AiBrief>& r) {
    r(&AiBrief::provider).one_of({"api", "subscription", "codex", "antigravity", "deepseek", "zhipu", "local"});
  }
};
QX_RECORD(AiBrief, key_set, provider, ready, month_cost_usd, budget_usd)

struct SystemStatus {
  std::string version;
  bool dev = false;
  std::string data_dir;
  ZonedTime started_at;
  bool scheduler_running = false;
  schema::NamedMap<Phase> phases;
  std::vector<BackfillProgress> backfill;
  schema::NamedMap<double> db_size_mb;
  NetworkInfo network;
  AiBrief ai;
  std::int64_t sources_down = 0;
};
QX_RECORD(SystemStatus, version, dev, data_dir, started_at, scheduler_running, phases, backfill, db_size_mb, network,
          ai, sources_down)

struct NetworkSourceRoute {
  std::string source;  // group id
  std::string region;
  std::vector<std::string> domains;
  std::string setting;    // "auto", "direct" or "proxy"
  std::string effective;  // "direct" or "proxy"
};
QX_RECORD(NetworkSourceRoute, source, region, domains, setting, effective)

struct NetworkDetail {
  std::string mode;
  std::optional<std::string> proxy;  // masked
  std::string proxy_source;
  std::int64_t direct_domain_count = 0;
  std::vector<NetworkSourceRoute> sources;
};
QX_RECORD(NetworkDetail, mode, proxy, proxy_source, direct_domain_count, sources)

struct ConnectivityResult {
  std::string source;
  std::string url;
  std::string route;
  std::string status;
  std::optional<std::int64_t> http_status;
  std::optional<double> ms;
  std::optional<std::string> message;
  static void rules(schema::Rules<ConnectivityResult>& r) {
    r(&ConnectivityResult::route).one_of({"direct", "proxy"});
    r(&ConnectivityResult::status)
        .one_of({"ok", "http_error", "timeout", "proxy_error", "dns_error", "ssl_error", "error"});
  }
};
QX_RECORD(ConnectivityResult, source, url, route, status, http_status, ms, message)

inline constexpr std::int64_t MAX_LOG_LINES = 2000;

struct LogsQuery {
  std::int64_t lines = 200;
  static void rules(schema::Rules<LogsQuery>& r) {
    r(&LogsQuery::lines).ge(1).le(MAX_LOG_LINES).with_default().doc("最近的行数");
  }
};
QX_RECORD(LogsQuery, lines)

// ---------------------------------------------------------------------------
// WebSocket messages (server to client), for the API description only.

struct WsHello {
  std::string version;
  ZonedTime server_time;
};
QX_RECORD(WsHello, version, server_time)

struct WsQuotes {
  std::vector<schema::AnyJson> quotes;  // quote records of the quote poller
};
QX_RECORD(WsQuotes, quotes)

// One live bar; timestamp in milliseconds.
struct LiveBar {
  std::int64_t timestamp = 0;
  std::optional<double> open;
  std::optional<double> high;
  std::optional<double> low;
  std::optional<double> close;
  std::optional<double> volume;
  std::optional<double> turnover;
  std::optional<double> turnover_pct;
};
QX_RECORD(LiveBar, timestamp, open, high, low, close, volume, turnover, turnover_pct)

struct WsBar {
  std::string key;
  LiveBar bar;
  schema::NamedMap<std::optional<double>> ind;
  bool is_new = false;
};
QX_RECORD(WsBar, key, bar, ind, is_new)

// The union of the fields of the system notice kinds.
struct WsSystem {
  std::string kind;
  std::optional<std::string> impl_id;
  std::optional<std::string> state;
  std::optional<std::string> last_error;
  std::optional<std::vector<std::string>> keys;
  std::optional<std::string> market;
  std::optional<std::int64_t> done;
  std::optional<std::int64_t> total;
  std::optional<std::string> task_id;
  std::optional<bool> ok;
  std::optional<std::string> message;
  std::optional<std::string> scope;
};
QX_RECORD(WsSystem, kind, impl_id, state, last_error, keys, market, done, total, task_id, ok, message, scope)

struct WsError {
  std::string code;
  std::string message;
};
QX_RECORD(WsError, code, message)

struct WsTypes {
  std::optional<WsHello> hello;
  std::optional<WsQuotes> quotes;
  std::optional<WsBar> bar;
  std::optional<JobRecord> job;
  std::optional<WsSystem> system;
  std::optional<WsError> error;
};
QX_RECORD(WsTypes, hello, quotes, bar, job, system, error)

}  // namespace qx::schemas
