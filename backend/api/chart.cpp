// Chart routes (/api/v1/chart): one page of bars with indicator values from
// the bar service, the indicator catalogue in registry order, the overlay
// comparison, and the user's drawings and layouts.
#include <nlohmann/json.hpp>

#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "core/db/sqlite.h"
#include "data/securities/lookup.h"
#include "schemas/chart.h"
#include "services/analysis/bar_service.h"
#include "services/analysis/chart_compare.h"
#include "services/analysis/chart_store.h"
#include "services/analysis/indicators.h"

namespace qx::api {

namespace {

BarService& bars_of(const Call& call) {
  if (!call.rt.bars) throw source_unavailable("bars", Json::array(), "K 线数据");
  return *call.rt.bars;
}

db::SQLite& user_db(const Call& call) {
  if (!call.rt.sqlite) throw std::logic_error("the runtime has no user database");
  return *call.rt.sqlite;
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
     // The page is shared with the bar service's cache: a repeated page
     // copies the JSON text made for its first answer.
     Envelope<std::shared_ptr<const schemas::BarsData>> e;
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

  g.get("/compare", [](const Call& call, const schemas::CompareQuery& q) {
     auto [data, meta] = build_compare(bars_of(call), q.base, split_symbols(q.symbols), schema::text_of(q.period),
                                       schema::text_of(q.adjust), q.start, q.end, call.rt.now());
     Envelope<schemas::CompareData> e;
     e.data = std::move(data);
     e.meta = std::move(meta);
     return e;
   }).summary("叠加对比");

  g.get("/drawings/{symbol}", [](const Call& call, const schemas::DrawingsPath& p) {
     get_security(call.rt, p.symbol, false);  // refused as PUT refuses it: no drawings of an unknown code
     return envelope(call.rt, "db", get_drawings(user_db(call), p.symbol));
   }).summary("读取手动画线");

  g.put("/drawings/{symbol}", [](const Call& call, const schemas::DrawingsPath& p, const schemas::DrawingsBody& b) {
     get_security(call.rt, p.symbol, false);  // SYMBOL_NOT_FOUND before anything is written
     return envelope(call.rt, "db", put_drawings(user_db(call), p.symbol, b.drawings, call.rt.now()));
   }).summary("保存手动画线");

  g.get("/layouts", [](const Call& call) {
     return envelope(call.rt, "db", list_layouts(user_db(call), call.rt.now()));
   }).summary("图表布局列表");

  g.post("/layouts", [](const Call& call, const NoParams&, const schemas::LayoutCreate& b) {
     return envelope(call.rt, "db", create_layout(user_db(call), b.name, b.layout, b.is_default, call.rt.now()));
   }).summary("新建图表布局");

  g.put("/layouts/{layout_id}", [](const Call& call, const schemas::LayoutPath& p, const schemas::LayoutUpdate& b) {
     return envelope(call.rt, "db",
                     update_layout(user_db(call), p.layout_id, b.name, b.layout, b.is_default, call.rt.now()));
   }).summary("修改图表布局");

  g.del("/layouts/{layout_id}", [](const Call& call, const schemas::LayoutPath& p) {
     delete_layout(user_db(call), p.layout_id);
     return envelope(call.rt, "db", Empty{});
   }).summary("删除图表布局");
}

}  // namespace qx::api
