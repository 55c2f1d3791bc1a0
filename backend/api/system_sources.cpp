// The data-source routes of the system group (/api/v1/system/sources*): the
// router's health rows, the source catalogue, the per-stock check, the
// breaker reset (the connectivity probes are in system.cpp). Thin: the work
// is in data/router (source_router.h, source_catalog.h).
#include <nlohmann/json.hpp>

#include "api/common.h"
#include "api/routers.h"
#include "core/app/envelope.h"
#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/db/duck.h"
#include "data/router/source_catalog.h"
#include "data/symbols.h"

namespace qx::api {

struct SourceImplPath {
  std::string impl_id;
};
QX_RECORD(SourceImplPath, impl_id)

struct SourceSymbolPath {
  std::string symbol;
  static void rules(schema::Rules<SourceSymbolPath>& r) { r(&SourceSymbolPath::symbol).read_as(data::read_symbol); }
};
QX_RECORD(SourceSymbolPath, symbol)

namespace {

SourceRouter& router_of(const Call& call) {
  if (!call.rt.router) throw internal_error();
  return *call.rt.router;
}

// The stored name of a security; any failure (no market database yet, no
// securities table) counts as no name.
std::optional<std::string> security_name(const Runtime& rt, const std::string& symbol) {
  if (!rt.duck) return std::nullopt;
  try {
    auto v = rt.duck->scalar("SELECT name FROM securities WHERE symbol = ?", {symbol});
    return v.opt_text();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void add_system_source_routes(RouteGroup& g) {
  g.get("/sources", [](const Call& call) {
     std::vector<SourceHealth> rows;
     if (call.rt.router) rows = call.rt.router->health();
     return envelope(call.rt, "computed", std::move(rows));
   }).summary("各数据源实现的熔断状态");

  g.get("/sources/catalog", [](const Call& call) {
     std::vector<SourceInfo> sources;
     if (call.rt.router) sources = build_sources(*call.rt.router, call.rt.sqlite.get());
     return envelope(call.rt, "computed", std::move(sources));
   }).summary("数据源目录与各接口近况");

  g.post("/sources/check/{symbol}", [](const Call& call, const SourceSymbolPath& p) {
     const Runtime& rt = call.rt;
     auto check = check_symbol(router_of(call), p.symbol,
                               [&rt](const std::string& s) { return security_name(rt, s); });
     return envelope(call.rt, "computed", std::move(check));
   }).summary("用一只股票检查所属市场的全部数据接口");

  g.post("/sources/{impl_id}/reset", [](const Call& call, const SourceImplPath& p) {
     SourceRouter& router = router_of(call);
     if (!router.health_one(p.impl_id)) throw not_found("source", p.impl_id);
     router.reset(p.impl_id);
     return envelope(call.rt, "computed", *router.health_one(p.impl_id));
   }).summary("重置一个数据源实现的熔断器");
}

}  // namespace qx::api
