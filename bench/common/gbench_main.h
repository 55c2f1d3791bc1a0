// The main() of the Google Benchmark programs. Both end with status 1 when a
// case failed (state.SkipWithError), which the library itself only prints,
// so that a bench whose setup no longer works fails `make bench` and its
// bench_smoke test instead of printing an error line among the figures.
// run_benchmarks also sets the backend's allocator thresholds first
// (backend/core/main.cpp keeps a moderate heap, so series freed at the end
// of a call are not handed back to the system and faulted in again by the
// next one): without them a figure would measure page faults the backend
// never takes. The results are printed as a console table.
#pragma once
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <vector>

namespace qx::bench {

// The console table, noting whether any case reported an error.
class ErrorNotingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) failed_ = failed_ || r.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// The benchmark run without the allocator thresholds. An exception that
// leaves a case (one a step did not turn into the case's error, as
// upstream_step.h does) ends the run: its text is printed and the status is
// 1, rather than the library's frames ending the process on it (SIGABRT,
// with no line saying what failed).
inline int run_plain_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNotingReporter reporter;
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: a case failed: %s\n", argv[0], e.what());
    return 1;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: a case failed on an exception that is no std::exception\n", argv[0]);
    return 1;
  }
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}

inline int run_benchmarks(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return run_plain_benchmarks(argc, argv);
}

}  // namespace qx::bench

// BENCHMARK_MAIN() with a failed case making the status 1.
#define QX_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return qx::bench::run_plain_benchmarks(argc, argv); }
