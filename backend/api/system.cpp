// System routes (/api/v1/system): the status bar's system status, the network
// description, the connectivity probes, the log tail and the WebSocket message
// types. The data-source routes of this group live in their own file; /health
// is mounted by the application outside /api/v1.
#include <filesystem>
#include <fstream>

#include "api/common.h"
#include "api/routers.h"
#include "core/base/numbers.h"
#include "core/base/version.h"
#include "core/config/network.h"
#include "core/config/secrets.h"
#include "core/config/settings.h"
#include "core/base/log.h"
#include "core/db/duck.h"
#include "core/jobs/job_manager.h"
#include "core/scheduler/scheduler.h"
#include "data/probes.h"
#include "data/router/source_router.h"
#include "data/store/calendar.h"
#include "data/sync/cn_backfill.h"
#include "data/sync/eod.h"
#include "schemas/system.h"

namespace qx::api {
namespace {

constexpr std::string_view kSource = "computed";

double round1(double x) { return round_half_even(x, 1); }

schema::NamedMap<double> db_sizes(const Runtime& rt) {
  schema::NamedMap<double> out;
  out.set("duckdb", rt.duck ? round1(rt.duck->size_mb()) : 0.0);
  double sqlite_mb = 0.0;
  if (rt.paths) {
    std::error_code ec;
    auto bytes = std::filesystem::file_size(rt.paths->sqlite_path(), ec);
    if (!ec) sqlite_mb = round1(static_cast<double>(bytes) / 1'000'000.0);
  }
  out.set("sqlite", sqlite_mb);
  return out;
}

schemas::NetworkInfo network_info(const Runtime& rt) {
  config::NetworkSettings ns = rt.settings ? config::network_settings(*rt.settings) : config::NetworkSettings{};
  config::Policy p = config::compute_policy(ns);
  return {p.mode, config::mask_proxy(p.proxy), static_cast<std::int64_t>(p.direct_domains.size())};
}

schemas::AiBrief ai_brief(const Runtime& rt) {
  schemas::AiBrief out;
  if (rt.secrets) out.key_set = rt.secrets->is_set("anthropic_api_key");
  out.provider = "api";
  if (rt.settings) {
    Json provider = rt.settings->get("ai.provider");
    if (provider.is_string() && !provider.get<std::string>().empty()) out.provider = provider.get<std::string>();
    Json budget = rt.settings->get("ai.monthly_budget_usd");
    if (budget.is_number()) out.budget_usd = budget.get<double>();
  }
  out.ready = rt.ai && rt.ai->ready();
  // The month's assistant cost comes from the assistant's usage records.
  out.month_cost_usd = rt.ai ? rt.ai->month_cost() : 0.0;
  return out;
}

schemas::SystemStatus system_status(const Runtime& rt) {
  schemas::SystemStatus s;
  s.version = kVersion;
  s.dev = rt.dev;
  s.data_dir = rt.paths ? rt.paths->root.string() : std::string();
  s.started_at = ZonedTime::utc(rt.started_at);
  s.scheduler_running = rt.scheduler && rt.scheduler->running();
  // Phases come from the installed trading calendar (weekday rule until one
  // is loaded); the A-share backfill reports how far it is.
  const SysTime now = rt.now();
  for (const char* market : {"cn", "hk", "us", "cf"}) s.phases.set(market, market_phase(market, now));
  try {
    if (rt.securities && rt.sync_state) {
      Json p = sync::cn_backfill::progress(rt);
      schemas::BackfillProgress cn;
      cn.market = "cn";
      cn.done = p["done"].get<std::int64_t>();
      cn.total = p["total"].get<std::int64_t>();
      if (rt.jobs)
        if (auto job = rt.jobs->running(sync::cn_backfill::TASK)) cn.job_id = job->id;
      s.backfill.push_back(std::move(cn));
    }
  } catch (const std::exception& e) {
    log::Logger("quibex.api.system").error("cn backfill progress failed: {}", e.what());
  }
  try {
    if (rt.groups && rt.sync_state) {
      Json p = sync::us_eod::progress(rt);
      schemas::BackfillProgress us;
      us.market = "us";
      us.done = p["done"].get<std::int64_t>();
      us.total = p["total"].get<std::int64_t>();
      if (rt.jobs)
        if (auto job = rt.jobs->running(sync::us_eod::TASK)) us.job_id = job->id;
      s.backfill.push_back(std::move(us));
    }
  } catch (const std::exception& e) {
    log::Logger("quibex.api.system").error("us backfill progress failed: {}", e.what());
  }
  s.db_size_mb = db_sizes(rt);
  s.network = network_info(rt);
  s.ai = ai_brief(rt);
  s.sources_down = rt.router ? rt.router->open_count() : 0;
  return s;
}

// The last `count` lines of the file, without line ends; none when the file
// is missing. Reads backwards from the end, so a large log costs only its tail.
std::vector<std::string> tail_lines(const std::filesystem::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size <= 0) return {};
  constexpr std::streamoff kChunk = 64 * 1024;
  std::string data;
  std::streamoff pos = size;
  // Enough when the text read holds more line ends than the lines wanted
  // (the first line may be cut) or the whole file was read.
  while (pos > 0) {
    std::streamoff step = std::min(kChunk, pos);
    pos -= step;
    std::string chunk(static_cast<std::size_t>(step), '\0');
    in.seekg(pos);
    in.read(chunk.data(), step);
    data.insert(0, chunk);
    std::size_t ends = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
    if (ends > count) break;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  // A cut first line belongs to text before what was read.
  if (pos > 0 && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

schemas::ConnectivityResult connectivity_record(const config::ConnectivityResult& r) {
  schemas::ConnectivityResult out;
  out.source = r.source;
  out.url = r.url;
  out.route = r.route;
  out.status = r.status;
  if (r.http_status) out.http_status = *r.http_status;
  out.ms = r.ms;
  out.message = r.message;
  return out;
}

}  // namespace

void add_system_source_routes(RouteGroup& g);  // system_sources.cpp

void add_system_routes(RouteGroup& g) {
  add_system_source_routes(g);
  g.get("/status", [](const Call& call) {
     return envelope(call.rt, kSource, system_status(call.rt));
   }).summary("系统状态");

  g.post("/sources/test", [](const Call& call) {
     std::vector<schemas::ConnectivityResult> out;
     for (const auto& r : config::probe_all(data::probe_urls())) out.push_back(connectivity_record(r));
     return envelope(call.rt, kSource, std::move(out));
   }).summary("连通性测试");

  g.get("/network", [](const Call& call) {
     if (!call.rt.settings) throw std::logic_error("the runtime has no settings store");
     auto detail = schema::from_json<schemas::NetworkDetail>(config::describe(*call.rt.settings), "network");
     return envelope(call.rt, kSource, std::move(detail));
   }).summary("网络与代理");

  g.get("/logs", [](const Call& call, const schemas::LogsQuery& q) {
     std::vector<std::string> lines;
     if (call.rt.paths) lines = tail_lines(call.rt.paths->log_file(), static_cast<std::size_t>(q.lines));
     return envelope(call.rt, kSource, std::move(lines));
   }).summary("最近的日志");

  // Answers nothing; it exists so that the API description carries the
  // WebSocket message types the web interface's types are generated from.
  g.get("/ws-types", [](const Call& call) {
     return envelope(call.rt, kSource, schema::NamedMap<schemas::WsTypes>{});
   }).summary("WebSocket 消息类型");
}

}  // namespace qx::api
