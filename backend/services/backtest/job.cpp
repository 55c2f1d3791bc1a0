/*
 * Wraps a run function into a job and records each stage of it in the run store: running, then the
 * written tables, then one final state. Whatever is thrown on the way ends in a single handler,
 * which marks the run failed or cancelled and passes the exception on, so the run's row and the
 * job agree. The remaining functions build what such a run needs from the runtime: options tied to
 * the job's context, the store, and look-ups for universe members.
 */
#include "services/backtest/job.h"

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/utf8.h"
#include "core/jobs/job.h"
#include "core/jobs/job_manager.h"
#include "data/store/groups_repo.h"
#include "services/backtest/metrics.h"
#include "services/market/watchlists.h"

namespace qx::backtest {

namespace {
// The reason a failed run shows: the user's words for the failure (the job's
// log line keeps the failure's own text).
std::string failure_text(const std::exception& e) {
  // The cut is made by a UTF-8 helper because the limit is in bytes and these messages may hold
  // multi-byte characters.
  return std::string(utf8_prefix(user_error(e).message(), FAILURE_TEXT_MAX));
}
}  // namespace

JobFn job(std::shared_ptr<RunStore> store, std::string run_id, RunFn fn) {
  return [store = std::move(store), run_id = std::move(run_id), fn = std::move(fn)](jobs::JobContext& ctx) -> Json {
    try {
      store->set_status(run_id, "running");
      RunResult result = fn(ctx);
      ctx.progress(950, 1000, "写入结果");
      std::vector<std::string> lines = result.log;
      lines.insert(lines.end(), result.warnings.begin(), result.warnings.end());
      // The files go before the succeeded state, so a run is not shown as finished without its
      // tables. A refused write is treated as a cancellation and goes through the handler below.
      if (!store->write(run_id, result.frames, lines)) throw jobs::JobCancelled();
      store->finish(run_id, "succeeded", &result.metrics, result.warnings);
      // Metrics without a total return give a null headline instead of calling core on them.
      Json headline = result.metrics.is_object() && result.metrics.contains("total_ret_pct") ? core(&result.metrics)
                                                                                              : Json();
      return Json{{"run_id", run_id}, {"metrics", headline}};
    } catch (const std::exception& e) {
      // Any exception counts as a cancellation once the job has been cancelled, since stopping
      // work midway may surface as some other error.
      const bool cancelled = dynamic_cast<const jobs::JobCancelled*>(&e) != nullptr || ctx.cancelled();
      try {
        if (cancelled) store->finish(run_id, "cancelled");
        else store->finish(run_id, "failed", nullptr, {failure_text(e)});
      } catch (...) {
        // The row may be gone (deleted while running); the job still ends as it failed.
      }
      // Rethrows the original exception, not one swallowed by the inner handler, so the job
      // manager sees the real cause.
      throw;
    }
  };
}

// Both callbacks hold the context by reference, so the options must not be used after the job
// function has returned.
RunOptions run_options(jobs::JobContext& ctx, std::optional<SysTime> now) {
  RunOptions o;
  o.now = now;
  o.check_cancelled = [&ctx] { ctx.check_cancelled(); };
  o.progress = [&ctx](int permille, const std::string& message) { ctx.progress(permille, 1000, message); };
  return o;
}

std::shared_ptr<RunStore> run_store(Runtime& rt) {
  if (!rt.sqlite || !rt.duck || !rt.paths) throw internal_error();
  // The store's clock keeps a plain pointer to the runtime, which must therefore outlive the
  // store, even though the store itself is shared.
  Runtime* r = &rt;
  return std::make_shared<RunStore>(rt.sqlite, rt.duck, rt.paths->backtests_dir(), [r] { return r->now(); });
}

// Each look-up captures its own copy of the repository handle rather than the runtime, and gives
// an empty list when that handle is null.
UniverseSources universe_sources(Runtime& rt) {
  UniverseSources s;
  auto groups = rt.groups;
  s.index_members = [groups](std::string_view index) {
    if (!groups) return std::vector<std::string>{};
    auto out = groups->index_members(index);
    std::sort(out.begin(), out.end());
    return out;
  };
  s.sp500 = [groups] {
    std::vector<std::string> out;
    if (!groups) return out;
    Table t = groups->members("gics");
    if (const Column* c = t.find("symbol")) {
      // Rows without a symbol are skipped; the sort must precede the removal of duplicates, which
      // only drops adjacent equals.
      for (std::size_t i = 0; i < t.rows(); ++i)
        if (auto v = c->text(i)) out.emplace_back(*v);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  auto watch = rt.watchlists;
  s.watchlist = [watch](std::optional<std::int64_t> group_id) {
    std::vector<std::string> out;
    if (!watch) return out;
    // A group id limits the list to that group; without one all watched symbols are taken. Order
    // and duplicates are left alone here, because universe() filters by market, sorts and removes
    // repeats afterwards.
    if (group_id) {
      for (const auto& item : watch->group(*group_id).items) out.push_back(item.symbol);
    } else {
      for (const auto& sym : watch->all_symbols()) out.push_back(sym);
    }
    return out;
  };
  return s;
}

Json settings_json(const schemas::BacktestSettings& settings) { return schema::to_json(settings); }

}  // namespace qx::backtest
