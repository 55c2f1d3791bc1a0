// Compile once, then evaluate per symbol; validate a document of 50 leaves.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <random>

#include "../common/gbench_main.h"
#include "services/backtest/block_eval.h"

namespace {

using namespace qx;
using namespace qx::backtest;

OwnedBars bars(std::size_t n) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> step(0, 0.02);
  OwnedBars b;
  double p = 20;
  for (std::size_t i = 0; i < n; ++i) {
    double o = p;
    p *= std::exp(step(rng));
    b.open.push_back(o);
    b.close.push_back(p);
    b.high.push_back(std::max(o, p) * 1.01);
    b.low.push_back(std::min(o, p) * 0.99);
    b.volume.push_back(1e6 * (1 + 0.5 * std::sin(static_cast<double>(i))));
    b.amount.push_back(b.volume.back() * p);
    b.turnover_pct.push_back(1);
  }
  return b;
}

const char* kStrategy = R"({"version":1,"entry":{"all":[
  {"cross":"up","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
  {"op":"<","left":{"ind":"RSI","params":[14]},"right":70},
  {"op":">","left":{"field":"volume"},"right":{"op":"*","args":[1.5,{"fn":"MA","args":[{"field":"volume"},20]}]}}]},
  "exit":{"cross":"down","a":{"ind":"MA","params":[5]},"b":{"ind":"MA","params":[20]}},
  "rank":{"expr":{"fn":"ROC","args":[{"field":"close"},20]}}})";

void BM_EvaluateThreeConditions(benchmark::State& state) {
  BlocksStrategy s = compile_blocks(parse_json(kStrategy));
  OwnedBars b = bars(2820);
  BarFrame f = b.frame();
  for (auto _ : state) benchmark::DoNotOptimize(s(f));
}
BENCHMARK(BM_EvaluateThreeConditions)->Unit(benchmark::kMicrosecond);

void BM_Validate50Leaves(benchmark::State& state) {
  Json doc = parse_json(R"({"version":1,"entry":{"all":[]},"exit":null})");
  for (int i = 0; i < 50; ++i) {
    Json leaf = parse_json(R"({"op":">","left":{"ind":"MA","params":[20]},"right":{"fn":"MA","args":[{"field":"close"},5]}})");
    doc["entry"]["all"].push_back(leaf);
  }
  for (auto _ : state) benchmark::DoNotOptimize(validate_strategy(doc));
}
BENCHMARK(BM_Validate50Leaves)->Unit(benchmark::kMicrosecond);

}  // namespace

QX_BENCHMARK_MAIN()
