#include "services/strategy_code/pool.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <re2/re2.h>

#include "core/base/errors.h"
#include "core/base/log.h"
#include "services/strategy_code/code_mode.h"
#include "services/strategy_code/message_check.h"

namespace qx::strategy {
namespace {

using Steady = std::chrono::steady_clock;

// A strategy call may run this much past its own limit before its worker is
// killed: the interval timer in the worker answers first, unless the code
// catches it or sits in a long native call.
constexpr auto kWatchdogGrace = std::chrono::seconds(1);
// The longest a computation waits for its workers before it looks at its
// clocks and asks the cancellation check again.
constexpr auto kCheckEvery = std::chrono::seconds(1);
// The longest a message's body may take to arrive: a call and its grace.
constexpr auto kBodyTime = std::chrono::duration_cast<Steady::duration>(
    std::chrono::duration<double>(PER_CALL_SEC) + kWatchdogGrace);
const log::Logger lg("quibex.strategy.pool");
constexpr int kMessagesPerRound = 16;

// The processors this process may run on (a pinned process gets fewer than
// the machine has).
std::size_t usable_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A failure as a worker reported it, as the user is shown it. A code
// worker's channel is within the strategy's reach, so only the texts the code
// runtime itself writes pass unchanged: a check failure only while no code
// of the strategy has run in that worker yet (the worker checks before it
// runs anything), the result and parameter checks by their fixed wording,
// and failures that already say they are the strategy's. Anything else may
// have been written by the strategy and is shown as its failure.
QxError reported_failure(const StrategySpec& spec, const Message& m, bool code_ran) {
  QxError e = read_error(m.body);
  if (spec.blocks()) return e;
  // RE2: the text is the worker's (up to kMaxTextBytes).
  static const re2::RE2 fixed(
      "策略代码运行超时|signals 应返回 \\(entry, exit\\) 两个序列|(entry|exit) 的长度应与 df 相同（\\d+），实际是 \\d+|"
      "rank 的长度应与 df 相同（\\d+）|PARAMS 应为 \\{名称: 数字\\}");
  const std::string& text = e.message();
  if ((e.code() == "CODE_INVALID" && !code_ran) || text.starts_with("策略代码出错（") ||
      (e.code().starts_with("CODE_") && re2::RE2::FullMatch(text, fixed)))
    return e;
  return QxError("CODE_RUNTIME", 400, "策略代码出错（" + text + "）", Json{{"line", nullptr}});
}

void append_log(std::vector<std::string>& log, std::vector<std::string> lines) {
  for (auto& l : lines) {
    if (log.size() >= kMaxLogLines) return;
    log.push_back(std::move(l));
  }
}

}  // namespace

struct Pool::Slot {
  std::unique_ptr<WorkerProcess> proc;
  bool ready = false;
  std::uint64_t segment = 0;  // the payload set it holds
  long batch = -1;            // the batch it computes, -1 when idle
  std::uint64_t calls = 0;    // the strategy calls its work may make, 0 when idle
  std::uint64_t begun = 0;    // the calls of that work announced so far
  std::optional<Steady::time_point> call_deadline;
  bool code_ran = false;  // a strategy call has begun in it
};

namespace {

// The worker's next message, waiting at most wait_ms for one to begin; its
// body must be in by the worker's call deadline (the watchdog's), or within
// a call's time when no call runs, and never after the computation's
// remaining time. A worker that has gone or broke the protocol fails the
// computation: the caller's failure path kills it.
std::optional<Message> next_message(Pool::Slot& s, int wait_ms, Steady::time_point now, Steady::duration remaining) {
  Steady::duration body = s.call_deadline ? *s.call_deadline - now : kBodyTime;
  body = std::clamp<Steady::duration>(std::min(body, remaining), Steady::duration::zero(), kBodyTime);
  try {
    auto m = s.proc->channel().receive(wait_ms, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(body).count()));
    // No message from a worker carries a descriptor.
    if (m && m->fd >= 0) {
      ::close(m->fd);
      throw ChannelBroken("a descriptor from the worker");
    }
    return m;
  } catch (const ChannelClosed&) {
    throw worker_failed(s.proc->how_ended());
  } catch (const ChannelBroken& e) {
    lg.warning("strategy worker {} broke the protocol: {}", s.proc->pid(), e.what());
    throw worker_broke_protocol(e.what());
  }
}

// Hands the worker work that makes at most `calls` strategy calls. A code
// worker's clock starts here (`call_time`: a call and its grace): it must
// announce the work's first call within it. A worker still inside a call of
// earlier work (its strategy wrote that work's answer itself and holds its
// timer off) never reads this work, and without a clock it would hold it
// for the computation's whole time. Block workers announce no calls.
void hand_work(Pool::Slot& s, char kind, std::string_view body, std::uint64_t calls,
               std::optional<Steady::duration> call_time, const Clock& clock) {
  s.proc->channel().send(kind, body);
  s.calls = calls;
  s.begun = 0;
  if (call_time) s.call_deadline = clock.monotonic() + *call_time;
}

// The time a worker of `mode` has to announce the first call of work handed
// to it: none for block workers.
std::optional<Steady::duration> first_call_time(WorkerMode mode, Steady::duration call_limit) {
  if (mode != WorkerMode::code) return std::nullopt;
  return call_limit + kWatchdogGrace;
}

// The messages every exchange may see: ready (once), a strategy call begun
// (its watchdog starts; only the calls the work holds, each once: a call
// announced again would restart its own clock) and a failure. True when m
// was one of them.
bool take_status(Pool::Slot& s, const Message& m, const StrategySpec& spec, Steady::duration call_limit,
                 const Clock& clock) {
  if (m.kind == 'R') {
    check_status(m);
    if (s.ready) throw worker_broke_protocol("ready twice");
    s.ready = true;
  } else if (m.kind == 'S') {
    check_call_begun(m, s.begun, s.calls);
    ++s.begun;
    s.call_deadline = clock.monotonic() + call_limit + kWatchdogGrace;
    s.code_ran = true;
  } else if (m.kind == 'E') {
    throw reported_failure(spec, m, s.code_ran);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int pool_size(std::optional<unsigned> cpus) {
  int n = cpus && *cpus > 0 ? static_cast<int>(*cpus) : 2;
  return std::max(1, std::min(4, n - 2));
}

bool wants_pool(const StrategySpec& spec, std::size_t loaded_symbols) {
  return !spec.blocks() || loaded_symbols >= 200;
}

Pool::Pool(WorkerMode mode, int size, std::shared_ptr<const Clock> clock, WorkerWait wait)
    : mode_(mode),
      size_(std::max(1, size)),
      clock_(clock ? std::move(clock) : system_clock()),
      wait_(wait ? std::move(wait) : [](std::span<pollfd> channels, std::chrono::milliseconds at_most) {
        return ::poll(channels.data(), channels.size(), static_cast<int>(at_most.count()));
      }) {}

Pool::~Pool() { stop(); }

void Pool::stop() {
  for (auto& s : slots_) s->proc->kill();
  slots_.clear();
}

std::vector<pid_t> Pool::pids() const {
  std::vector<pid_t> out;
  for (const auto& s : slots_)
    if (s->proc->alive()) out.push_back(s->proc->pid());
  return out;
}

void Pool::start_missing() {
  if (!folder_) folder_ = std::make_unique<EmptyFolder>();
  while (static_cast<int>(slots_.size()) < size_) {
    auto slot = std::make_unique<Slot>();
    slot->proc = std::make_unique<WorkerProcess>(mode_, folder_->path());
    slots_.push_back(std::move(slot));
  }
}

SignalsAnswer Pool::run(const StrategySpec& spec, const PayloadSet& payloads, std::span<const std::int64_t> day_ords,
                        const EntryFilters& filters, const RunOptions& options) {
  const Clock& clock = *clock_;
  const auto start = clock.monotonic();
  const auto limit = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(options.limit_sec));
  const std::size_t batches = (payloads.size() + CHUNK - 1) / CHUNK;
  std::vector<std::optional<std::vector<Result>>> done_batches(batches);
  std::vector<std::string> log;
  std::vector<SentSymbol> sent;  // a batch's symbols and days, its memory reused
  std::size_t next = 0, finished = 0;
  const auto call_limit = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(PER_CALL_SEC));
  const auto first_call = first_call_time(mode_, call_limit);
  try {
    start_missing();
    while (finished < batches) {
      const auto now = clock.monotonic();
      if (now - start >= limit) throw timeout_error();
      for (auto& s : slots_) {
        if (!s->ready || s->batch >= 0 || next >= batches) continue;
        if (s->segment != payloads.id()) {
          ByteWriter w;
          w.put<std::uint64_t>(payloads.id());
          s->proc->channel().send('P', w.bytes(), payloads.fd());
          s->segment = payloads.id();
        }
        Task t{payloads.id(), next * CHUNK, std::min(CHUNK, payloads.size() - next * CHUNK), spec, filters,
               std::vector<std::int64_t>(day_ords.begin(), day_ords.end())};
        ByteWriter w;
        put_task(w, t);
        // Loading the strategy, then one call per symbol.
        hand_work(*s, 'T', w.bytes(), 1 + t.count, first_call, clock);
        s->batch = static_cast<long>(next++);
      }
      auto wait = std::min<Steady::duration>(kCheckEvery, limit - (now - start));
      for (auto& s : slots_)
        if (s->call_deadline) wait = std::min<Steady::duration>(wait, *s->call_deadline - now);
      std::vector<pollfd> fds;
      for (auto& s : slots_) fds.push_back({s->proc->channel().fd(), POLLIN, 0});
      const auto ms = std::max(std::chrono::milliseconds::zero(), std::chrono::ceil<std::chrono::milliseconds>(wait));
      int r = wait_(fds, ms);
      if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll workers");
      for (std::size_t i = 0; r > 0 && i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Slot& s = *slots_[i];
        // Everything the worker has already written is read before its end
        // counts: its last words may be a strategy's failure. A few messages
        // a round, so that a worker that never stops writing cannot keep the
        // clocks and the cancellation from being looked at.
        for (int k = 0; k < kMessagesPerRound; ++k) {
          const auto at = clock.monotonic();
          std::optional<Message> m = next_message(s, 0, at, limit - (at - start));
          if (!m) break;
          if (take_status(s, *m, spec, call_limit, clock)) continue;
          if (m->kind == 'D' && s.batch >= 0) {
            const auto b = static_cast<std::size_t>(s.batch);
            // What the task sent, read back from the segment: the answer is
            // checked against it before any of its numbers is kept.
            sent.resize(std::min(CHUNK, payloads.size() - b * CHUNK));
            for (std::size_t i = 0; i < sent.size(); ++i) payloads.read_days(b * CHUNK + i, sent[i]);
            TaskAnswer answer = read_results(m->body, sent, day_ords);
            done_batches[b] = std::move(answer.results);
            append_log(log, std::move(answer.log));
            s.batch = -1;
            s.calls = 0;
            s.call_deadline.reset();
            ++finished;
            if (options.progress) options.progress(finished, batches);
          } else {
            throw worker_broke_protocol(std::string("unexpected message kind ") + std::to_string(m->kind));
          }
        }
      }
      const auto after = clock.monotonic();
      for (auto& s : slots_)
        if (s->call_deadline && after >= *s->call_deadline) throw timeout_error();
      if (options.cancel_check) options.cancel_check();
    }
  } catch (...) {
    stop();
    throw;
  }
  SignalsAnswer answer;
  answer.results.reserve(payloads.size());
  for (auto& b : done_batches)
    for (auto& x : *b) answer.results.push_back(std::move(x));
  answer.log = std::move(log);
  return answer;
}

StrategyInfo Pool::describe(const StrategySpec& spec, double limit_sec) {
  const Clock& clock = *clock_;
  const auto start = clock.monotonic();
  const auto limit = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(limit_sec));
  const auto call_limit = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(PER_CALL_SEC));
  try {
    start_missing();
    Slot& s = *slots_.front();
    bool sent = false;
    for (;;) {
      auto now = clock.monotonic();
      if (now - start >= limit || (s.call_deadline && now >= *s.call_deadline)) throw timeout_error();
      if (s.ready && !sent) {
        ByteWriter w;
        put_spec(w, spec);
        hand_work(s, 'L', w.bytes(), 1, first_call_time(mode_, call_limit), clock);
        sent = true;
      }
      std::optional<Message> m = next_message(s, 200, now, limit - (now - start));
      if (!m) continue;
      if (take_status(s, *m, spec, call_limit, clock)) continue;
      if (m->kind == 'I' && sent) {
        return read_info(m->body);
      } else {
        throw worker_broke_protocol(std::string("unexpected message kind ") + std::to_string(m->kind));
      }
    }
  } catch (...) {
    stop();
    throw;
  }
}

std::unique_ptr<Pool> make_pool(std::string_view mode, std::optional<int> size) {
  auto m = mode == "blocks" ? WorkerMode::blocks : WorkerMode::code;
  // Sized by the processors this process may run on: a backend held to two
  // of a machine's cores (pinned, or in a container's set) gets the pool of a
  // two-core machine, not four workers taking turns on two cores.
  return std::make_unique<Pool>(m, size ? *size : pool_size(static_cast<unsigned>(usable_cpus())));
}

StrategyInfo build(const StrategySpec& spec) {
  if (spec.blocks()) return info_of(*build_blocks(spec));
  Pool one(WorkerMode::code, 1);
  return one.describe(spec, TOTAL_LIMIT_SEC);
}

SignalsAnswer run_signals(const StrategySpec& spec, const PayloadSet& payloads, std::span<const std::int64_t> day_ords,
                          const EntryFilters& filters, const RunOptions& options) {
  if (options.pool) return options.pool->run(spec, payloads, day_ords, filters, options);
  if (!spec.blocks()) {
    // No strategy code runs in the backend: a pool of one for this call.
    Pool one(WorkerMode::code, 1);
    return one.run(spec, payloads, day_ords, filters, options);
  }
  // Block strategies are pure functions of one symbol's bars, so batches
  // are shared out among this thread and helper threads (one per further
  // processor this process may use) and put back in batch order: the answer
  // is the same bits as one thread's. This thread checks for cancellation
  // before each batch it takes and reports the batches done so far; helpers
  // stop taking batches once anything failed.
  const std::size_t batches = (payloads.size() + CHUNK - 1) / CHUNK;
  // Read in place: the set stays mapped for the next computation over it.
  if (batches > 0) payloads.map_whole();
  std::vector<std::vector<Result>> parts(batches);
  std::vector<std::vector<std::string>> logs(batches);
  std::atomic<std::size_t> next{0}, done{0};
  std::atomic<bool> stop{false};
  auto one = [&](std::size_t b) {
    auto strategy = build_blocks(spec);
    parts[b] = compute_batch(*strategy, payloads, b * CHUNK, std::min(CHUNK, payloads.size() - b * CHUNK), day_ords,
                             filters);
    logs[b] = strategy->log();
    ++done;
  };
  const std::size_t helpers = batches > 1 ? std::min(batches, usable_cpus()) - 1 : 0;
  std::vector<std::exception_ptr> failed(helpers);
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (std::size_t b; !stop && (b = next++) < batches;) one(b);
      } catch (...) {
        failed[t] = std::current_exception();
        stop = true;
      }
    });
  }
  std::exception_ptr mine;
  std::size_t reported = 0;
  auto report = [&] {
    const std::size_t d = done;
    if (options.progress && d > reported) options.progress(d, batches);
    reported = std::max(reported, d);
  };
  try {
    for (std::size_t b; !stop && (b = next++) < batches;) {
      if (options.cancel_check) options.cancel_check();
      one(b);
      report();
    }
  } catch (...) {
    mine = std::current_exception();
    stop = true;
  }
  for (auto& th : threads) th.join();
  if (mine) std::rethrow_exception(mine);
  // The first failure in batch order is not knowable once helpers stop
  // early; any one of them fails the whole computation.
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);
  report();
  SignalsAnswer answer;
  answer.results.reserve(payloads.size());
  for (std::size_t b = 0; b < batches; ++b) {
    for (auto& r : parts[b]) answer.results.push_back(std::move(r));
    append_log(answer.log, std::move(logs[b]));
  }
  return answer;
}

}  // namespace qx::strategy
