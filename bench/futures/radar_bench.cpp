// The opportunity radar over a full store: 350 pool symbols (watchlist and
// CSI 300 members) with 400 days of bars and three factor rows each, one
// year of futures snapshots (67 varieties, 15 contracts a day) and 400
// current prediction markets. Times the stock statement alone and the whole
// radar.
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"

#include <filesystem>
#include <memory>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/store/runtime_store.h"
#include "services/derivatives/pm_data.h"
#include "services/derivatives/radar.h"
#include "services/derivatives/varieties.h"

namespace qx::derivatives {
namespace {

const std::int32_t TODAY = days_from_civil(2026, 10, 15);

struct World {
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-radar-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.db");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.db");
    build_repositories(*rt);
    const SysTime now = tz::at_local(TODAY, std::chrono::hours(16), tz::Zone::Shanghai);
    rt->clock = std::make_shared<ManualClock>(now);
    const std::string today = IsoDate{TODAY}.iso();
    auto& d = *rt->duck;
    d.execute("INSERT INTO index_members SELECT 'SH:000300', 'SH:' || (600000 + i)::VARCHAR, 1, NULL FROM range(300) t(i)");
    for (int i = 0; i < 50; ++i)
      rt->sqlite->execute("INSERT INTO watchlist_items (group_id, symbol, sort, added_at) VALUES (1, ?, ?, 'x')",
                          {"SZ:" + std::to_string(1 + i), static_cast<std::int64_t>(i)});
    d.execute(
        "INSERT INTO bars_daily (symbol, date, open, high, low, close, volume) "
        "SELECT s, CAST(? AS DATE) - CAST(n AS INTEGER), p, p * 1.01, p * 0.99, p, 1000 + (n * 37 + h) % 500 "
        "FROM (SELECT symbol AS s, hash(symbol) % 97 AS h FROM index_members "
        "      UNION ALL SELECT 'SZ:' || (1 + i)::VARCHAR, i FROM range(50) t(i)), "
        "     range(400) r(n), LATERAL (SELECT 10 + ((n * 13 + h) % 50) / 10.0 AS p)",
        {today});
    d.execute(
        "INSERT INTO adj_factors SELECT DISTINCT symbol, CAST(? AS DATE) - CAST(k * 120 AS INTEGER), 1 + k * 0.1 "
        "FROM bars_daily, range(3) t(k)",
        {today});
    const auto varieties = load_varieties();
    for (std::size_t v = 0; v < varieties.size(); ++v)
      d.execute(
          "INSERT INTO futures_curve_daily SELECT ?, CAST(? AS DATE) - CAST(n AS INTEGER), ? || c::VARCHAR, "
          "c::VARCHAR, 3000 + n % 40, 3000 + n % 40, 100, 1000 + (n * 7 + c) % 300 FROM range(250) r(n), range(15) t(c)",
          {varieties[v].code, today, varieties[v].code});
    std::vector<PmRow> rows;
    for (int i = 0; i < 400; ++i) {
      PmRow r;
      r.id = std::to_string(1000 + i);
      r.question = "Question " + r.id;
      r.tags = i % 5 ? R"(["Politics"])" : R"(["Sports"])";
      r.outcomes = R"(["Yes", "No"])";
      r.prices = "[0.6, 0.4]";
      r.change_1d = (i % 40 - 20) / 100.0;
      r.volume_24h = 20000.0 + i;
      r.end_date_us = to_micros(now + std::chrono::hours(24 * (1 + i % 30)));
      r.active = true;
      rows.push_back(std::move(r));
    }
    upsert_markets(*rt, rows, now);
  }
  ~World() {
    rt->duck->close();
    std::filesystem::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_RadarStocks(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(radar_stocks(*w.rt));
}
BENCHMARK(BM_RadarStocks)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Radar(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(radar(*w.rt));
}
BENCHMARK(BM_Radar)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qx::derivatives

QX_BENCHMARK_MAIN()
