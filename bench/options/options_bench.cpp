// The option services' hot paths: building a whole chain's rows with model
// greeks, its 30-day IV and term structure; and the sell-put screen over a
// market database holding 500 underlyings' snapshots, IV history and bars,
// repeated over unchanged data and as the first screen after a bars write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "../common/gbench_main.h"
#include "../common/smoke.h"
#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "services/derivatives/options_chain.h"
#include "services/derivatives/sell_put.h"

using namespace qx;
using namespace qx::options;

namespace {

const std::int32_t kToday = *parse_iso_date("2026-10-19");

std::vector<RawOption> chain(std::size_t n) {
  std::vector<RawOption> out;
  for (std::size_t i = 0; i < n; ++i) {
    RawOption o;
    o.contract = "C" + std::to_string(i);
    o.cp = i % 2 ? "P" : "C";
    o.strike = 50 + double(i / 2 % 100);
    o.expiry = kToday + 7 + std::int32_t(i / 200) * 14;
    o.bid = 1.0 + double(i % 7) * 0.1;
    o.ask = *o.bid + 0.05;
    o.iv = 0.2 + double(i % 11) * 0.01;
    o.oi = 100;
    o.volume = 10;
    out.push_back(std::move(o));
  }
  return out;
}

void BM_ChainRowsIv30Term(benchmark::State& state) {
  const auto raw = chain(2000);
  for (auto _ : state) {
    ChainRows c;
    c.rows = build_rows(raw, "us", 100.0, kToday, 0.04);
    c.underlying_price = 100.0;
    c.iv30 = iv30(c.rows, 100.0);
    auto term = term_of("US:X", c);
    benchmark::DoNotOptimize(term);
  }
}
BENCHMARK(BM_ChainRowsIv30Term)->Unit(benchmark::kMillisecond);

// Underlyings of the screen's store: 20 at the smallest size (bench/common/smoke.h).
const int kUnderlyings = qx::bench::sized(500, 20);

struct ScreenDb {
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();

  ScreenDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-options-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->clock = std::make_shared<ManualClock>(*parse_iso_time("2026-10-19T14:00:00Z"));
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.sqlite3");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.sqlite3");
    build_repositories(*rt);
    std::vector<std::string> syms;
    for (int u = 0; u < kUnderlyings; ++u) syms.push_back("US:S" + std::to_string(u));
    for (std::size_t u = 0; u < syms.size(); ++u) {
      rt->sqlite->execute("INSERT INTO sellput_pool (symbol, added_at) VALUES (?, ?)",
                          {syms[u], iso_utc(rt->now() + std::chrono::seconds(u))});
    }
    // Everything generated inside DuckDB: 500 x 10 dates x 800 contracts.
    const std::string under = "range(" + std::to_string(kUnderlyings) + ") t1(u)";
    rt->duck->execute(
        "INSERT INTO options_chain_snap SELECT 'US:S' || u, DATE '2026-10-16' - CAST(d * 7 AS INTEGER), 'K' || u || '-' || c, "
        "DATE '2026-10-19' + CAST(7 + (c // 100) * 10 AS INTEGER), 50 + (c % 100), CASE WHEN c % 2 = 0 THEN 'P' ELSE 'C' END, "
        "1.0 + (c % 7) * 0.1, 1.08 + (c % 7) * 0.1, NULL, 0.2 + (c % 11) * 0.01, "
        "CASE WHEN c % 2 = 0 THEN -0.05 - (c % 30) * 0.01 ELSE 0.5 END, 0.02, -0.05, 0.2, 100 + c % 500, c % 50, 100, "
        "'cboe', 'source', 100, TIMESTAMP '2026-10-16 20:00:00' FROM " + under + ", range(10) t2(d), range(800) t3(c)");
    rt->duck->execute(
        "INSERT INTO iv_daily SELECT 'US:S' || u, DATE '2026-10-16' - CAST(d AS INTEGER), 0.2 + (d % 30) * 0.005, NULL, NULL, 'x' "
        "FROM " + under + ", range(300) t2(d)");
    rt->duck->execute(
        "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume) SELECT 'US:S' || u, "
        "DATE '2026-10-16' - CAST(d AS INTEGER), 100 + 5 * sin(d / 7.0), 102 + 5 * sin(d / 7.0), 98 + 5 * sin(d / 7.0), "
        "100 + 5 * sin(d / 7.0), 1e6 FROM " + under + ", range(300) t2(d)");
  }
  ~ScreenDb() {
    rt->duck->close();
    std::filesystem::remove_all(dir);
  }
};

void BM_ScreenDefaults500(benchmark::State& state) {
  static ScreenDb db;
  schemas::SellPutParams p;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = screen(*db.rt, p);
    rows = r.first.rows.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_ScreenDefaults500)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first screen after a sync: every underlying's latest bar is written
// again (the same values, through the bars repository, as a sync does), so
// nothing derived from the bars may be served from an earlier screen.
void BM_ScreenDefaults500AfterBarsWrite(benchmark::State& state) {
  static ScreenDb db;
  Table latest = db.rt->duck->df(
      "SELECT symbol, date, open, high, low, close, volume, amount, turnover_pct, 'bench' AS source "
      "FROM bars_daily WHERE date = DATE '2026-10-16'");
  schemas::SellPutParams p;
  std::size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    db.rt->bars_repo->upsert_daily_many(latest);
    state.ResumeTiming();
    auto r = screen(*db.rt, p);
    rows = r.first.rows.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_ScreenDefaults500AfterBarsWrite)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

QX_BENCHMARK_MAIN()
