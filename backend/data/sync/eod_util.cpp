#include "data/sync/eod_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/db/duck.h"
#include "core/jobs/job.h"
#include "data/router/source_router.h"
#include "data/securities/search_index.h"

namespace qx::sync::eod {

FetchResult fetch_nocache(Runtime& rt, std::string_view capability, const Json& params, bool allow_stale) {
  if (!rt.router) throw std::runtime_error("no source router");
  FetchOptions o;
  o.ttl_s = 0;
  o.allow_stale = allow_stale;
  FetchResult r = rt.router->fetch(capability, params, o);
  if (!r.df) throw std::runtime_error(std::string(capability) + ": answer without a table");
  return r;
}

void require_store(const Runtime& rt) {
  if (!rt.duck || !rt.securities || !rt.groups || !rt.sync_state || !rt.bars_repo || !rt.router)
    throw std::runtime_error("market store or source router not available");
}

std::string iso_in_zone(SysTime t, tz::Zone zone) {
  using namespace std::chrono;
  const auto local = tz::to_local(t, zone);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(local - day)};
  const auto off = duration_cast<minutes>(tz::utc_offset(t, zone)).count();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), off < 0 ? '-' : '+', static_cast<int>(std::abs(off) / 60),
                static_cast<int>(std::abs(off) % 60));
  return buf;
}

bool param_bool(const jobs::JobContext& ctx, std::string_view name) {
  const Json& p = ctx.params();
  if (!p.is_object()) return false;
  auto it = p.find(std::string(name));
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> param_text(const jobs::JobContext& ctx, std::string_view name) {
  const Json& p = ctx.params();
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(std::string(name));
  if (it == p.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> unique_in_order(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : items)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

Column repeat_text(std::string name, const std::string& value, std::size_t n) {
  Column c(std::move(name), ColType::Text);
  c.reserve(n);
  for (std::size_t i = 0; i < n; ++i) c.push_text(value);
  return c;
}

bool duck_table_exists(const Runtime& rt, std::string_view table) {
  if (!rt.duck) return false;
  Table t = rt.duck->df("SELECT count(*) AS n FROM information_schema.tables WHERE table_name = ?",
                        {db::Value(std::string(table))});
  return t.col("n").number(0) > 0;
}

void reload_search(Runtime& rt) {
  if (rt.search) rt.search->load();
}

}  // namespace qx::sync::eod
