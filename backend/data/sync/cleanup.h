// The nightly cleanup (task `cleanup`): deletes market and user rows past
// their retention, finished job records older than 90 days and expired AI
// answers, then backs the user database up into the data folder's `backups`
// folder as user-YYYYMMDD.sqlite3 (the run's UTC date), keeping the 14 newest.
//
// Time columns: DuckDB rows hold zone-less UTC timestamps; SQLite rows hold
// ISO 8601 text compared as text - news `published_at` against a cut-off in
// China time (+08:00), jobs `created_at` and ai_cache `expires_at` against UTC
// times written with +00:00. A missing table is skipped. Any database or file
// error fails the job; deletions already done stay, no backup file appears.
//
// Callers: the task registry. Thread-safety: run on a job thread.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/time.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::sync::cleanup {

inline constexpr std::string_view TASK = "cleanup";
inline constexpr std::size_t KEEP_BACKUPS = 14;

struct DuckRule {
  std::string_view table;
  std::string_view column;
  int days;
};
inline constexpr std::array<DuckRule, 3> DUCK_RULES = {{
    {"bars_minute", "ts", 30}, {"hot_snapshots", "ts", 180}, {"pm_price_snaps", "ts", 180}}};
inline constexpr int NEWS_DAYS = 365;
inline constexpr int JOBS_DAYS = 90;

// Writes the online backup of the user database for t's UTC date (first into
// a temporary file of the backups folder, then renamed over the dated name),
// prunes to KEEP_BACKUPS files named user-*.sqlite3, and returns the name.
// Throws on any database or file error (no dated file is left half-written).
std::string backup_sqlite(Runtime& rt, SysTime t);

// {deleted: table -> rows, backup: file name}.
Json run(Runtime& rt, jobs::JobContext& ctx);

}  // namespace qx::sync::cleanup
