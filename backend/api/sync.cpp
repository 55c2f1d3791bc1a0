// Sync-task routes (/api/v1/sync): the task registry's rows with their next
// run, and running one task by hand through the scheduler (or, in a runtime
// without one, through the job manager as the scheduler would).
#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "core/scheduler/scheduler.h"
#include "data/store/sync_state_repo.h"
#include "schemas/sync.h"

namespace qx::api {
namespace {

constexpr std::string_view kSyncSource = "computed";

const sched::TaskRegistry& registry_of(const Runtime& rt) {
  return rt.scheduler ? rt.scheduler->registry() : rt.registry();
}

}  // namespace

void add_sync_routes(RouteGroup& g) {
  g.get("/tasks", [](const Call& call) {
     const auto& reg = registry_of(call.rt);
     std::vector<schemas::SyncTaskInfo> out;
     out.reserve(reg.rows().size());
     for (const auto& row : reg.rows()) {
       schemas::SyncTaskInfo info;
       info.id = std::string(row.id);
       info.name = row.name();
       info.schedule_text = std::string(row.schedule_text);
       info.phase_no = row.phase_no;
       info.enabled = reg.enabled(row.id);
       info.runnable = row.runnable;
       if (info.enabled && call.rt.scheduler) {
         if (auto next = call.rt.scheduler->next_run_at(row.id)) info.next_run_at = ZonedTime::utc(*next);
       }
       // The task as a whole is the sync state's row with the empty scope.
       if (call.rt.sync_state) {
         if (auto st = call.rt.sync_state->get(row.id, "")) {
           if (st->last_success_at) info.last_success_at = ZonedTime::utc(*st->last_success_at);
           info.last_error = st->last_error;
         }
       } else if (call.rt.slots.sync_last_success) {
         if (auto last = call.rt.slots.sync_last_success(row.id)) info.last_success_at = ZonedTime::utc(*last);
       }
       out.push_back(std::move(info));
     }
     return envelope(call.rt, kSyncSource, std::move(out));
   }).summary("同步任务列表");

  g.post("/tasks/{task_id}/run", [](const Call& call, const schemas::TaskPath& p) {
     const auto& reg = registry_of(call.rt);
     const sched::TaskDef* row = reg.get(p.task_id);
     if (!row) throw not_found("sync_task", p.task_id);
     if (!reg.enabled(row->id)) {
       throw conflict("task_disabled", "该任务将在第 " + std::to_string(row->phase_no) + " 期启用");
     }
     if (!row->runnable) throw conflict("task_not_runnable", "该任务不能手动运行");
     // An active job of the task answers with its id; no second job starts.
     // A runtime that runs without its scheduler still runs the task now,
     // through its job manager in the same way.
     if (call.rt.scheduler) return envelope(call.rt, kSyncSource, JobRef{call.rt.scheduler->submit(row->id)});
     if (!call.rt.jobs) throw std::logic_error("the runtime has no job manager");
     return envelope(call.rt, kSyncSource, JobRef{sched::submit_task(*call.rt.jobs, reg, &call.rt, row->id)});
   }).summary("手动运行同步任务");
}

}  // namespace qx::api
