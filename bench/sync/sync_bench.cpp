// Benchmarks of the A-share history backfill.
//  - BM_Progress: cn_backfill progress over 5,500 stocks with 5,500 success
//    rows (the status route calls it). Target p50 <= 20 ms.
//  - BM_SymbolLoad: one symbol's CPU work with pacing off: parse a K-line
//    answer of 5,000 days, normalise it, replace the symbol's bars in a
//    bars_daily of 10M rows; parse-normalise 5,000 valuation rows and write
//    them as metrics. Target p50 <= 30 ms, p95 <= 80 ms on 2 cores.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "../common/gbench_main.h"
#include "../common/smoke.h"
#include "core/app/runtime.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/providers/em.h"
#include "data/providers/em_site.h"
#include "data/store/bars_repo.h"
#include "data/store/runtime_store.h"
#include "data/sync/cn_backfill.h"

namespace {

// A throwaway DuckDB file in a folder of its own. The folder must exist before the file is opened,
// and the tables must be migrated before the repositories are built on them.
struct Db {
  std::filesystem::path dir;
  std::shared_ptr<qx::Runtime> rt = std::make_shared<qx::Runtime>();
  Db() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-sync-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so the template has to be a writable
    // string.
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<qx::db::DuckDB>(dir / "market.duckdb");
    qx::db::migrate_duck(*rt->duck);
    qx::build_repositories(*rt);
  }
  ~Db() {
    // The runtime, and the database it holds, is released before the folder with its file is
    // deleted.
    rt.reset();
    std::filesystem::remove_all(dir);
  }
};

// Sorts a copy and takes the element at q x (n - 1), rounded down, with no interpolation; an empty
// input gives 0. With 40 values, q = 0.95 gives 37.05, so element 37, the third largest.
double quantile(const std::vector<double>& v, double q) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[static_cast<std::size_t>(q * (s.size() - 1))];
}

void BM_Progress(benchmark::State& state) {
  Db db;
  db.rt->duck->write([](qx::db::DuckCursor& c) {
    c.execute(
        "INSERT INTO securities (symbol, market, code, exchange, type, name, delisted) "
        "SELECT 'SH:' || (600000 + i)::VARCHAR, 'cn', (600000 + i)::VARCHAR, 'SH', 'stock', 'x', false "
        "FROM range(5500) t(i)");
    // The same range as the stocks above, so each stock SH:600000 to SH:605499 has exactly one
    // success row.
    c.execute(
        "INSERT INTO sync_state (task, scope, last_success_at) "
        "SELECT 'cn_backfill', 'SH:' || (600000 + i)::VARCHAR, now() FROM range(5500) t(i)");
  });
  for (auto _ : state) benchmark::DoNotOptimize(qx::sync::cn_backfill::progress(*db.rt));
}
// The statistic sees one averaged time per repetition, so p50 here is the third of five averages,
// not the median of single calls.
BENCHMARK(BM_Progress)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return quantile(v, 0.5); })
    ->ReportAggregatesOnly(true);

std::string kline_body(int days) {
  nlohmann::json lines = nlohmann::json::array();
  for (int i = 0; i < days; ++i) {
    double p = 10 + (i % 97) * 0.1;
    lines.push_back(qx::iso_date(10000 + i) + "," + std::to_string(p) + "," + std::to_string(p + 0.05) + "," +
                    std::to_string(p + 0.2) + "," + std::to_string(p - 0.2) + ",12345,12345678.00,1.5,0.5,0.05,0.8");
  }
  return nlohmann::json{{"rc", 0}, {"data", {{"code", "600000"}, {"klines", lines}}}}.dump();
}

qx::Table value_rows(int days) {
  std::vector<nlohmann::json> rows;
  for (int i = 0; i < days; ++i)
    rows.push_back({{"TRADE_DATE", qx::iso_date(10000 + i) + " 00:00:00"}, {"CLOSE_PRICE", 10.0}, {"CHANGE_RATE", 0.5},
                    {"TOTAL_MARKET_CAP", 1e10},  {"NOTLIMITED_MARKETCAP_A", 8e9}, {"TOTAL_SHARES", 1e9},
                    {"FREE_SHARES_A", 8e8},      {"PE_TTM", 12.0}, {"PE_LAR", 13.0}, {"PB_MRQ", 1.2},
                    {"PEG_CAR", 1.0},            {"PCF_OCF_TTM", 8.0}, {"PS_TTM", 2.0}});
  // The rows are turned into ordered_json by way of text because rows_to_table takes pointers to
  // that type.
  std::vector<const nlohmann::ordered_json*> ptrs;
  std::vector<nlohmann::ordered_json> ordered;
  for (auto& r : rows) ordered.push_back(nlohmann::ordered_json::parse(r.dump()));
  // Pointers are taken only once the vector is full; taking them while it grows would leave them
  // dangling after a reallocation.
  for (auto& r : ordered) ptrs.push_back(&r);
  static const std::vector<qx::em::SiteColumn> fields = {
      {"TRADE_DATE", "数据日期", true}, {"CLOSE_PRICE", "当日收盘价"}, {"CHANGE_RATE", "当日涨跌幅"},
      {"TOTAL_MARKET_CAP", "总市值"},   {"NOTLIMITED_MARKETCAP_A", "流通市值"}, {"TOTAL_SHARES", "总股本"},
      {"FREE_SHARES_A", "流通股本"},    {"PE_TTM", "PE(TTM)"}, {"PE_LAR", "PE(静)"}, {"PB_MRQ", "市净率"},
      {"PEG_CAR", "PEG值"},             {"PCF_OCF_TTM", "市现率"}, {"PS_TTM", "市销率"}};
  return qx::em::rows_to_table(ptrs, fields);
}

// Built on the first call and shared by all repetitions, so the costly fill happens once, and what
// one repetition writes is still there for the next.
Db& big_db() {
  static Db db;
  static bool filled = false;
  if (filled) return db;
  filled = true;
  // 10M stored bars of 2,000 other symbols (20 at the smallest size, bench/common/smoke.h).
  db.rt->duck->write([](qx::db::DuckCursor& c) {
    // Integer division picks the symbol and the remainder picks the day: row 12,345 is SZ:1002 on
    // 1990-01-01 plus 2,345 days. The SZ prefix keeps these rows apart from the symbol being
    // loaded.
    c.execute(
        "INSERT INTO bars_daily SELECT 'SZ:' || (1000 + i // 5000)::VARCHAR, DATE '1990-01-01' + (i % 5000)::INTEGER, "
        "10, 11, 9, 10, 1000, 10000, 1, 'bench' FROM range(?) t(i)",
        {std::int64_t{qx::bench::sized(10'000'000, 100'000)}});
  });
  return db;
}

void BM_SymbolLoad(benchmark::State& state) {
  // The fill and both inputs are prepared before the loop, so they stay out of the measured time.
  Db& db = big_db();
  const std::string body = kline_body(5000);
  const qx::Table raw_value = value_rows(5000);
  for (auto _ : state) {
    qx::Table raw = qx::em::parse_kline("bench", body, "日期");
    qx::Table bars = qx::em::norm_daily(raw, true);
    db.rt->bars_repo->upsert_daily("SH:600000", bars, "em.stock_zh_a_hist", true);
    qx::Table value = qx::em::norm_value(raw_value);
    // The symbol column is added here, one entry per row, because the select below names it.
    value.set(qx::Column::of_text("symbol", std::vector<std::string>(value.rows(), "SH:600000")));
    db.rt->bars_repo->upsert_metrics(value.select({"symbol", "date", "total_mv", "float_mv", "pe_ttm", "pe_static",
                                                   "pb", "ps_ttm", "pcf", "peg"}));
  }
}
// One iteration per repetition makes each of the 40 samples a single load, so p95 shows a slow
// load instead of hiding it in an average.
BENCHMARK(BM_SymbolLoad)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(40)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return quantile(v, 0.5); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return quantile(v, 0.95); })
    ->ReportAggregatesOnly(true);

// The CPU part without the database: parse and normalise both answers.
void BM_SymbolParse(benchmark::State& state) {
  const std::string body = kline_body(5000);
  const qx::Table raw_value = value_rows(5000);
  for (auto _ : state) {
    qx::Table bars = qx::em::norm_daily(qx::em::parse_kline("bench", body, "日期"), true);
    qx::Table value = qx::em::norm_value(raw_value);
    // Using both row counts keeps the compiler from dropping the work as unused.
    benchmark::DoNotOptimize(bars.rows() + value.rows());
  }
}
BENCHMARK(BM_SymbolParse)->Unit(benchmark::kMillisecond);

}  // namespace

QX_BENCHMARK_MAIN()
