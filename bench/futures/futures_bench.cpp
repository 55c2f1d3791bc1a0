// The futures overview's hot paths: overview (67 varieties) from stored
// snapshots with every live quote answered from the router's cache,
// oi_quadrant of the latest date, and one stored curve with its two
// comparisons. One year of snapshots, 15 contracts a day per variety.
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/normalize.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "services/derivatives/futures_daily.h"
#include "services/derivatives/futures_overview.h"
#include "services/market/tests/stub_sources.h"

namespace qx::derivatives {
namespace {

struct World {
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  const std::int32_t last = days_from_civil(2026, 10, 15);
  // A fixed evening clock: cached quotes never expire and curves come from storage.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
      tz::at_local(last, std::chrono::hours(16), tz::Zone::Shanghai));

  World() {
    set_calendar(nullptr);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-futures-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    build_repositories(*rt);
    rt->clock = clock;
    rt->router = market_test::stub_router(
        {"cf.main_spot"},
        [](const std::string&, const Json& params) -> RawAnswer {
          Table t = data::empty_table({"symbol", "name", "price", "change_pct", "open", "high", "low", "prev_settle",
                                       "volume", "oi", "ts"});
          t.col("symbol").type = ColType::Text;
          t.col("name").type = ColType::Text;
          for (const auto& c : params.at("codes")) {
            t.col("symbol").push_text("CF:" + c.get<std::string>());
            t.col("name").push_text(c.get<std::string>());
            for (const char* k : {"price", "change_pct", "open", "high", "low", "prev_settle", "volume", "oi"})
              t.col(k).push(100.0);
            t.col("ts").push_null();
          }
          return t;
        },
        clock);
    Column variety("variety", ColType::Text), date("date", ColType::Date), contract("contract", ColType::Text),
        month("month", ColType::Text), price("price", ColType::F64), settle("settle", ColType::F64),
        volume("volume", ColType::F64), oi("oi", ColType::F64);
    const auto days = trading_days("cn", prev_trading_day("cn", last, 249), last);
    for (const auto& v : load_varieties()) {
      for (auto d : days) {
        int y = 0;
        unsigned m = 0, dd = 0;
        civil_from_days(d, y, m, dd);
        for (int k = 1; k <= 15; ++k) {
          const int cm = static_cast<int>(m) + k;
          const int cy = y + (cm - 1) / 12, mm = (cm - 1) % 12 + 1;
          char code[16];
          std::snprintf(code, sizeof code, "%s%02d%02d", v.code.c_str(), cy % 100, mm);
          variety.push_text(v.code);
          date.push_int(d);
          contract.push_text(code);
          month.push_null();
          price.push(3000.0 + k + (d % 17));
          settle.push(3000.0 + k + (d % 13));
          volume.push(1000.0 / k);
          oi.push(5000.0 / k + (d % 7));
        }
      }
    }
    Table t({std::move(variety), std::move(date), std::move(contract), std::move(month), std::move(price),
             std::move(settle), std::move(volume), std::move(oi)});
    rt->duck->upsert_df("futures_curve_daily", t);
    overview(*rt);  // fills the quote cache
  }
  ~World() {
    rt->router->shutdown();
    rt->duck->close();
    std::filesystem::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_Overview(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(overview(*w.rt));
}
BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond);

void BM_OiQuadrant(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(oi_quadrant(*w.rt));
}
BENCHMARK(BM_OiQuadrant)->Unit(benchmark::kMillisecond);

void BM_CurveWithComparisons(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(get_curve(*w.rt, "RB"));
}
BENCHMARK(BM_CurveWithComparisons)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx::derivatives

QX_BENCHMARK_MAIN()
