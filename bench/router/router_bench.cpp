// Router overhead. Targets: a cache hit has a median under 20 µs and a 99th
// percentile under 200 µs with 8 threads asking at once; a miss whose
// implementation answers at once (no I/O) costs under 300 µs.
// Percentiles are measured per call and reported as counters (p50_us, p99_us,
// averaged over the threads).
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "core/base/log.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/router/source_router.h"

using namespace qx;

namespace {

Table spot_rows(std::size_t n) {
  Table t = data::empty_table(data::SPOT_COLUMNS);
  for (auto& c : t.columns()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (c.type == ColType::Text) c.push_text("SH:60" + std::to_string(1000 + i));
      else if (c.type == ColType::Instant) c.push_int(1'700'000'000'000'000LL);
      else if (c.type == ColType::Bool) c.push_bool(false);
      else c.push(10.0 + static_cast<double>(i));
    }
  }
  return t;
}

ImplPtr instant_impl(std::string id, Table answer) {
  auto p = std::make_shared<Impl>();
  p->id = id;
  p->record_key = id;
  p->source = "bench";  // not paced
  p->delay = Delay::realtime;
  p->verified = true;
  auto shared = std::make_shared<const Table>(std::move(answer));
  p->fetch_raw = [shared](const Json&, const FetchContext&) -> RawAnswer { return *shared; };
  p->normalize = [](const RawAnswer& raw, const Json&) -> std::optional<Table> {
    if (const auto* t = std::get_if<Table>(&raw)) return *t;
    return std::nullopt;
  };
  return p;
}

SourceRouter& bench_router() {
  static SourceRouter* router = [] {
    log::setup(std::filesystem::temp_directory_path() / "qx-router-bench-logs", false, false);
    auto reg = std::make_shared<Registry>();
    reg->register_capability("cn.quote", {instant_impl("bench.quote", spot_rows(1))});
    reg->register_capability("cn.spot", {instant_impl("bench.spot", spot_rows(50))});
    RouterOptions o;
    o.registry = reg;
    o.limiter = std::make_shared<data::RateLimiter>(std::map<std::string, double, std::less<>>{});
    return new SourceRouter(std::move(o));
  }();
  return *router;
}

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

void BM_CacheHit(benchmark::State& state) {
  auto& router = bench_router();
  const Json params = Json{{"symbols", Json::array({"SH:600519"})}};
  // Ten minutes of lifetime: every call below is a fresh hit.
  router.fetch("cn.quote", params, FetchOptions{600.0, true});
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = router.fetch("cn.quote", params);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r.df);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report(state, us);
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_MissWithoutIo(benchmark::State& state) {
  auto& router = bench_router();
  const Json params = Json::object();
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // A lifetime of 0 stores nothing, so every call walks the whole path:
    // key lock, breaker and cooldown gates, pacing, the fetch thread,
    // normalisation, the checks and the bookkeeping.
    auto r = router.fetch("cn.spot", params, FetchOptions{0.0, true});
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r.df);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report(state, us);
}
BENCHMARK(BM_MissWithoutIo)->UseRealTime();

}  // namespace

QX_BENCHMARK_MAIN()
