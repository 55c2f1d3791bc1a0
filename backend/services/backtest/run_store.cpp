/*
 * Keeps a run in two places, a database row and a folder named by the run's id, and holds the two
 * in step. A row is created first, its status and job are updated as the run proceeds, and the
 * result files are written only while the row exists. Deletion goes the other way round, row first
 * and files afterwards, so a write that overlaps it can notice the missing row and clean up. Paths
 * are built from an id only after its form has been checked.
 */
#include "services/backtest/run_store.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <fstream>
#include <random>

#include "core/base/errors.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"
#include "core/db/stored_rows.h"

namespace qx::backtest {

namespace {

// These names serve as the Parquet file names and as the list of tables that read accepts.
constexpr std::array<std::string_view, 4> kFiles = {"series", "trades", "holdings", "rejected"};

// Any name not listed above falls through to rejected, so callers must pass an entry of kFiles.
const Table& table_of(const Frames& f, std::string_view name) {
  if (name == "series") return f.series;
  if (name == "trades") return f.trades;
  if (name == "holdings") return f.holdings;
  return f.rejected;
}

Json parse_stored(const db::Value& v) {
  if (v.is_null()) return Json();
  return parse_json_or_throw(v.as_text(), "backtest_runs");
}

// Columns are looked up by name, so each one read here must also appear in kColumns.
RunRecord record_of(const db::SqlRow& row) {
  RunRecord r;
  r.id = row["id"].as_text();
  r.strategy_id = row["strategy_id"].opt_int();
  r.version_id = row["version_id"].opt_int();
  r.kind = row["kind"].as_text();
  r.status = row["status"].as_text();
  r.settings = parse_stored(row["settings"]);
  r.metrics = parse_stored(row["metrics"]);
  Json warnings = parse_stored(row["warnings"]);
  if (warnings.is_array()) {
    // An entry that is not a string is kept as its JSON text; a null or non-array column leaves
    // the list empty.
    for (const auto& w : warnings) r.warnings.push_back(w.is_string() ? w.get<std::string>() : w.dump());
  }
  r.job_id = row["job_id"].opt_text();
  r.created_at = row["created_at"].as_text();
  r.finished_at = row["finished_at"].opt_text();
  return r;
}

constexpr const char* kColumns =
    "id, strategy_id, version_id, kind, status, settings, metrics, warnings, job_id, created_at, finished_at";

}  // namespace

RunStore::RunStore(std::shared_ptr<db::SQLite> sqlite, std::shared_ptr<db::DuckDB> duck,
                   std::filesystem::path backtests_dir, std::function<SysTime()> now)
    : sqlite_(std::move(sqlite)), duck_(std::move(duck)), dir_(std::move(backtests_dir)), now_(std::move(now)) {}

std::string RunStore::new_run_id() {
  // One generator per thread needs no lock. random_device yields 32 bits a call, so two draws are
  // joined to fill the 64-bit seed.
  static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                          (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
  std::uint64_t hi = rng(), lo = rng();
  // Replaces bits 12 to 15, the thirteenth hex digit of the id: a half ending in abcd becomes
  // 4bcd.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                     // version 4
  // Sets the top two bits to binary 10, so the seventeenth digit is 8, 9, a or b; a top byte of ff
  // becomes bf.
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);          // RFC 4122 variant
  char buf[33];
  // Zero padding keeps each half at 16 digits even when it starts with zeros, so the id passes
  // valid_id. The buffer's 33rd byte holds the terminator.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return buf;
}

bool RunStore::valid_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::filesystem::path RunStore::dir_of(std::string_view id) const {
  if (!valid_id(id)) throw not_found("backtest", Json(std::string(id)));
  return dir_ / std::string(id);
}

void RunStore::create(const std::string& id, std::optional<std::int64_t> strategy_id,
                      std::optional<std::int64_t> version_id, const std::string& kind, const Json& settings,
                      std::optional<std::string> job_id, const std::string& status, const Json* snapshot) {
  // Called only for its check of the id; the folder itself is not made until write.
  dir_of(id);
  sqlite_->execute(
      "INSERT INTO backtest_runs (id, strategy_id, version_id, kind, settings, status, job_id, created_at, "
      "strategy_snapshot) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, strategy_id, version_id, kind, dump_json(settings), status, job_id, iso_utc(now_()),
       snapshot ? db::Value(dump_json(*snapshot)) : db::Value()});
}

void RunStore::set_job(std::string_view id, std::string_view job_id) {
  sqlite_->execute("UPDATE backtest_runs SET job_id = ? WHERE id = ?", {job_id, id});
}

// An id without a row changes nothing and raises no error.
void RunStore::set_status(std::string_view id, std::string_view status) {
  sqlite_->execute("UPDATE backtest_runs SET status = ? WHERE id = ?", {status, id});
}

// Overwrites earlier results as well: without metrics the column becomes NULL, and without
// warnings it becomes an empty array.
void RunStore::finish(std::string_view id, std::string_view status, const Json* metrics,
                      const std::vector<std::string>& warnings) {
  Json list = Json::array();
  for (const auto& w : warnings) list.push_back(w);
  sqlite_->execute("UPDATE backtest_runs SET status = ?, metrics = ?, warnings = ?, finished_at = ? WHERE id = ?",
                   {status, metrics ? db::Value(dump_json(*metrics)) : db::Value(), dump_json(list),
                    iso_utc(now_()), id});
}

RunRecord RunStore::get(std::string_view id) const {
  dir_of(id);
  auto row = sqlite_->one(std::string("SELECT ") + kColumns + " FROM backtest_runs WHERE id = ?", {id});
  if (!row) throw not_found("backtest", Json(std::string(id)));
  return record_of(*row);
}

std::vector<RunRecord> RunStore::list(std::optional<std::int64_t> strategy_id, std::optional<std::string> kind,
                                      std::int64_t limit) const {
  // An unset filter binds NULL, which makes its IS NULL test true and lets every row through. Each
  // value is bound twice because the placeholders are positional. rowid orders runs created at the
  // same instant.
  return db::read_each(sqlite_->query(std::string("SELECT ") + kColumns +
                                          " FROM backtest_runs WHERE (? IS NULL OR strategy_id = ?) "
                                          "AND (? IS NULL OR kind = ?) ORDER BY created_at DESC, rowid DESC LIMIT ?",
                                      {strategy_id, strategy_id, kind, kind, limit}),
                       "backtest_runs", record_of);
}

// An unknown run and a run stored without a snapshot both give none; only a malformed id fails
// with 404.
std::optional<Json> RunStore::strategy_snapshot(std::string_view id) const {
  dir_of(id);
  auto row = sqlite_->one("SELECT strategy_snapshot FROM backtest_runs WHERE id = ?", {id});
  if (!row || (*row)[0].is_null()) return std::nullopt;
  return parse_stored((*row)[0]);
}

void RunStore::remove(std::string_view id) {
  auto dir = dir_of(id);
  get(id);
  // Checked in the transaction that deletes, so that no version freezes the
  // run in between; its files go only after the commit.
  auto conn = sqlite_->connect();
  db::tx(conn, [&] {
    // The exception leaves before the DELETE is reached, so a frozen run keeps both its row and
    // its files.
    if (conn.one("SELECT 1 FROM strategy_versions WHERE backtest_run_id = ?", {id}))
      throw conflict("run_frozen", "这次回测已被定版引用，不能删除");
    conn.execute("DELETE FROM backtest_runs WHERE id = ?", {id});
  });
  // The row is already gone here, so a folder that can't be removed does not turn the deletion
  // into a failure.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool RunStore::write(std::string_view id, const Frames& frames, const std::vector<std::string>& log_lines) {
  const auto dir = dir_of(id);
  auto gone = [&] { return !sqlite_->one("SELECT 1 FROM backtest_runs WHERE id = ?", {id}); };
  if (gone()) return false;
  try {
    write_files(dir, frames, log_lines);
  } catch (...) {
    // A run whose files could not all be written keeps none of them.
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing and hiding the original error,
    // which is passed on below.
    std::filesystem::remove_all(dir, ec);
    throw;
  }
  // Deleted while the files were written: leave nothing behind.
  if (gone()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return false;
  }
  // A deletion from here on removes the finished folder itself, since remove clears the files
  // after its commit.
  return true;
}

void RunStore::write_files(const std::filesystem::path& dir, const Frames& frames,
                           const std::vector<std::string>& log_lines) {
  std::filesystem::create_directories(dir);
  duck_->write([&](db::DuckCursor& cur) {
    for (auto name : kFiles) {
      const std::string temp = "bt_out_" + std::string(name);
      cur.register_table(temp, table_of(frames, name));
      try {
        const auto file = dir / (std::string(name) + ".parquet");
        cur.execute("COPY " + temp + " TO " + db::quote_path(file) + " (FORMAT parquet)");
      } catch (...) {
        // The table is unregistered on both paths, so a failed COPY does not leave the cursor
        // referring to the caller's frames.
        cur.unregister_table(temp);
        throw;
      }
      cur.unregister_table(temp);
    }
    return 0;
  });
  std::ofstream log(dir / "log.txt", std::ios::binary | std::ios::trunc);
  // The line feed goes before every line but the first, which is why the file ends without one.
  for (std::size_t i = 0; i < log_lines.size() && i < LOG_LINES; ++i) log << (i ? "\n" : "") << log_lines[i];
  // Closed before the test, because buffered text may fail to reach the disk only at this point,
  // for instance when it is full.
  log.close();
  if (!log) {
    throw std::filesystem::filesystem_error("cannot write the run's log", dir / "log.txt",
                                            std::error_code(errno, std::generic_category()));
  }
}

Table RunStore::read(std::string_view id, std::string_view table, std::string_view clause,
                     const db::Params& params) const {
  const auto dir = dir_of(id);
  // The name becomes part of a path, so only the known tables pass. A wrong one is an error of the
  // calling code, hence not a 404.
  if (std::find(kFiles.begin(), kFiles.end(), table) == kFiles.end())
    throw std::invalid_argument("unknown backtest table " + std::string(table));
  const auto file = dir / (std::string(table) + ".parquet");
  // A run that has not written its results yet reads as empty instead of failing inside the query.
  if (!std::filesystem::exists(file)) return Table();
  std::string sql = "SELECT * FROM read_parquet(" + db::quote_path(file) + ")";
  if (!clause.empty()) sql += " " + std::string(clause);
  return duck_->df(sql, params);
}

}  // namespace qx::backtest
