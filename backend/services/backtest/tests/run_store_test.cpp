// The run store over a real user database and market database: run rows,
// the result files and their reads, and deletion with its refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/errors.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/db/tests/temp_dir.h"
#include "services/backtest/run_store.h"

namespace qx::backtest {
namespace {

// Each test gets its own temporary folder with a freshly migrated user database and an empty
// market database. The clock lambda holds `this`, so the fixture has to stay where it was built;
// the unique_ptr member and the declared destructor already rule out copying and moving it.
struct StoreFixture {
  std::filesystem::path dir;
  std::shared_ptr<db::SQLite> sqlite;
  std::shared_ptr<db::DuckDB> duck;
  SysTime clock = from_micros(1'700'000'000'000'000);
  std::unique_ptr<RunStore> store;
  StoreFixture() {
    dir = std::filesystem::temp_directory_path() / ("qx-bt-store-" + RunStore::new_run_id());
    std::filesystem::create_directories(dir);
    // The migration runs before the shared handle opens the file, so the store finds its tables in
    // place.
    db::migrate_sqlite(dir / "user.sqlite3");
    sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    // Each reading moves the clock on by one second, so runs created back to back get different
    // times. The newest-first check on list() relies on that.
    store = std::make_unique<RunStore>(sqlite, duck, dir / "backtests", [this] {
      clock += std::chrono::seconds(1);
      return clock;
    });
  }
  // The store goes before duck because it was handed the same shared handle; the reset after it
  // can then drop the last reference before the folder is deleted.
  ~StoreFixture() {
    store.reset();
    duck.reset();
    std::filesystem::remove_all(dir);
  }
};

// Turns a refusal into its HTTP status, with 200 for a call that simply returns. Only QxError is
// caught, so any other exception escapes and fails the test.
int status_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const QxError& e) {
    return e.http_status();
  }
  return 200;
}

// A small result for the file tests: two days, three trades, and no holdings or rejected orders,
// so two of the four tables come out empty.
Frames sample_frames() {
  Output out;
  out.dates = {19723, 19724};
  out.equity = {100, 110};
  out.cash = {100, 50};
  // The second benchmark value is NaN to check that the stored series gives it back as null.
  out.benchmark = {100, std::numeric_limits<double>::quiet_NaN()};
  out.exposure_pct = {0, 50};
  out.positions = {0, 1};
  for (int i = 0; i < 3; ++i) {
    Trade t;
    t.symbol = "SZ:00000" + std::to_string(i);
    t.entry_date = 19723;
    t.entry_price = 10;
    t.qty = 100;
    t.fees = 5;
    t.entry_reason = "入场";
    out.trades.push_back(t);
  }
  return frames_of(out, {});
}

TEST(BacktestRunStore, RowsAndIds) {
  StoreFixture f;
  std::string id = RunStore::new_run_id();
  EXPECT_TRUE(RunStore::valid_id(id));
  // The thirteenth digit is where a version 4 UUID written without hyphens has its version.
  EXPECT_EQ(id[12], '4');
  // The id names the run's folder, so its shape is strict: the empty string, upper-case letters, a
  // short id and a path are all refused.
  for (const char* bad : {"", "ABCDEF0123456789abcdef0123456789", "0123", "../../../../etc/passwd00000000000"})
    EXPECT_FALSE(RunStore::valid_id(bad)) << bad;
  // A malformed id and a well-formed id with no row get the same 404.
  EXPECT_EQ(status_of([&] { f.store->get("nothing"); }), 404);
  EXPECT_EQ(status_of([&] { f.store->get(id); }), 404);

  Json settings = {{"market", "cn"}, {"universe", {{"kind", "index"}}}};
  Json snapshot = {{"mode", "blocks"}, {"definition", nullptr}, {"code", nullptr}};
  f.store->create(id, 7, std::nullopt, "single", settings, std::nullopt, "queued", &snapshot);
  std::string other = RunStore::new_run_id();
  // Created second and without a snapshot, this run is both the newest in the list and the one
  // whose snapshot reads back as empty.
  f.store->create(other, std::nullopt, std::nullopt, "walk_forward", settings);
  RunRecord r = f.store->get(id);
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.strategy_id, 7);
  EXPECT_EQ(r.settings, settings);
  EXPECT_TRUE(r.metrics.is_null());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_FALSE(r.finished_at);
  EXPECT_EQ(f.store->strategy_snapshot(id), snapshot);
  EXPECT_FALSE(f.store->strategy_snapshot(other));

  // The run goes from queued through running to succeeded. finished_at was empty after creation
  // and is set once finish() has run.
  f.store->set_job(id, "job-1");
  f.store->set_status(id, "running");
  Json metrics = {{"days", 2}};
  f.store->finish(id, "succeeded", &metrics, {"交易次数只有 0 次，统计意义有限"});
  r = f.store->get(id);
  EXPECT_EQ(r.status, "succeeded");
  EXPECT_EQ(r.job_id, "job-1");
  EXPECT_EQ(r.metrics, metrics);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"交易次数只有 0 次，统计意义有限"}));
  EXPECT_TRUE(r.finished_at);

  auto all = f.store->list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, other);  // newest first
  // The arguments of list() are strategy id, kind and limit. Each call here leaves one of the two
  // runs.
  EXPECT_EQ(f.store->list(7).size(), 1u);
  EXPECT_EQ(f.store->list(std::nullopt, "walk_forward").size(), 1u);
  EXPECT_EQ(f.store->list(std::nullopt, std::nullopt, 1).size(), 1u);
}

TEST(BacktestRunStore, FilesReadsAndDeletion) {
  StoreFixture f;
  std::string id = RunStore::new_run_id();
  f.store->create(id, std::nullopt, std::nullopt, "single", Json::object());
  std::vector<std::string> log;
  for (int i = 0; i < 450; ++i) log.push_back("line " + std::to_string(i));
  ASSERT_TRUE(f.store->write(id, sample_frames(), log));
  // Empty tables get a file as well, so holdings and rejected exist next to series and trades.
  for (const char* name : {"series", "trades", "holdings", "rejected"})
    EXPECT_TRUE(std::filesystem::exists(f.store->dir_of(id) / (std::string(name) + ".parquet"))) << name;
  // Binary mode keeps the newline count equal to the bytes in the file on every platform.
  std::ifstream in(f.store->dir_of(id) / "log.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 399);
  EXPECT_TRUE(body.ends_with("line 399"));

  Table series = f.store->read(id, "series");
  ASSERT_EQ(series.rows(), 2u);
  EXPECT_EQ(series.col("equity").number(1), 110);
  EXPECT_TRUE(series.col("benchmark").is_null(1));
  EXPECT_EQ(series.col("date").type, ColType::Instant);
  // The third argument is SQL put after the table read, with its own bound values. The trade ids
  // are 1 to 3, so descending with a limit of two gives 3 and then 2.
  Table page = f.store->read(id, "trades", "ORDER BY id DESC LIMIT ?", {2});
  ASSERT_EQ(page.rows(), 2u);
  EXPECT_EQ(*page.col("id").integer(0), 3);
  // A file without rows and a run without files both read as an empty table, not as an error.
  EXPECT_EQ(f.store->read(id, "holdings").rows(), 0u);
  EXPECT_EQ(f.store->read(RunStore::new_run_id(), "series").rows(), 0u);  // no file

  // A frozen version keeps the run; otherwise the row and folder go.
  f.sqlite->execute(
      "INSERT INTO strategy_versions (strategy_id, version, snapshot, backtest_run_id, frozen_at) "
      "VALUES (1, 1, '{}', ?, 't')",
      {id});
  // The refusal comes before anything is deleted, so the folder is still there after the 409.
  EXPECT_EQ(status_of([&] { f.store->remove(id); }), 409);
  EXPECT_TRUE(std::filesystem::exists(f.store->dir_of(id)));
  // With the referring version gone, the same remove() call goes through.
  f.sqlite->execute("DELETE FROM strategy_versions");
  f.store->remove(id);
  EXPECT_FALSE(std::filesystem::exists(f.store->dir_of(id)));
  EXPECT_EQ(status_of([&] { f.store->get(id); }), 404);
  // A run deleted before its job writes gets no folder.
  EXPECT_FALSE(f.store->write(id, sample_frames(), {}));
  EXPECT_FALSE(std::filesystem::exists(f.store->dir_of(id)));
}

TEST(BacktestRunStore, ARunWhoseFilesDoNotFitLeavesNoFolderAndSaysWhy) {
  // Needs a real mount of limited size, so the test is skipped where mounting is not permitted.
  testing_db::SmallDisk disk(1);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  StoreFixture f;
  // This second store shares the fixture's databases and puts only the run folders on the small
  // disk, so creating the row does not depend on the space left there.
  RunStore store(f.sqlite, f.duck, disk / "backtests", [] { return SysTime{}; });
  const std::string id = RunStore::new_run_id();
  store.create(id, std::nullopt, std::nullopt, "single", Json::object());
  disk.fill();
  try {
    store.write(id, sample_frames(), {"line"});
    ADD_FAILURE() << "the files fitted on a full disk";
  } catch (const std::exception& e) {
    // user_error() turns whatever the failed write threw into the message a user sees, which has
    // to name the full disk.
    EXPECT_EQ(user_error(e).message(), "磁盘空间不足") << e.what();
  }
  // A failed write removes its partial folder but leaves the row. That is why the same id can be
  // written again below, since write() returns false for a run without a row.
  EXPECT_FALSE(std::filesystem::exists(store.dir_of(id)));
  disk.free();
  EXPECT_TRUE(store.write(id, sample_frames(), {"line"}));
  EXPECT_EQ(store.read(id, "series").rows(), 2u);
}

}  // namespace
}  // namespace qx::backtest
