// poll_once over 300 symbols (200 A-shares, 50 Hong Kong, 50 US), every
// price changed, the quote capabilities answering from tables in memory.
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"

#include "memory_quotes.h"
#include "services/market/quote_poller.h"

namespace qx {
namespace {

void BM_PollOnce300(benchmark::State& state) {
  World w;
  QuotePoller poller(*w.rt, w.clock);
  for (auto _ : state) {
    state.PauseTiming();
    w.bump += 1;  // every price changes
    w.rt->router->invalidate();
    poller.remove("bench");
    poller.set_symbols("bench", w.symbols);
    state.ResumeTiming();
    auto changed = poller.poll_once();
    if (changed.size() != 300) state.SkipWithError("not every quote changed");
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_PollOnce300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx

QX_BENCHMARK_MAIN()
