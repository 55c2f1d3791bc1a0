// The one place where the backend reads what a pool worker sends. A worker
// runs strategy code, and that code can write frames of its own onto the
// worker's channel: every message is a stranger's input. Each function here
// decodes one kind of message and checks it whole before the caller uses a
// single number of it; on anything an honest worker could not have sent it
// throws the protocol breach (worker_broke_protocol: WORKER_FAILED,
// "策略计算进程发来不合约定的消息，已被终止", the reason in the detail), and
// the pool kills the worker and fails the computation.
//
// A task's results must be those of the symbols sent, in the order sent,
// each with idx, pos, entry, exit (and rank when present) of one length,
// idx and pos exactly the symbol's bars that fall on the day axis (so every
// idx is a row of the axis and every pos a bar of that symbol), flags 0 or
// 1, and a missing-value count within the symbol's bars; texts are valid
// UTF-8 of at most kMaxTextBytes, and counts within the bounds of
// messages.h. A frame that keeps to all of this carries only the strategy's
// own signals. Stateless; safe from any thread.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.h"
#include "services/strategy_code/channel.h"
#include "services/strategy_code/messages.h"
#include "services/strategy_code/signals.h"

namespace qx::strategy {

// A 'D' message: one task's results and the strategy's log lines.
struct TaskAnswer {
  std::vector<Result> results;
  std::vector<std::string> log;
};

// Decodes and checks the body of a 'D' message answering the task that sent
// `sent` over the day axis `day_ords`.
TaskAnswer read_results(std::string_view body, std::span<const SentSymbol> sent,
                        std::span<const std::int64_t> day_ords);
// The checks of read_results on results already decoded.
void check_results(std::span<const Result> results, std::span<const SentSymbol> sent,
                   std::span<const std::int64_t> day_ords);
// Log lines: at most kMaxLogLines, each a bounded valid text.
void check_log(std::span<const std::string> lines);
// The body of an 'I' message: a loaded strategy's description.
StrategyInfo read_info(std::string_view body);
// The body of an 'E' message: a failure as the worker reported it (a code of
// capitals, digits and underscores, a 4xx or 5xx status, bounded texts).
QxError read_error(std::string_view body);
// 'R' (ready) carries nothing.
void check_status(const Message& m);
// The body of an 'S' message: the number of the strategy call begun. A
// worker numbers the calls of one piece of work from 0 (loading the
// strategy, then one call per symbol of a task) and announces each once, in
// turn, so the number must be `next` and below `calls` (the calls the work
// may make: 1 and the task's symbols, 1 to describe, 0 while the worker
// holds none). Anything else is the strategy announcing calls of its own, to
// keep its clock from running out.
void check_call_begun(const Message& m, std::uint64_t next, std::uint64_t calls);

// The worker's side: a text cut to kMaxTextBytes on a character boundary.
std::string fit_text(std::string_view text);

}  // namespace qx::strategy
