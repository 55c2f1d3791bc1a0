// The A-share backfill with real pacing: 50 loads one after another (day
// bars, factors, valuation) through the real source router and its rate
// limiter, against the fake upstream on loopback serving the providers'
// recorded answers (their tests' fixtures, so the bench follows any change
// the providers' tests follow). The loads alternate between the two stocks
// whose bars and factors are recorded, SH:600519 (with its valuation) and
// SZ:000001 (a whole history since 1991, about 8,000 sessions; its valuation
// request is answered 404, logged and skipped as the backfill does); the limiter
// paces requests, not symbols, so the figures are those of 50 symbols. The
// run is rate-bound: the target is at most 10 % above the waits the limiter
// must enforce, taken as the busiest source group's (requests - 1) x
// interval. Reports symbols per minute. Run by hand:
//   taskset -c 0,1 build/bin/qx_sync_paced_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "../common/gbench_main.h"
#include "../common/smoke.h"
#include "core/app/runtime.h"
#include "core/db/duck.h"
#include "core/db/migrations.h"
#include "data/endpoints.h"
#include "data/providers/providers.h"
#include "data/rate_limit.h"
#include "data/router/runtime_router.h"
#include "data/securities/backfill.h"
#include "data/store/runtime_store.h"
#include "fake_upstream.h"

namespace {

namespace fs = std::filesystem;

// 4 at the smallest size (bench/common/smoke.h).
const int kLoads = qx::bench::sized(50, 4);

void BM_PacedBackfill50(benchmark::State& state) {
  const fs::path fixtures = QX_PROVIDER_FIXTURES;
  qx::fake::FakeUpstream fake;
  fake.load_fixtures(fixtures);
  qx::data::set_endpoint_override(fake.url());
  qx::bind_all_providers();

  std::string tmpl = (fs::temp_directory_path() / "qx-paced-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  auto rt = std::make_shared<qx::Runtime>();
  rt->duck = std::make_shared<qx::db::DuckDB>(dir / "market.duckdb");
  qx::db::migrate_duck(*rt->duck);
  qx::build_repositories(*rt);
  qx::build_runtime_router(*rt);

  std::vector<std::string> symbols;
  for (int i = 0; i < kLoads; ++i) symbols.push_back(i % 2 ? "SZ:000001" : "SH:600519");
  double seconds = 0;
  for (auto _ : state) {
    fake.clear_log();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& s : symbols) qx::backfill_one(*rt, s);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
  }
  // The enforced waits: per source group, its requests after the first times its interval.
  std::map<std::string, int> per_group;
  for (const auto& r : fake.requests()) {
    const std::string first = r.path.substr(1, r.path.find('/', 1) - 1);  // "sina.money", "em.datacenter"
    per_group[first.substr(0, first.find('.'))]++;
  }
  double bound = 0;
  for (const auto& [group, n] : per_group)
    bound = std::max(bound, (n - 1) * qx::data::limiter().interval(group == "em" ? "em_dc" : group));
  state.counters["symbols_per_min"] = kLoads / seconds * 60;
  state.counters["enforced_wait_s"] = bound;
  state.counters["over_bound_pct"] = bound > 0 ? (seconds / bound - 1) * 100 : 0;
  rt.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_PacedBackfill50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

QX_BENCHMARK_MAIN()
