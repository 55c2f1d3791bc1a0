// The index strip of the market overview: build_cards for "all" (nine
// indices in five quote groups) with every group's answer in the router's
// cache and 20 stored closes per index, so the figure is the cache look-ups,
// the one bar read and the card assembly.
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"

#include <filesystem>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "data/store/runtime_store.h"
#include "services/market/index_cards.h"
#include "services/market/tests/stub_sources.h"

namespace qx::market {
namespace {

struct World {
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  // A fixed clock: the cached answers never expire while the benchmark runs.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(from_micros(static_cast<std::int64_t>(days_from_civil(2026, 10, 14)) * 86400 *
                                                    1'000'000LL + 2 * 3600 * 1'000'000LL));

  World() {
    set_calendar(nullptr);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-cards-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    build_repositories(*rt);
    rt->clock = clock;
    Table rows = data::empty_table({"symbol", "name", "price", "change", "change_pct", "prev_close", "volume", "amount"});
    for (auto s : ALL_CARDS) {
      rows.col("symbol").push_text(std::string(s));
      rows.col("name").push_text(std::string(s));
      for (const char* k : {"price", "change", "change_pct", "prev_close", "volume", "amount"}) rows.col(k).push(1.0);
    }
    rt->router = market_test::stub_router(
        {"cn.index_spot", "hk.index_spot", "us.index_quote", "us.quote", "us.spot"},
        [rows](const std::string&, const Json&) -> RawAnswer { return rows; },
        clock);

    const std::int32_t last = days_from_civil(2026, 10, 13);
    for (auto s : ALL_CARDS) {
      Table bars = data::empty_table({"date", "open", "high", "low", "close", "volume", "amount"});
      for (int d = 29; d >= 0; --d) {
        bars.col("date").push_int(prev_trading_day("cn", last, d));
        for (const char* k : {"open", "high", "low", "close"}) bars.col(k).push(100.0 + d);
        bars.col("volume").push(1e6);
        bars.col("amount").push(1e8);
      }
      rt->bars_repo->upsert_daily(std::string(s), bars, "bench");
    }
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

void BM_CardsAllCached(benchmark::State& st) {
  World& w = world();
  build_cards(*w.rt, "all");  // fills the router's cache
  for (auto _ : st) benchmark::DoNotOptimize(build_cards(*w.rt, "all"));
}
BENCHMARK(BM_CardsAllCached)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx::market

QX_BENCHMARK_MAIN()
