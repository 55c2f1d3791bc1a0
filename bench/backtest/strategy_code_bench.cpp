// Code-mode strategies through real workers: how soon a code worker is ready
// (interpreter, numpy and pandas loaded, fences up), and the cost per symbol
// of the code-mode harness (frame, a trivial signals, result checks, the
// hand-over) at 2,820 bars.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/common/gbench_main.h"
#include "services/strategy_code/code_mode.h"
#include "services/strategy_code/tests/fixtures.h"

namespace {

using namespace qx::strategy;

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
  auto u = testing::random_universe(symbols, 2820);
  auto set = u.payloads();
  auto pool = make_pool("code", 1);
  auto spec = testing::code_spec("PARAMS = {}\ndef signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n");
  RunOptions o;
  o.pool = pool.get();
  run_signals(spec, set, u.days, testing::keep_all(), o);  // a ready worker
  for (auto _ : state) benchmark::DoNotOptimize(run_signals(spec, set, u.days, testing::keep_all(), o));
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
  auto u = testing::random_universe(symbols, 2820);
  auto set = u.payloads();
  auto strategy = load_code("PARAMS = {}\ndef signals(df, p):\n    return df['close'] > 0, df['close'] < 0\n", {});
  for (auto _ : state)
    benchmark::DoNotOptimize(compute_batch(*strategy, set, 0, symbols, u.days, testing::keep_all()));
  state.counters["per_symbol"] =
      benchmark::Counter(symbols, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CodeCallInProcess)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qx::bench::run_benchmarks(argc, argv); }
