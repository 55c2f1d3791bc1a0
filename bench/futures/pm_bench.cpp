// Prediction-market hot paths: storing a snapshot of 220 markets (rows and
// slot snapshots, the fetch left out) and GET /pm/markets's list with a text,
// a tag and a sort over 20,000 stored markets, 400 of them current.
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"

#include <filesystem>
#include <memory>

#include "core/app/runtime.h"
#include "core/base/clock.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "data/store/runtime_store.h"
#include "services/derivatives/pm_data.h"

namespace qx::derivatives {
namespace {

PmRow bench_market(int i) {
  PmRow r;
  r.id = std::to_string(100000 + i);
  r.question = (i % 7 ? "Will the market " : "Will the Fed cut rates ") + std::to_string(i);
  r.event_title = "Event " + std::to_string(i / 5);
  r.tags = i % 3 ? R"(["Politics", "Economy"])" : R"(["Crypto"])";
  r.outcomes = R"(["Yes", "No"])";
  r.prices = "[0." + std::to_string(10 + i % 80) + ", 0." + std::to_string(90 - i % 80) + "]";
  r.token_ids = R"(["1", "2"])";
  r.change_1d = (i % 11 - 5) / 100.0;
  r.volume_24h = 1000.0 * (i % 997);
  r.liquidity = 500.0 * (i % 313);
  r.active = true;
  return r;
}

struct World {
  std::filesystem::path dir;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  SysTime now = from_micros(1'790'000'000'000'000);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(now);
  std::vector<PmRow> snapshot;

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-pm-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    rt->duck = std::make_shared<db::DuckDB>(dir / "market.duckdb");
    db::migrate_duck(*rt->duck);
    db::migrate_sqlite(dir / "user.db");
    rt->sqlite = std::make_shared<db::SQLite>(dir / "user.db");
    build_repositories(*rt);
    rt->clock = clock;
    std::vector<PmRow> old, current;
    for (int i = 0; i < 19600; ++i) old.push_back(bench_market(i));
    for (int i = 19600; i < 20000; ++i) current.push_back(bench_market(i));
    upsert_markets(*rt, old, now - std::chrono::hours(48));
    upsert_markets(*rt, current, now);
    for (int i = 0; i < 220; ++i) snapshot.push_back(bench_market(30000 + i));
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

void BM_StoreSnapshot(benchmark::State& state) {
  World& w = world();
  std::int64_t minute = 0;
  for (auto _ : state) {
    const SysTime at = w.now + std::chrono::minutes(10 * ++minute);
    upsert_markets(*w.rt, w.snapshot, at);
    store_snapshots(*w.rt, w.snapshot, at);
  }
}
BENCHMARK(BM_StoreSnapshot)->Unit(benchmark::kMillisecond);

void BM_ListMarkets(benchmark::State& state) {
  World& w = world();
  PmListQuery q;
  q.q = "fed";
  q.tag = "politics";
  q.sort = "change_1d";
  for (auto _ : state) benchmark::DoNotOptimize(list_markets(*w.rt, q));
}
BENCHMARK(BM_ListMarkets)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qx::derivatives

QX_BENCHMARK_MAIN()
