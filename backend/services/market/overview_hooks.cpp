#include "services/market/overview_hooks.h"

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "core/base/log.h"
#include "core/app/schema.h"
#include "data/flowsync/flow_jobs.h"
#include "data/sync/eod_hooks.h"
#include "data/sync/handover.h"
#include "services/market/breadth.h"
#include "services/market/history.h"
#include "services/market/sentiment.h"

namespace qx::market {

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
  // The sentiment_backfill task's body is the hand-over job's (its timing,
  // success mark and sync_done); this subsystem lends it the work.
  auto& c = sync::handover::callees();
  c.sentiment_backfill_cn = [](Runtime& rt) { return backfill_cn(rt); };
  c.sentiment_backfill_us = [](Runtime& rt) { return backfill_us(rt); };
  c.recompute = [](Runtime& rt, std::string_view market, std::optional<std::int32_t> from) {
    return recompute(rt, market, from);
  };
}

}  // namespace qx::market
