// Market store speed on a real market database file from the shipped
// migrations: one symbol's 5,000 daily bars read into the table type (from a
// 1M-row and a 20M-row bars_daily, rows written per symbol as backfills write
// them), a replace-all of 5,000 bars into the 20M-row table, and closes_asof
// for 5,300 symbols on it. Prints p50/p95 per figure.
//   qx_store_bench [--rows-m N] [--keep DIR]
// The 20M-row file takes minutes to build; with --keep DIR it is built once
// in DIR and reused by later runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../common/smoke.h"
#include "core/base/table.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/store/bars_repo.h"
#include "../common/store_args.h"

namespace {

using qx::ColType;
using qx::Column;
using qx::Table;
using Clock = std::chrono::steady_clock;

constexpr int kBars = 5000;
constexpr std::int32_t kFirstDay = 10000;

std::string symbol_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "SH:%06d", 600000 + i);
  return buf;
}

// Bars of `count` symbols from `first`, symbol by symbol (each symbol's rows
// together, as a per-symbol backfill leaves them).
Table make_bars(int first, int count) {
  Column sym("symbol", ColType::Text), date("date", ColType::Date), src("source", ColType::Text);
  std::vector<Column> nums;
  for (const char* n : {"open", "high", "low", "close", "volume", "amount", "turnover_pct"}) nums.emplace_back(n, ColType::F64);
  const std::size_t rows = static_cast<std::size_t>(count) * kBars;
  sym.reserve(rows);
  date.reserve(rows);
  src.reserve(rows);
  for (auto& c : nums) c.reserve(rows);
  for (int s = first; s < first + count; ++s) {
    const std::string name = symbol_of(s);
    for (int d = 0; d < kBars; ++d) {
      sym.push_text(name);
      date.push_int(kFirstDay + d);
      src.push_text("bench");
      const double p = 10 + (s % 50) + d * 0.001;
      nums[0].push(p);
      nums[1].push(p * 1.02);
      nums[2].push(p * 0.98);
      nums[3].push(p * 1.01);
      nums[4].push(1e6 + d);
      nums[5].push(p * 1e6);
      nums[6].push(0.5);
    }
  }
  Table t;
  t.set(std::move(sym));
  t.set(std::move(date));
  for (auto& c : nums) t.set(std::move(c));
  t.set(std::move(src));
  return t;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void report(const char* name, const std::vector<double>& ms, const char* target) {
  std::printf("%-44s n=%-4zu p50=%8.2f ms  p95=%8.2f ms  max=%8.2f ms   (target: %s)\n", name, ms.size(), pct(ms, 0.5),
              pct(ms, 0.95), *std::max_element(ms.begin(), ms.end()), target);
  std::fflush(stdout);
}

// Opens (and fills when new) a market database with `symbols` x 5,000 bars.
std::shared_ptr<qx::db::DuckDB> open_filled(const std::filesystem::path& file, int symbols) {
  auto duck = std::make_shared<qx::db::DuckDB>(file);
  qx::db::migrate_duck(*duck);
  const std::int64_t have = duck->scalar("SELECT count(*) FROM bars_daily").as_int();
  if (have == static_cast<std::int64_t>(symbols) * kBars) return duck;
  duck->execute("DELETE FROM bars_daily");
  qx::BarsRepo repo(duck);
  const auto t0 = Clock::now();
  constexpr int kChunk = 40;
  for (int s = 0; s < symbols; s += kChunk) repo.upsert_daily_many(make_bars(s, std::min(kChunk, symbols - s)));
  duck->execute("CHECKPOINT");
  std::printf("# filled %d symbols (%d rows) in %.1f s\n", symbols, symbols * kBars, ms_since(t0) / 1000);
  return duck;
}

void bench_daily(qx::BarsRepo& repo, int symbols, const char* name) {
  std::mt19937 rng(42);
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const std::string sym = symbol_of(static_cast<int>(rng() % static_cast<unsigned>(symbols)));
    const auto t0 = Clock::now();
    const Table t = repo.daily(sym);
    ms.push_back(ms_since(t0));
    if (t.rows() != kBars) std::fprintf(stderr, "unexpected row count %zu\n", t.rows());
  }
  report(name, ms, "20M: p50 < 15 ms");
}

}  // namespace

int main(int argc, char** argv) {
  const qx::bench::StoreArgs args = qx::bench::store_args(argc, argv);
  const int rows_m = args.rows_m;
  const std::filesystem::path& keep = args.keep;
  const auto tmp = qx::bench::temp_dir("qx-store-bench");
  {
    // 10 symbols each at the smallest size (bench/common/smoke.h).
    const int small = qx::bench::sized(200, 10);
    auto duck = open_filled(tmp / "small.duckdb", small);
    qx::BarsRepo repo(duck);
    bench_daily(repo, small, "daily 5,000 bars, 1M-row table");
    duck->close();
  }
  const int symbols = qx::bench::sized(rows_m * 1'000'000 / kBars, 10);
  const auto big_dir = keep.empty() ? tmp : keep;
  std::filesystem::create_directories(big_dir);
  auto duck = open_filled(big_dir / "big.duckdb", symbols);
  qx::BarsRepo repo(duck);
  char label[96];
  std::snprintf(label, sizeof label, "daily 5,000 bars, %dM-row table", rows_m);
  bench_daily(repo, symbols, label);

  {
    std::vector<double> ms;
    for (int i = 0; i < 40; ++i) {
      const int s = (i * 97) % symbols;
      Table one = make_bars(s, 1);
      one.drop("symbol");
      one.drop("source");
      const auto t0 = Clock::now();
      repo.upsert_daily(symbol_of(s), one, "bench", true);
      ms.push_back(ms_since(t0));
    }
    std::snprintf(label, sizeof label, "upsert_daily replace-all 5,000, %dM rows", rows_m);
    report(label, ms, "p95 < 30 ms");
  }
  {
    std::vector<std::string> wanted;
    for (int i = 0; i < 5300; ++i) wanted.push_back(symbol_of(i));
    std::vector<double> ms;
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      const Table t = repo.closes_asof(wanted, kFirstDay + kBars - 10 - i);
      ms.push_back(ms_since(t0));
      if (t.rows() != static_cast<std::size_t>(std::min(symbols, 5300))) std::fprintf(stderr, "closes_asof rows %zu\n", t.rows());
    }
    std::snprintf(label, sizeof label, "closes_asof 5,300 symbols, %dM rows", rows_m);
    report(label, ms, "< 150 ms");
  }
  duck->close();
  std::filesystem::remove_all(tmp);
  return 0;
}
