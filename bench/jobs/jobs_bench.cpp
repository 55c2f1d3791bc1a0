// Scheduling and job start-up costs:
//   - the next fire time of every scheduled registry task (target: all 36 in
//     under 10 ms), as the task list computes them on each request;
//   - submit-to-running latency of an idle job manager (target: under 20 ms).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <future>

#include "../common/gbench_main.h"
#include "core/base/tz.h"
#include "core/jobs/job_manager.h"
#include "core/scheduler/task_registry.h"

namespace {

using namespace qx;

void BM_NextFireOfAllSchedules(benchmark::State& state) {
  const auto& rows = sched::TASKS();
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    int n = 0;
    for (const auto& row : rows) {
      if (!row.has_trigger()) continue;
      auto next = row.trigger()->next_after(now);  // a fresh trigger each time, as the task list builds them
      benchmark::DoNotOptimize(next);
      ++n;
    }
    if (n != 36) state.SkipWithError("expected 36 scheduled tasks");
  }
}
BENCHMARK(BM_NextFireOfAllSchedules)->Unit(benchmark::kMicrosecond);

void BM_SubmitToRunning(benchmark::State& state) {
  jobs::JobManager mgr(jobs::JobManagerOptions{});
  mgr.start();
  for (auto _ : state) {
    std::promise<void> running;
    auto t0 = std::chrono::steady_clock::now();
    mgr.submit("report", [&](jobs::JobContext&) -> Json {
      running.set_value();
      return nullptr;
    });
    running.get_future().wait();
    auto dt = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(dt).count());
  }
}
BENCHMARK(BM_SubmitToRunning)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

QX_BENCHMARK_MAIN()
