// compute_chips on synthetic daily bars: the last 1,000 of 5,000 bars with
// 150 bins and 120 history points (target under 1 ms), and the frames of 250
// days with step 1 over a 250-day window (target under 3 ms).
#include <benchmark/benchmark.h>

#include "../common/gbench_main.h"

#include <cmath>

#include "services/market/chips.h"

namespace {

qx::chips::ChipInput synthetic(std::size_t n) {
  qx::chips::ChipInput in;
  for (std::size_t i = 0; i < n; ++i) {
    double c = 20 + 5 * std::sin(static_cast<double>(i) / 30.0) + 0.002 * static_cast<double>(i);
    in.dates.push_back(static_cast<std::int32_t>(10000 + i));
    in.ts.push_back(static_cast<std::int64_t>(10000 + i) * 86400000LL);
    in.high.push_back(c * 1.02);
    in.low.push_back(c * 0.98);
    in.close.push_back(c);
    in.avg.push_back(c * 1.001);
    in.turnover.push_back(0.01 + 0.02 * std::abs(std::sin(static_cast<double>(i))));
  }
  return in;
}

void BM_ComputeChips1000(benchmark::State& st) {
  auto in = synthetic(5000);
  for (auto _ : st) {
    auto r = qx::chips::compute_chips(in, 1000, {}, qx::chips::HISTORY_DAYS);
    benchmark::DoNotOptimize(r.avg_cost);
  }
}
BENCHMARK(BM_ComputeChips1000)->Unit(benchmark::kMicrosecond);

void BM_Frames250Step1(benchmark::State& st) {
  auto in = synthetic(5000);
  auto idx = qx::chips::frame_indices(in.size(), 250, 1);
  for (auto _ : st) {
    auto r = qx::chips::compute_chips(in, 250, idx, 0);
    benchmark::DoNotOptimize(r.frames.size());
  }
}
BENCHMARK(BM_Frames250Step1)->Unit(benchmark::kMicrosecond);

}  // namespace

QX_BENCHMARK_MAIN()
