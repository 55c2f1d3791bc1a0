// Code-mode strategies through real workers: how soon a code worker is ready
// (interpreter, numpy and pandas loaded, fences up), and the cost per symbol
// of the code-mode harness (frame, a trivial signals, result checks, the
// hand-over) at 2,820 bars.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "bench/common/gbench_main.h"
#include "bench/common/smoke.h"
#include "services/strategy_code/code_mode.h"
#include "services/strategy_code/tests/fixtures.h"

namespace {

using namespace qx::strategy;
// The fixtures' namespace, named apart from GoogleTest's `testing`, which the
// fixtures' header brings in too.
namespace fx = qx::strategy::testing;

void use_sibling_backend() {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  set_worker_executable((self.parent_path() / "quibex-backend").string());
}

void BM_CodeWorkerReady(benchmark::State& state) {
  use_sibling_backend();
  EmptyFolder folder;
  for (auto _ : state) {
    WorkerProcess w(WorkerMode::code, folder.path());
    auto m = w.channel().receive(30000);
    if (!m || m->kind != 'R') state.SkipWithError("worker not ready");
  }
}
BENCHMARK(BM_CodeWorkerReady)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CodeOverheadPerSymbol(benchmark::State& state) {
  use_sibling_backend();
  const int symbols = 200;
  auto u = fx::random_universe(symbols, 2820);
  auto set = u.payloads();
  auto pool = make_pool("code", 1);
  auto spec = fx::code_spec("PARAMS = {}\ndef signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n");
  RunOptions o;
  o.pool = pool.get();
  run_signals(spec, set, u.days, fx::keep_all(), o);  // a ready worker
  for (auto _ : state) benchmark::DoNotOptimize(run_signals(spec, set, u.days, fx::keep_all(), o));
  state.counters["per_symbol"] =
      benchmark::Counter(symbols, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CodeOverheadPerSymbol)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same harness work inside this process, without the worker's channel:
// what the hand-over adds is the difference to the figure above.
void BM_CodeCallInProcess(benchmark::State& state) {
  static bool started = (start_code_worker(), true);
  (void)started;
  const int symbols = 200;
  auto u = fx::random_universe(symbols, 2820);
  auto set = u.payloads();
  auto strategy = load_code("PARAMS = {}\ndef signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n", {});
  for (auto _ : state)
    benchmark::DoNotOptimize(compute_batch(*strategy, set, 0, symbols, u.days, fx::keep_all()));
  state.counters["per_symbol"] =
      benchmark::Counter(symbols, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CodeCallInProcess)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A whole market through a pool of one block worker: 5,000 symbols of 2,820
// bars (ten years and the warm-up), a three-condition strategy with a rank.
// The figure includes building the shared payload segment and every result's
// way back.
void BM_BlockSignalsWholeMarket(benchmark::State& state) {
  use_sibling_backend();
  const int symbols = qx::bench::sized(5000, 60);  // 60 at the smallest size (bench/common/smoke.h)
  const std::size_t bars = 2820;
  auto models = fx::random_universe(10, bars, 3);
  std::vector<SymbolInput> inputs;
  for (int k = 0; k < symbols; ++k) {
    inputs.push_back(models.symbols[k % 10].input());
    inputs.back().symbol = "SZ:" + std::to_string(300000 + k);
  }
  std::vector<std::int64_t> days(models.days.begin() + 390, models.days.end());
  auto doc = qx::parse_json_or_throw(R"({"version": 1,
    "entry": {"all": [
      {"cross": "up", "a": {"ind": "MA", "params": [5]}, "b": {"ind": "MA", "params": [20]}},
      {"op": "<", "left": {"ind": "RSI", "params": [14]}, "right": 70},
      {"op": ">", "left": {"field": "volume"},
       "right": {"op": "*", "args": [1.5, {"fn": "MA", "args": [{"field": "volume"}, 20]}]}}]},
    "rank": {"expr": {"fn": "ROC", "args": [{"field": "close"}, 20]}}})", "bench strategy");
  StrategySpec spec;
  spec.mode = "blocks";
  spec.definition = std::make_shared<const qx::Json>(doc);
  auto pool = make_pool("blocks", 1);
  RunOptions o;
  o.pool = pool.get();
  {
    auto warm = payloads_of(std::span(inputs).first(50));
    run_signals(spec, warm, days, fx::keep_all(), o);
  }
  for (auto _ : state) {
    auto set = payloads_of(inputs);
    benchmark::DoNotOptimize(run_signals(spec, set, days, fx::keep_all(), o));
  }
  state.counters["bars"] = static_cast<double>(symbols) * bars;
}
BENCHMARK(BM_BlockSignalsWholeMarket)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qx::bench::run_benchmarks(argc, argv); }
