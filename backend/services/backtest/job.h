// A backtest as a job of kind `backtest`: the wrapper that moves its run
// through running to succeeded, failed or cancelled, writes the result
// tables and log through the run store, and maps the job's cancellation and
// progress onto a run; plus the runtime's views a run needs (its store, the
// universe sources, the settings as stored).
//
// The wrapper's job function runs on a job-manager thread; a failure or
// cancellation finishes the run (failed: the message cut to 500 characters
// as its only warning; cancelled: no warnings) and is passed on to the job
// manager. A run deleted while its job writes leaves no folder.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "services/backtest/load.h"
#include "services/backtest/run_store.h"
#include "services/backtest/runner.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::backtest {

inline constexpr std::size_t FAILURE_TEXT_MAX = 500;
// The reason of a run the backend did not live to finish.
inline constexpr std::string_view INTERRUPTED_TEXT = "数据服务在计算中意外退出，这次回测没有完成";

using RunFn = std::function<RunResult(jobs::JobContext&)>;
using JobFn = std::function<Json(jobs::JobContext&)>;

// The job of one run: runs fn, writes its files and finishes the run. A
// failed run's one warning is the failure's message in the user's words (a
// QxError's own, "磁盘空间不足" for a full disk, else the generic internal
// one), cut to FAILURE_TEXT_MAX bytes.
JobFn job(std::shared_ptr<RunStore> store, std::string run_id, RunFn fn);

// Cancellation checks and 1000-scale progress of a run reported to the job.
RunOptions run_options(jobs::JobContext& ctx, std::optional<SysTime> now = std::nullopt);

std::shared_ptr<RunStore> run_store(Runtime& rt);
UniverseSources universe_sources(Runtime& rt);
// Every settings member, defaults included, dates as ISO text.
Json settings_json(const schemas::BacktestSettings& settings);

}  // namespace qx::backtest
