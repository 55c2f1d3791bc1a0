#include "services/market/overview_hooks.h"

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/log.h"
#include "core/jobs/job.h"
#include "core/scheduler/task_registry.h"
#include "core/app/schema.h"
#include "data/flowsync/flow_jobs.h"
#include "data/sync/eod_hooks.h"
#include "services/market/breadth.h"
#include "services/market/history.h"
#include "services/market/sentiment.h"

namespace qx::market {
namespace {

Json run_sentiment_backfill(Runtime& rt, jobs::JobContext& ctx) {
  ctx.progress(0, 3, "A 股");
  std::int64_t cn_days = backfill_cn(rt);
  ctx.check_cancelled();
  ctx.progress(1, 3, "美股");
  std::int64_t us_days = backfill_us(rt);
  ctx.check_cancelled();
  ctx.progress(2, 3, "情绪温度");
  recompute(rt, "cn");
  recompute(rt, "us");
  return Json{{"cn_days", cn_days}, {"us_days", us_days}};
}

}  // namespace

void install_overview_hooks() {
  auto& h = flowsync::flow_hooks();
  h.compute_cn_breadth = [](Runtime& rt) {
    BreadthResult r = compute_cn_breadth(rt);
    flowsync::LiveBreadth live;
    live.up = r.breadth.up;
    live.down = r.breadth.down;
    live.flat = r.breadth.flat;
    live.amount = r.breadth.amount;
    return std::make_pair(r.breadth.date.days, live);
  };
  h.recompute = [](Runtime& rt, std::string_view market, std::int32_t from) { recompute(rt, market, from); };
  auto& e = sync::eod_hooks();
  e.compute_cn_breadth = [](Runtime& rt, const FetchResult* spot, SysTime now) {
    return schema::to_json(compute_cn_breadth(rt, spot, now).breadth);
  };
  e.save_breadth = [](Runtime& rt, const Json& b) { save_breadth(rt, schema::from_json<schemas::Breadth>(b)); };
  e.update_us_latest = [](Runtime& rt) { update_us_latest(rt); };
  e.update_bars_latest = [](Runtime& rt, std::string_view m) { update_bars_latest(rt, m); };
  sched::task_registry().set_body("sentiment_backfill", run_sentiment_backfill);
}

}  // namespace qx::market
