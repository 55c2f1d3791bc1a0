// Strategy signals over a stock universe: what one strategy answers for one
// symbol (SignalOut), the inputs of every symbol (payloads, held once in a
// sealed read-only shared segment that pool workers map too), the entry
// filters, one symbol's aligned result (compute_one) and the computation
// over all symbols in batches of 50 (run_signals), in the calling thread or
// through a pool of worker processes (pool.h).
//
// Day numbers count days with 1 January of year 1 as day 1 (ordinals).
//
// Strategy failures are QxError: DSL_INVALID, CODE_INVALID, CODE_RUNTIME,
// CODE_TIMEOUT (status 400); a worker that dies is WORKER_FAILED (status
// 400 too) naming how it ended; a cancellation is whatever the cancellation
// check throws.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "services/analysis/bar_frame.h"
#include "services/backtest/block_eval.h"
#include "services/backtest/block_lang.h"

namespace qx {
class QxError;
}

namespace qx::strategy {

inline constexpr std::size_t CHUNK = 50;
inline constexpr double TOTAL_LIMIT_SEC = 600;
inline constexpr std::int64_t kUnixEpochOrdinal = 719163;

// One symbol's signals, the parameter map, the entry filters and the risk
// values are those of the block language, so that both modes answer alike.
using backtest::SignalOut;
using backtest::ParamMap;
using backtest::RiskValues;
using EntryFilters = backtest::Filters;

struct StrategySpec {
  std::string mode;                         // "blocks"; anything else is code
  std::shared_ptr<const Json> definition;   // block document or null
  std::optional<std::string> code;
  ParamMap params;                          // overrides
  bool blocks() const { return mode == "blocks"; }
};

// A strategy built in this process: a block strategy, or (in a pool worker
// only) a loaded code strategy.
class Strategy {
 public:
  virtual ~Strategy() = default;
  // One symbol's frame (rows 0..n-1) with its dates as day numbers.
  virtual SignalOut operator()(const BarFrame& frame, std::span<const std::int64_t> ords) = 0;
  virtual const ParamMap& params() const = 0;
  virtual const RiskValues& risk() const = 0;
  virtual const EntryFilters& filters() const = 0;
  virtual const std::vector<std::string>& entry_reason() const = 0;
  virtual const std::vector<std::string>& exit_reason() const = 0;
  // Captured print lines (code strategies).
  virtual std::vector<std::string> log() const { return {}; }
};

// Builds a block strategy in this process (DSL_INVALID when invalid). Code
// strategies never load in the backend: see build in pool.h.
std::unique_ptr<Strategy> build_blocks(const StrategySpec& spec);

// One symbol's loaded data as the data loader holds it: raw, unadjusted
// daily columns from the warm-up start, the back-adjustment factor of every
// bar, the day numbers, bars before the first loaded one, the ST flag and
// (when the strategy filters on it) total market value.
struct SymbolInput {
  std::string symbol;
  std::span<const std::int64_t> ords;
  std::span<const double> open, high, low, close, volume, amount, turnover_pct, f;
  std::int64_t list_base = 0;
  bool is_st = false;
  std::optional<std::span<const double>> total_mv;
};

// One symbol's payload: a view into a PayloadSet.
struct Payload {
  std::string_view symbol;
  std::span<const std::int64_t> ords;
  std::span<const double> open, high, low, close, volume, amount, turnover_pct, f;
  std::int64_t list_base = 0;
  bool is_st = false;
  std::optional<std::span<const double>> total_mv;
  std::size_t size() const { return ords.size(); }
};

// A run of consecutive payloads read out of a PayloadSet into memory of
// this process; its payloads stay valid while it lives. A batch read into
// an earlier batch reuses its memory when large enough: fresh memory for
// every batch of a whole market costs a page fault per 4 KB.
class PayloadBatch {
 public:
  std::size_t size() const { return offsets_.size(); }
  Payload operator[](std::size_t i) const;

 private:
  friend class PayloadSet;
  std::unique_ptr<std::uint64_t[]> data_;  // 8-byte aligned, never zero-filled
  std::size_t words_ = 0;                  // capacity of data_
  std::vector<std::size_t> offsets_;
};

// One symbol as the backend sent it in a task: its name and the day numbers
// of its bars, without the prices.
struct SentSymbol {
  std::string symbol;
  std::vector<std::int64_t> ords;
};

// Adds seals to a memory segment as fcntl's F_ADD_SEALS does: 0, or the
// errno of the refusal.
using AddSeals = std::function<int(int fd, int seals)>;
int add_seals(int fd, int seals);

// Every payload of one computation in one sealed, read-only memory segment
// that can be handed to other processes by its descriptor. A worker reads
// it a batch at a time (read): copying a batch out costs less than the page
// faults of walking a shared mapping of the whole segment. The process that
// made it maps it whole with its pages populated in one call (map_whole)
// and reads every payload where it lies, run after run.
class PayloadSet {
 public:
  // Takes a segment received from the backend (and its descriptor).
  static PayloadSet map(int fd);
  PayloadSet(PayloadSet&&) noexcept;
  PayloadSet& operator=(PayloadSet&&) noexcept;
  PayloadSet(const PayloadSet&) = delete;
  ~PayloadSet();

  std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  // Payloads [first, first + count), in the memory of `into` when it is
  // large enough.
  PayloadBatch read(std::size_t first, std::size_t count, PayloadBatch into = {}) const;
  // One payload, through a mapping of the whole segment made on first use
  // (not thread-safe).
  Payload operator[](std::size_t i) const;
  // Makes that mapping now, unless made already, with every page mapped in
  // one call rather than faulted in one by one. Not thread-safe: call it
  // before threads share the set.
  void map_whole() const;
  // Payload i's symbol and day numbers, read into `into` (its memory reused):
  // what a worker's answer for it is checked against.
  void read_days(std::size_t i, SentSymbol& into) const;
  bool mapped_whole() const { return base_ != nullptr; }
  int fd() const { return fd_; }
  // Distinct for every set this process made (workers keep the last one).
  std::uint64_t id() const { return id_; }

 private:
  friend PayloadSet payloads_of(std::span<const SymbolInput> inputs, const AddSeals& seal);
  PayloadSet() = default;
  void index();
  int fd_ = -1;
  std::uint64_t id_ = 0;
  mutable const char* base_ = nullptr;
  std::size_t bytes_ = 0;
  std::vector<std::size_t> offsets_;  // and the end of the last record
};

// One payload per loaded symbol, in the loaded order, sealed through `seal`.
// A moment's refusal of the seal (EBUSY) fails nothing; a failure of the
// system to make, fill or seal the segment is a QxError INTERNAL in the
// user's words.
PayloadSet payloads_of(std::span<const SymbolInput> inputs, const AddSeals& seal = add_seals);

// Dates as day numbers: days since 1970-01-01 plus 719163.
std::vector<std::int64_t> ordinals(std::span<const std::int64_t> unix_days);

// The filtered entries (a copy) and the number of bars without market value.
std::pair<std::vector<std::uint8_t>, std::int64_t> apply_filters(std::span<const std::uint8_t> entries,
                                                                 const Payload& p, const EntryFilters& filters);

// Calls f(row, bar) for every bar of one symbol (`ords`, its day numbers,
// ascending) that falls on a day of `day_ords` (ascending): that day's row
// and the bar's position, in order. Both lists ascend, so one merge walk
// finds them; a symbol's result holds exactly these pairs.
template <class F>
void for_each_bar_on_axis(std::span<const std::int64_t> ords, std::span<const std::int64_t> day_ords, F&& f) {
  for (std::size_t i = 0, at = 0; i < ords.size(); ++i) {
    while (at < day_ords.size() && day_ords[at] < ords[i]) ++at;
    if (at == day_ords.size()) return;
    if (day_ords[at] == ords[i]) f(at, i);
  }
}

struct Result {
  std::string symbol;
  std::vector<std::int32_t> idx, pos;
  std::vector<std::uint8_t> entry, exit;
  std::optional<std::vector<double>> rank;
  std::int64_t mv_missing = 0;
  bool skipped = false;
};

Result compute_one(Strategy& strategy, const Payload& p, std::span<const std::int64_t> day_ords,
                   const EntryFilters& filters);

struct SignalsAnswer {
  std::vector<Result> results;   // payload order
  std::vector<std::string> log;  // at most 200 lines
};

class Pool;

struct RunOptions {
  Pool* pool = nullptr;
  std::function<void()> cancel_check;                   // throws to cancel
  std::function<void(std::size_t, std::size_t)> progress;  // batches done, batches
  double limit_sec = TOTAL_LIMIT_SEC;
};

// Blocks without a pool run in this process: in the calling thread, helped
// by one thread per further processor it may use when there is more than one
// batch (same results, in payload order); code always runs in worker
// processes (without a pool, a pool of one made for the call).
SignalsAnswer run_signals(const StrategySpec& spec, const PayloadSet& payloads, std::span<const std::int64_t> day_ords,
                          const EntryFilters& filters, const RunOptions& options = {});

// The calling-thread road over payloads [first, first + count) (also what a
// worker does with one task); log lines are appended. A set mapped whole is
// read in place; otherwise scratch, when given, lends its memory to the
// batch read and keeps it for the next call.
std::vector<Result> compute_batch(Strategy& strategy, const PayloadSet& payloads, std::size_t first, std::size_t count,
                                  std::span<const std::int64_t> day_ords, const EntryFilters& filters,
                                  const std::function<void()>& before_call = {}, PayloadBatch* scratch = nullptr);

// The errors of this module.
QxError timeout_error();
QxError worker_failed(const std::string& how);
// A worker whose message broke the protocol (`what` goes to the detail).
QxError worker_broke_protocol(const std::string& what);

}  // namespace qx::strategy
