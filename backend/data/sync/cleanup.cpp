#include "data/sync/cleanup.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "core/jobs/job.h"
#include "data/store/sync_state_repo.h"
#include "data/sync/common.h"
#include "data/sync/eod_util.h"

namespace qx::sync::cleanup {
namespace {

namespace fs = std::filesystem;

std::int64_t duck_count(db::DuckDB& duck, std::string_view table) {
  return static_cast<std::int64_t>(duck.df("SELECT count(*) AS n FROM " + std::string(table)).col("n").number(0));
}

std::string utc_day_text(SysTime t) {
  std::string d = iso_date(static_cast<std::int32_t>(
      std::chrono::floor<std::chrono::days>(t).time_since_epoch().count()));
  d.erase(std::remove(d.begin(), d.end(), '-'), d.end());
  return d;
}

}  // namespace

std::string backup_sqlite(Runtime& rt, SysTime t) {
  if (!rt.sqlite || !rt.paths) throw std::runtime_error("no user database or data folder");
  const fs::path dir = rt.paths->backups_dir();
  fs::create_directories(dir);
  const std::string name = "user-" + utc_day_text(t) + ".sqlite3";
  // Written aside first, so a kill never leaves a half-written file under a backup name.
  const fs::path tmp = dir / (".partial-" + name);
  fs::remove(tmp);
  try {
    rt.sqlite->backup(tmp);
    fs::rename(tmp, dir / name);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  const std::vector<fs::path> files = rt.paths->user_backups();
  for (std::size_t i = 0; i + KEEP_BACKUPS < files.size(); ++i) {
    std::error_code ec;  // a file already gone is ignored
    fs::remove(files[i], ec);
  }
  return name;
}

Json run(Runtime& rt, jobs::JobContext& ctx) {
  if (!rt.duck || !rt.sqlite) throw std::runtime_error("databases not available");
  const SysTime now = rt.now();
  Json deleted = Json::object();
  for (const auto& rule : DUCK_RULES) {
    ctx.check_cancelled();
    if (!eod::duck_table_exists(rt, rule.table)) continue;
    const auto before = duck_count(*rt.duck, rule.table);
    const SysTime cut = now - std::chrono::hours(24 * rule.days);
    rt.duck->write([&](db::DuckCursor& c) {
      c.execute("DELETE FROM " + std::string(rule.table) + " WHERE " + std::string(rule.column) + " < ?",
                {db::Value(db::InstantUs{to_micros(cut)})});
    });
    deleted[std::string(rule.table)] = before - duck_count(*rt.duck, rule.table);
  }
  ctx.check_cancelled();
  if (rt.sqlite->table_exists("news")) {
    const std::string cut = eod::iso_in_zone(now - std::chrono::hours(24 * NEWS_DAYS), tz::Zone::Shanghai);
    deleted["news"] = rt.sqlite->execute("DELETE FROM news WHERE published_at < ?", {db::Value(cut)});
  }
  if (rt.sqlite->table_exists("jobs")) {
    const std::string cut = iso_utc(now - std::chrono::hours(24 * JOBS_DAYS));
    deleted["jobs"] = rt.sqlite->execute(
        "DELETE FROM jobs WHERE status IN ('succeeded', 'failed', 'cancelled') AND created_at < ?", {db::Value(cut)});
  }
  if (rt.sqlite->table_exists("ai_cache")) {
    deleted["ai_cache"] = rt.sqlite->execute("DELETE FROM ai_cache WHERE expires_at < ?", {db::Value(iso_utc(now))});
  }
  ctx.check_cancelled();
  const std::string file = backup_sqlite(rt, now);
  if (rt.sync_state) rt.sync_state->mark_success(TASK);
  notify_done(rt, TASK, true, "备份 " + file);
  return Json{{"deleted", deleted}, {"backup", file}};
}

}  // namespace qx::sync::cleanup
