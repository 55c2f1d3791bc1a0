// The messages between the backend and a pool worker, on top of the byte
// encoding of wire.h.
//
// Backend to worker: 'P' a payload segment (its descriptor attached, body:
// its id); 'T' a task (segment id, first payload, count, spec, filters, day
// axis); 'L' load a strategy and describe it (spec).
// Worker to backend: 'R' ready; 'S' a strategy call starts (the watchdog's
// clock; body: the call's number within the task or description,
// message_check.h); 'D' a task's results and log lines; 'I' a loaded
// strategy's description; 'E' a failure (a QxError, whole).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "services/strategy_code/signals.h"
#include "services/strategy_code/wire.h"

namespace qx::strategy {

// Bounds of what a worker sends (and kMaxTextBytes of wire.h): the print
// lines a strategy keeps and the parameters of a strategy. The worker keeps
// within them; the backend refuses more while decoding, before any of it is
// held.
inline constexpr std::size_t kMaxLogLines = 200;
inline constexpr std::size_t kMaxParams = 1000;

struct Task {
  std::uint64_t segment = 0;
  std::uint64_t first = 0, count = 0;
  StrategySpec spec;
  EntryFilters filters;
  std::vector<std::int64_t> day_ords;
};

// What the backend learns of a built strategy without holding it.
struct StrategyInfo {
  ParamMap params;
  RiskValues risk{};
  EntryFilters filters;
  std::vector<std::string> entry_reason, exit_reason, log;
};

void put_spec(ByteWriter& w, const StrategySpec& s);
StrategySpec get_spec(ByteReader& r);
void put_task(ByteWriter& w, const Task& t);
Task get_task(ByteReader& r);
void put_results(ByteWriter& w, const std::vector<Result>& results, const std::vector<std::string>& log);
// Fails unless the message holds exactly `expected` results.
void get_results(ByteReader& r, std::size_t expected, std::vector<Result>& results, std::vector<std::string>& log);
void put_info(ByteWriter& w, const StrategyInfo& info);
StrategyInfo get_info(ByteReader& r);
StrategyInfo info_of(const Strategy& s);

}  // namespace qx::strategy
