// The shipped user-database schema holds the strategy, version and run
// tables the backtest routes read, with one version number per strategy.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/db/migrations.h"
#include "core/db/sqlite.h"

namespace qx::backtest {
namespace {

TEST(BacktestStoreSchema, ShippedMigrationsCreateTheTables) {
  auto dir = std::filesystem::temp_directory_path() / ("qx-bt-schema-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "user.sqlite3";
  db::migrate_sqlite(path);
  db::SQLite sqlite(path);
  auto conn = sqlite.connect();
  conn.execute("INSERT INTO strategies (name, mode, created_at, updated_at) VALUES ('s', 'blocks', 't', 't')");
  conn.execute(
      "INSERT INTO backtest_runs (id, kind, settings, status, created_at, strategy_snapshot) "
      "VALUES ('0123456789abcdef0123456789abcdef', 'single', '{}', 'queued', 't', '{}')");
  const char* version =
      "INSERT INTO strategy_versions (strategy_id, version, snapshot, backtest_run_id, frozen_at) "
      "VALUES (1, 1, '{}', '0123456789abcdef0123456789abcdef', 't')";
  conn.execute(version);
  EXPECT_THROW(conn.execute(version), db::SQLiteError);
  auto row = conn.one("SELECT paper_enabled, push_enabled FROM strategy_versions");
  ASSERT_TRUE(row);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qx::backtest
