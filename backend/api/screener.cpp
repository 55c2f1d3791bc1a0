// Screener routes (/api/v1/screener): the field catalogue, presets and
// screen runs, the money-flow signals, the presets' simulated performance,
// and the market
// views of screener_market.cpp.
#include <optional>
#include <string_view>
#include <vector>

#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "schemas/screener.h"
#include "services/screener/fields.h"
#include "services/screener/preset_perf.h"
#include "services/screener/screen_runs.h"
#include "services/screener/signal_stats.h"

namespace qx::api {

void add_screener_routes(RouteGroup& g) {
  g.get("/fields", [](const Call& call, const schemas::FieldsQuery& q) {
     if (!call.rt.duck) throw internal_error();
     std::optional<std::string_view> market;
     if (q.market) market = *q.market;
     return envelope(call.rt, "db", screener::field_defs(*call.rt.duck, market));
   }).summary("可用的选股字段");
  g.get("/presets", [](const Call& call, const NoParams&) {
     return envelope(call.rt, "db", screener::presets());
   }).summary("预设选股策略");
  g.get("/presets/{preset_id}/results", [](const Call& call, const schemas::PresetResultsQuery& q) {
     std::optional<std::int32_t> date;
     if (q.date) date = q.date->days;
     return envelope(call.rt, "db", screener::preset_results(call.rt, q.preset_id, date));
   }).summary("预设策略某日结果");
  g.post("/run", [](const Call& call, const NoParams&, const schemas::ScreenRunIn& body) {
     screener::RunOptions opts;
     opts.universe = body.universe;
     if (body.date) opts.date = body.date->days;
     opts.limit = static_cast<int>(body.limit);
     return envelope(call.rt, "db", screener::run_dsl(call.rt, body.dsl.get(), opts));
   }).summary("按条件选股");
  g.get("/signals/defs", [](const Call& call, const NoParams&) {
     Envelope<std::vector<schemas::SignalDef>> e;
     e.data = screener::defs_with_stats(call.rt);
     return e;
   }).summary("异动信号定义与历史统计");
  g.get("/signals", [](const Call& call, const schemas::SignalsQuery& q) {
     std::optional<std::int32_t> date;
     if (q.date) date = q.date->days;
     Envelope<schemas::SignalHits> e;
     e.data = screener::hits(call.rt, date, q.ids, q.combine, q.universe);
     return e;
   }).summary("某日异动信号");
  g.get("/performance", [](const Call& call, const NoParams&) {
     Envelope<std::vector<schemas::PerfSummary>> e;
     e.data = screener::summaries(call.rt);
     e.meta.note = screener::status_note(call.rt);
     return e;
   }).summary("预设策略表现");
  g.get("/performance/{perf_id}", [](const Call& call, const schemas::PerfDetailQuery& q) {
     Envelope<schemas::PerfDetail> e;
     e.data = screener::detail(call.rt, q.perf_id, static_cast<int>(q.years));
     return e;
   }).summary("策略表现详情");
  add_screener_market_routes(g);
}

}  // namespace qx::api
