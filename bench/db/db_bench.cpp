// Market database speed: a bulk upsert of 100,000 daily bars (8 columns) and
// the read of one symbol's 5,000 daily bars back into the table type. User
// database: a one-row read by key through db::SQLite (idle connections
// reused) beside the same read on a connection opened for it alone (what
// every call cost before connections were kept), with the median and 99th
// percentile of single reads.
//   taskset -c 0,1 qx_db_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/gbench_main.h"
#include "../common/smoke.h"
#include "core/base/table.h"
#include "core/db/duck.h"
#include "core/db/sqlite.h"

namespace {

using qx::ColType;
using qx::Column;
using qx::Table;

constexpr int kDays = 5000;

std::filesystem::path temp_file(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qx-bench-XXXXXX").string();
  return std::filesystem::path(::mkdtemp(tmpl.data())) / name;
}

const char* kCreate =
    "CREATE OR REPLACE TABLE bars (symbol VARCHAR NOT NULL, date DATE NOT NULL, open DOUBLE, high DOUBLE, "
    "low DOUBLE, close DOUBLE, volume DOUBLE, amount DOUBLE, PRIMARY KEY (symbol, date))";

// `symbols` symbols of kDays consecutive daily bars each.
Table make_bars(int symbols, int first_symbol = 0) {
  Table t;
  Column sym("symbol", ColType::Text), date("date", ColType::Date);
  std::vector<Column> nums;
  for (const char* n : {"open", "high", "low", "close", "volume", "amount"}) nums.emplace_back(n, ColType::F64);
  const std::size_t rows = static_cast<std::size_t>(symbols) * kDays;
  sym.reserve(rows);
  date.reserve(rows);
  for (auto& c : nums) c.reserve(rows);
  for (int s = 0; s < symbols; ++s) {
    const std::string name = "SH:" + std::to_string(600000 + first_symbol + s);
    for (int d = 0; d < kDays; ++d) {
      sym.push_text(name);
      date.push_int(10000 + d);
      const double p = 10 + (s % 50) + d * 0.001;
      nums[0].push(p);
      nums[1].push(p * 1.02);
      nums[2].push(p * 0.98);
      nums[3].push(p * 1.01);
      nums[4].push(1e6 + d);
      nums[5].push(d % 97 == 0 ? qx::nan_value() : p * 1e6);
    }
  }
  t.set(std::move(sym));
  t.set(std::move(date));
  for (auto& c : nums) t.set(std::move(c));
  return t;
}

// 20 symbols x 5,000 days = 100,000 rows into an empty table.
void BM_UpsertDf100k(benchmark::State& state) {
  const auto path = temp_file("bench.duckdb");
  qx::db::DuckDB db(path);
  const Table frame = make_bars(20);
  for (auto _ : state) {
    state.PauseTiming();
    db.execute(kCreate);
    state.ResumeTiming();
    benchmark::DoNotOptimize(db.upsert_df("bars", frame));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frame.rows()));
  db.close();
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_UpsertDf100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 100,000 rows over existing keys (every row a replace).
void BM_UpsertDf100kReplace(benchmark::State& state) {
  const auto path = temp_file("bench.duckdb");
  qx::db::DuckDB db(path);
  const Table frame = make_bars(20);
  db.execute(kCreate);
  db.upsert_df("bars", frame);
  for (auto _ : state) benchmark::DoNotOptimize(db.upsert_df("bars", frame));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frame.rows()));
  db.close();
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_UpsertDf100kReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

// One symbol's 5,000 bars out of 200 symbols (1,000,000 rows); the argument
// 1 orders them by date, 0 leaves the order to the engine (to tell the
// engine's sort from the rest).
void BM_ReadOneSymbol5000(benchmark::State& state) {
  const auto path = temp_file("bench.duckdb");
  qx::db::DuckDB db(path);
  db.execute(kCreate);
  // One batch at the smallest size (bench/common/smoke.h).
  for (int batch = 0; batch < qx::bench::sized(10, 1); ++batch) db.upsert_df("bars", make_bars(20, batch * 20));
  db.execute("CHECKPOINT");
  int i = 0;
  for (auto _ : state) {
    const std::string sym = "SH:" + std::to_string(600000 + (i++ * 37) % 200);
    Table t = db.df(std::string("SELECT date, open, high, low, close, volume, amount FROM bars WHERE symbol = ?") +
                        (state.range(0) ? " ORDER BY date" : ""),
                    {sym});
    if (t.rows() != kDays) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(t);
  }
  db.close();
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_ReadOneSymbol5000)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One ai_cache-like row by key out of 1,000; the argument 1 reads through
// db::SQLite, 0 opens and closes a connection for every read.
void BM_SQLiteOneRowRead(benchmark::State& state) {
  const auto path = temp_file("user.sqlite3");
  {
    qx::db::SQLite db(path);
    auto c = db.connect();
    c.exec_script("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT, expires_at TEXT)");
    qx::db::tx(c, [&] {
      for (int i = 0; i < 1000; ++i) {
        c.execute("INSERT INTO kv VALUES (?, ?, '2999-01-01T00:00:00Z')",
                  {"k" + std::to_string(i), std::string(200, 'v')});
      }
    });
  }
  qx::db::SQLite db(path);
  const bool kept = state.range(0) != 0;
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    const std::string key = "k" + std::to_string(i++ * 37 % 1000);
    const auto t0 = std::chrono::steady_clock::now();
    auto row = kept ? db.one("SELECT value FROM kv WHERE key = ? AND expires_at > ?", {key, "2026-01-01T00:00:00Z"})
                    : qx::db::SQLiteConnection(path).one("SELECT value FROM kv WHERE key = ? AND expires_at > ?",
                                                         {key, "2026-01-01T00:00:00Z"});
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!row) state.SkipWithError("row missing");
    benchmark::DoNotOptimize(row);
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_SQLiteOneRowRead)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

QX_BENCHMARK_MAIN()
