// Chart routes (/api/v1/chart): one page of bars with indicator values from
// the bar service, and the indicator catalogue in registry order.
#include <nlohmann/json.hpp>

#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "schemas/chart.h"
#include "services/analysis/bar_service.h"
#include "services/analysis/indicators.h"

namespace qx::api {

namespace {

BarService& bars_of(const Call& call) {
  if (!call.rt.bars) throw source_unavailable("bars", Json::array(), "K 线数据");
  return *call.rt.bars;
}

std::vector<schemas::IndicatorDef> catalogue() {
  const auto& texts = indicators::teaching();
  std::vector<schemas::IndicatorDef> out;
  for (const auto& e : indicators::REGISTRY) {
    schemas::IndicatorDef d;
    d.id = std::string(e.id);
    d.name = std::string(e.name);
    d.category = std::string(e.category);
    d.pane = std::string(e.pane);
    for (const auto& p : e.params) {
      d.params.emplace_back(Json{{"key", p.key},   {"label", p.label}, {"default", p.default_value},
                                 {"min", p.min},   {"max", p.max},     {"step", p.step}});
    }
    for (const auto& o : e.outputs) d.outputs.push_back({std::string(o.key), std::string(o.label), std::string(o.kind)});
    d.precision = e.precision;
    if (auto it = texts.find(e.id); it != texts.end()) {
      d.teaching = {it->second.what, it->second.how_to_read, it->second.limits, it->second.formula};
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

void add_chart_routes(RouteGroup& g) {
  g.get("/bars", [](const Call& call, const schemas::BarsQuery& q) {
     std::optional<std::string_view> ind;
     if (q.ind) ind = *q.ind;
     BarsPage page = bars_of(call).get_bars(q.symbol, schema::text_of(q.period), schema::text_of(q.adjust), q.end,
                                            q.limit, ind, call.rt.now());
     Envelope<schemas::BarsData> e;
     e.data = std::move(page.data);
     e.meta.source = page.meta.source;
     e.meta.as_of = page.meta.as_of;
     e.meta.delay = page.meta.delay;
     e.meta.stale = page.meta.stale;
     e.meta.note = page.meta.note;
     return e;
   }).summary("K 线与指标值");

  g.get("/indicators", [](const Call& call) {
     static const std::vector<schemas::IndicatorDef> defs = catalogue();
     return envelope(call.rt, "computed", defs);
   }).summary("指标目录");
}

}  // namespace qx::api
