// Makes a test program its own pool worker: started with the worker marker
// it runs the worker's main loop instead of its cases. The sanitized tests
// name their program as the backend to start (QUIBEX_BACKEND), so that the
// workers their pools start are instrumented as the tests are.
#include "core/process/worker_entry.h"
#include "core/testing/test_main.h"
#include "services/strategy_code/worker_loop.h"

namespace {

std::optional<int> worker_start(int argc, char** argv) {
  if (!qx::is_worker_start(argc, argv)) return std::nullopt;
  qx::set_worker_loop(qx::strategy::worker_loop);
  return qx::worker_main(argc, argv);
}

const bool installed = [] {
  qx::testing::other_start = worker_start;
  return true;
}();

}  // namespace
