// Speed of the indicator engine: all 19 chart indicators with their default
// parameters over daily-like bars (targets: 5,000 bars under 0.5 ms, 250,000
// bars under 25 ms, one thread), each indicator alone, a few primitives, and
// the indicator spec parser.
//
// The backend keeps a moderate heap (see main() there): with glibc's default
// settings the memory of the ~45 output series freed at the end of a call
// would go back to the system and be faulted in again by the next call,
// which costs about as much as the computation at 5,000 bars. main() below
// sets the same allocator thresholds, so the figures are the backend's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <malloc.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "services/analysis/indicator_spec.h"
#include "services/analysis/indicators.h"
#include "services/analysis/primitives.h"

namespace {

using qx::BarFrame;
using qx::primitives::Series;

using Bars = qx::OwnedBars;

const Bars& bars(std::size_t n) {
  static std::map<std::size_t, Bars> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0.0, 0.02);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Bars b;
  double p = 20;
  for (std::size_t i = 0; i < n; ++i) {
    double o = p;
    p = std::clamp(p * std::exp(step(rng)), 1.0, 5000.0);
    double c = std::round(p * 100) / 100;
    b.open.push_back(o);
    b.high.push_back(std::round(std::max(o, c) * (1 + 0.01 * u(rng)) * 100) / 100);
    b.low.push_back(std::round(std::min(o, c) * (1 - 0.01 * u(rng)) * 100) / 100);
    b.close.push_back(c);
    b.volume.push_back(std::round(1e6 * (0.5 + u(rng))));
    b.amount.push_back(b.volume.back() * c);
    b.turnover_pct.push_back(0.2 + 3 * u(rng));
    b.ts.push_back(static_cast<std::int64_t>(i) * 86'400'000);
  }
  return cache.emplace(n, std::move(b)).first->second;
}

std::string all_ids() {
  std::string spec;
  for (const auto& e : qx::indicators::REGISTRY) {
    if (!spec.empty()) spec += ";";
    spec += e.id;
  }
  return spec;
}

void BM_AllIndicators(benchmark::State& state) {
  const BarFrame f = bars(static_cast<std::size_t>(state.range(0))).frame();
  const auto specs = qx::indicators::parse_spec(all_ids());
  for (auto _ : state) {
    auto out = qx::indicators::compute_indicators(f, specs);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AllIndicators)->Arg(5000)->Arg(250000)->Unit(benchmark::kMicrosecond);

void BM_Indicator(benchmark::State& state) {
  const BarFrame f = bars(static_cast<std::size_t>(state.range(1))).frame();
  const auto& entry = *(qx::indicators::REGISTRY.begin() + state.range(0));
  state.SetLabel(std::string(entry.id));
  for (auto _ : state) {
    auto out = entry.compute(f, {});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Indicator)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 18, 1), {5000, 250000}})
    ->Unit(benchmark::kMicrosecond);

template <Series (*F)(qx::primitives::In, long)>
void BM_Window(benchmark::State& state) {
  const Series& c = bars(5000).close;
  for (auto _ : state) {
    Series s = F(c, state.range(0));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_TEMPLATE(BM_Window, qx::primitives::MA)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Window, qx::primitives::STD)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Window, qx::primitives::HHV)->Arg(9)->Arg(250)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Window, qx::primitives::EMA)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Window, qx::primitives::pct_rank)->Arg(250)->Unit(benchmark::kMicrosecond);

void BM_ParseFormatSpec(benchmark::State& state) {
  for (auto _ : state) {
    auto specs = qx::indicators::parse_spec(" ma(5,10,20,60);macd(12,26,9);kdj(9,3,3);boll ");
    std::string key = qx::indicators::format_spec(specs);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ParseFormatSpec);

}  // namespace

int main(int argc, char** argv) {
  // As the backend does at start.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
