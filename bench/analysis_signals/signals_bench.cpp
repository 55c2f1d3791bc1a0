// Speed of the shared signals, the indicator states and the analyzers over
// 5,000 daily bars, cold, one core. Targets: evaluate_states under 2 ms; each
// analyzer under 2 ms (pattern and chan under 4 ms); all twelve analyzers
// together under 20 ms.
//
// The allocator thresholds are the backend's (see its main()), so freed
// series are not returned to the system between calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <malloc.h>
#include <map>
#include <random>

#include "services/analysis/candles.h"
#include "services/analysis/chan.h"
#include "services/analysis/chart_patterns.h"
#include "services/analysis/counts.h"
#include "services/analysis/divergence.h"
#include "services/analysis/indicator_states.h"
#include "services/analysis/analyzer.h"
#include "core/base/json.h"
#include <nlohmann/json.hpp>

namespace {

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

void BM_EvaluateStates(benchmark::State& state) {
  const auto f = bars(static_cast<std::size_t>(state.range(0))).frame();
  for (auto _ : state) benchmark::DoNotOptimize(qx::analysis::evaluate_states(f, "cn", "1d"));
}
BENCHMARK(BM_EvaluateStates)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_FindDivergences(benchmark::State& state) {
  const auto f = bars(5000).frame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qx::analysis::find_divergences(f, "MACD"));
    benchmark::DoNotOptimize(qx::analysis::find_divergences(f, "RSI"));
  }
}
BENCHMARK(BM_FindDivergences)->Unit(benchmark::kMicrosecond);

void BM_CandleScan(benchmark::State& state) {
  const auto f = bars(5000).frame();
  for (auto _ : state) benchmark::DoNotOptimize(qx::analysis::scan(f));
}
BENCHMARK(BM_CandleScan)->Unit(benchmark::kMicrosecond);

void BM_Counts(benchmark::State& state) {
  const auto f = bars(5000).frame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qx::analysis::seq_counts(f.close));
    benchmark::DoNotOptimize(qx::analysis::oversold_signal(f));
  }
}
BENCHMARK(BM_Counts)->Unit(benchmark::kMicrosecond);

void BM_FindPatterns(benchmark::State& state) {
  const auto f = bars(5000).frame();
  for (auto _ : state) benchmark::DoNotOptimize(qx::analysis::find_patterns(f));
}
BENCHMARK(BM_FindPatterns)->Unit(benchmark::kMicrosecond);

void BM_ChanStructure(benchmark::State& state) {
  const auto& b = bars(5000);
  for (auto _ : state) {
    namespace chan = qx::analysis::chan;
    const auto st = chan::strokes(chan::stroke_ends(chan::fractals(chan::merge_bars(b.high, b.low))));
    benchmark::DoNotOptimize(chan::segments(st));
    benchmark::DoNotOptimize(chan::centers(st));
  }
}
BENCHMARK(BM_ChanStructure)->Unit(benchmark::kMicrosecond);

qx::analysis::AnalysisContext context(const Bars& b) {
  qx::analysis::AnalysisContext ctx;
  ctx.symbol = "SH600000";
  ctx.name = "bench";
  ctx.bars = b.frame();
  ctx.daily = b.frame();
  return ctx;
}

void BM_Analyzer(benchmark::State& state) {
  const auto type = static_cast<qx::schemas::AnalysisType>(state.range(0));
  const auto* a = qx::analysis::ANALYZERS().find(type);
  const auto& b = bars(5000);
  const qx::Json params = qx::Json::object();
  for (auto _ : state) {
    auto ctx = context(b);
    benchmark::DoNotOptimize(a->run(ctx, params));
  }
  state.SetLabel(std::string(a->title()));
}
BENCHMARK(BM_Analyzer)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);

void BM_AllAnalyzers(benchmark::State& state) {
  const auto& b = bars(5000);
  const qx::Json params = qx::Json::object();
  for (auto _ : state) {
    for (const auto& a : qx::analysis::ANALYZERS().items()) {
      auto ctx = context(b);
      benchmark::DoNotOptimize(a->run(ctx, params));
    }
  }
}
BENCHMARK(BM_AllAnalyzers)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
