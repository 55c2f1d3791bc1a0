// The pool of worker processes that computes strategy signals, and the
// roads that use it.
//
// A Pool owns up to `size` workers of one mode, started when first needed and
// kept for every computation of its owner (one run or robustness test). It
// is driven by the calling thread alone: run() hands the batches to idle
// workers, waits for answers at most a second at a time, watches each
// strategy call (a call that outlives its limit by a second gets its worker
// killed: user code can catch the timer; work handed to a code worker must
// see its first call begin within that time too) and the total time, and
// asks the cancellation check. Any failure kills every worker first and is then
// raised; the next computation starts fresh workers. Not thread-safe: one
// computation at a time. The limits and the watchdog read the pool's clock,
// and its waits for answers go through its wait (the system's clock and
// poll, unless its owner gives others).
//
// build describes a strategy without running user code in the backend: a
// block strategy is compiled here, a code strategy is loaded by a one-off
// worker.
#pragma once
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "services/strategy_code/messages.h"
#include "services/strategy_code/signals.h"
#include "services/strategy_code/worker_process.h"

namespace qx::strategy {

// max(1, min(4, cpus - 2)); an unknown count counts as 2.
int pool_size(std::optional<unsigned> cpus);
// Whether a computation goes to a pool: code strategies always, block
// strategies from 200 loaded symbols on.
bool wants_pool(const StrategySpec& spec, std::size_t loaded_symbols);

// Waits until one of the workers' channels has something to read, at most
// the given time; answers as poll does.
using WorkerWait = std::function<int(std::span<pollfd> channels, std::chrono::milliseconds at_most)>;

class Pool {
 public:
  Pool(WorkerMode mode, int size, std::shared_ptr<const Clock> clock = nullptr, WorkerWait wait = nullptr);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  WorkerMode mode() const { return mode_; }
  int size() const { return size_; }
  // Kills every worker now, without waiting for anything.
  void stop();
  // Process ids of the running workers (for their owner's accounting).
  std::vector<pid_t> pids() const;

  SignalsAnswer run(const StrategySpec& spec, const PayloadSet& payloads, std::span<const std::int64_t> day_ords,
                    const EntryFilters& filters, const RunOptions& options);
  // Loads the strategy in a worker and describes it.
  StrategyInfo describe(const StrategySpec& spec, double limit_sec);

  struct Slot;  // one worker and the work it holds

 private:
  void start_missing();
  WorkerMode mode_;
  int size_;
  std::shared_ptr<const Clock> clock_;
  WorkerWait wait_;
  std::unique_ptr<EmptyFolder> folder_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// A new pool for a strategy mode ("blocks", anything else is code), of
// pool_size(the machine's processors) workers unless a size is given.
std::unique_ptr<Pool> make_pool(std::string_view mode, std::optional<int> size = std::nullopt);

// The strategy's parameters, risk values, filters, reasons and top-level
// log (DSL_INVALID, CODE_INVALID, CODE_RUNTIME, CODE_TIMEOUT).
StrategyInfo build(const StrategySpec& spec);

}  // namespace qx::strategy
