// The A-share history backfill (task `cn_backfill`): loads, once, the full
// daily history of every A-share stock - raw bars, the adjustment factors,
// share counts and the valuation history - through the per-symbol loader
// (backfill_one of the security lookup), the watchlist first, then the CSI
// 300 and CSI 500 members, then (scope "all") every other stock. Resumable:
// the loader writes each symbol's success row last, so a stopped, cancelled or
// killed run continues with the symbols not yet marked, and a symbol killed
// half-way is reloaded whole (the loader replaces its history).
//
// While every source is skipped for an open breaker or a cooldown, the run
// waits (PAUSE_SECONDS at a time, cancellable) instead of failing symbols;
// after MAX_PAUSE_SECONDS of waiting since the last success it stops as
// paused. A pass with at most FAILED_OK_RATIO failed symbols and no stop is
// complete and starts the first-run chain; only a pass with no failure and no
// stop marks the task-level success.
//
// Callers: the task registry (run), the status route and the data-readiness
// notes (progress), the end-of-day valuation and holder jobs (ordered_symbols).
// Thread-safety: run on a job thread; progress and ordered_symbols from any
// thread. set_backfill_one once at start.
#pragma once
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::sync::cn_backfill {

inline constexpr std::string_view TASK = "cn_backfill";
inline constexpr std::array<std::string_view, 2> BLOCKED = {"circuit_open", "source_cooldown"};
inline constexpr double PAUSE_SECONDS = 120;
inline constexpr double MAX_PAUSE_SECONDS = 3600;
inline constexpr double FAILED_OK_RATIO = 0.02;
inline constexpr std::string_view SCOPE_SETTING = "data.cn_backfill_scope";
// The index members that come right after the watchlist, in this order.
inline constexpr std::array<std::string_view, 2> CORE_INDICES = {"SH:000300", "SH:000905"};

// The per-symbol history load with valuation: returns when the symbol's whole
// history is stored and its success row (task cn_backfill, scope symbol) is
// written; throws QxError (SOURCE_UNAVAILABLE with the router's attempts) when
// a source fails, anything else for a fault.
using BackfillOneFn = std::function<void(Runtime& rt, const std::string& symbol)>;
// Installing a loader also installs the task's body (the task is enabled from then on).
void set_backfill_one(BackfillOneFn fn);
// True once a loader is installed.
bool has_backfill_one();

// What a complete pass starts; null (the default): the first-run chain's
// sentiment_backfill and features links. Tests record the call instead.
void set_on_complete(std::function<void(Runtime& rt)> fn);

// The work order for a scope ("core" or anything else for all).
std::vector<std::string> ordered_symbols(const Runtime& rt, std::string_view scope);
// {"market": "cn", "done", "total"} over the current work order of the scope setting.
Json progress(const Runtime& rt);
// True when the error is SOURCE_UNAVAILABLE whose attempts (those of
// implementations built in this program) were all skipped as BLOCKED, and
// there was at least one such attempt.
bool all_attempts_blocked(const Json* detail);

// The job: result {total, done, failed, scope, paused, date}. Fails with
// "per-symbol history load is not built" when no loader was installed.
Json run(Runtime& rt, jobs::JobContext& ctx);

}  // namespace qx::sync::cn_backfill
