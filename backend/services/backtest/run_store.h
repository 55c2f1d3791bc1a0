// The store of backtest runs: one row per run in the user database
// (settings, status, metrics, warnings, the strategy as run) and, once a run
// has succeeded, its folder of four Parquet result tables and a log file in
// the data folder's backtests folder.
//
// Run ids are 32 lowercase hexadecimal characters; any other text is an
// unknown run (404 NOT_FOUND, resource "backtest"), so folder paths are only
// ever built from validated ids. Safe from any thread (each call uses its
// own connection; Parquet files go through the market database's write lock).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/db/value.h"
#include "services/backtest/frames.h"

namespace qx::db {
class DuckDB;
class SQLite;
}  // namespace qx::db

namespace qx::backtest {

struct RunRecord {
  std::string id;
  std::optional<std::int64_t> strategy_id, version_id;
  std::string kind;  // single, walk_forward, sensitivity
  std::string status;
  Json settings;
  Json metrics;  // null unless succeeded
  std::vector<std::string> warnings;
  std::optional<std::string> job_id;
  std::string created_at;
  std::optional<std::string> finished_at;
};

inline constexpr std::size_t LOG_LINES = 400;

class RunStore {
 public:
  RunStore(std::shared_ptr<db::SQLite> sqlite, std::shared_ptr<db::DuckDB> duck, std::filesystem::path backtests_dir,
           std::function<SysTime()> now);

  static std::string new_run_id();
  static bool valid_id(std::string_view id);
  // Fails 404 for an invalid id.
  std::filesystem::path dir_of(std::string_view id) const;

  void create(const std::string& id, std::optional<std::int64_t> strategy_id, std::optional<std::int64_t> version_id,
              const std::string& kind, const Json& settings, std::optional<std::string> job_id = std::nullopt,
              const std::string& status = "queued", const Json* snapshot = nullptr);
  void set_job(std::string_view id, std::string_view job_id);
  void set_status(std::string_view id, std::string_view status);
  void finish(std::string_view id, std::string_view status, const Json* metrics = nullptr,
              const std::vector<std::string>& warnings = {});
  // Fails 404 for an invalid or unknown id.
  RunRecord get(std::string_view id) const;
  std::vector<RunRecord> list(std::optional<std::int64_t> strategy_id = std::nullopt,
                              std::optional<std::string> kind = std::nullopt, std::int64_t limit = 50) const;
  std::optional<Json> strategy_snapshot(std::string_view id) const;
  // Deletes the row and its folder; 409 CONFLICT "这次回测已被定版引用，不能删除"
  // while a frozen version names the run (the run is kept).
  void remove(std::string_view id);
  // Writes the four tables and log.txt (the first 400 lines, no final line
  // feed). A run whose row is gone (deleted while its job ran) gets no
  // folder: what was written is removed and false is returned. A write that
  // fails (a full disk) removes the run's folder before the failure passes on.
  bool write(std::string_view id, const Frames& frames, const std::vector<std::string>& log_lines);
  // A stored table (series, trades, holdings, rejected) with a fixed clause
  // of the calling code ("ORDER BY id DESC LIMIT ?") and its bound values;
  // an empty table when the file is missing.
  Table read(std::string_view id, std::string_view table, std::string_view clause = {},
             const db::Params& params = {}) const;

 private:
  void write_files(const std::filesystem::path& dir, const Frames& frames, const std::vector<std::string>& log_lines);

  std::shared_ptr<db::SQLite> sqlite_;
  std::shared_ptr<db::DuckDB> duck_;
  std::filesystem::path dir_;
  std::function<SysTime()> now_;
};

}  // namespace qx::backtest
