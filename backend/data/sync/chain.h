// The first-run chain: the one-off history jobs hand over to each other once
// per data folder (history backfill, then the sentiment and feature
// histories, then the preset performance history, then the signal history).
// Each follow-up module's `maybe_trigger` submits its task unless the runtime
// has no scheduler, the task already has a task-level success row, or the
// task is not enabled in this build (its body is not installed yet: logged,
// and a later complete run of the earlier link triggers it again).
//
// Callers: cn_backfill (sentiment_backfill and features), the ends of the
// follow-up jobs. Thread-safety: safe from any job thread. Never throws:
// nothing in the chain may fail the job that calls it.
#pragma once
#include <string_view>

namespace qx {
struct Runtime;
}

namespace qx::sync {

// Submits task_id under the rules above; true when it was submitted.
bool maybe_trigger_task(Runtime& rt, std::string_view task_id);

namespace sentiment_backfill {
bool maybe_trigger(Runtime& rt);  // submits "sentiment_backfill"
}
namespace features {
bool maybe_trigger(Runtime& rt);  // submits "features_backfill"
}
namespace perf_backfill {
bool maybe_trigger(Runtime& rt);  // submits "perf_backfill"
}
namespace signals {
bool maybe_trigger(Runtime& rt);  // submits "signals_backfill"
}

}  // namespace qx::sync
