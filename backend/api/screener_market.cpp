// The screener's market views (/api/v1/screener/...): hot sectors with their
// members and money flows, the rotation chart and the popularity lists; and
// a stock's popularity history (GET /api/v1/stock/{symbol}/heat), mounted by
// the stock group. Thin: call the builder, wrap its data and meta.
#include "api/common.h"
#include "api/routers.h"
#include "data/securities/lookup.h"
#include "schemas/screener_market.h"
#include "services/screener/popularity.h"
#include "services/screener/rotation.h"
#include "services/market/stock_common.h"
#include "services/screener/sectors.h"

namespace qx::api {

void add_screener_market_routes(RouteGroup& g) {
  g.get("/sectors", [](const Call& call, const schemas::SectorsQuery& q) {
     auto a = screener::sectors::build_sectors(call.rt, q.taxonomy, q.period);
     return envelope(std::move(a.rows), std::move(a.meta));
   }).summary("热门板块");

  g.get("/sectors/{taxonomy}/{code}/members", [](const Call& call, const schemas::SectorMembersQuery& q) {
     auto a = screener::sectors::sector_members(call.rt, q.taxonomy, q.code, q.sort);
     return envelope(std::move(a.quotes), std::move(a.meta));
   }).summary("板块成分股行情");

  g.get("/sector-flows", [](const Call& call, const schemas::SectorFlowsQuery& q) {
     auto a = screener::sectors::build_sector_flows(call.rt, q.taxonomy, q.period);
     return envelope(std::move(a.rows), std::move(a.meta));
   }).summary("板块资金流向");

  g.get("/rrg", [](const Call& call, const schemas::RrgQuery& q) {
     auto a = screener::rotation::build_rrg(call.rt, q.taxonomy, q.benchmark, q.freq, static_cast<int>(q.tail));
     return envelope(std::move(a.data), std::move(a.meta));
   }).summary("板块轮动图");

  g.get("/hot", [](const Call& call, const schemas::HotQuery& q) {
     auto a = screener::popularity::build_hot(call.rt, q.source, q.sort, q.limit);
     return envelope(std::move(a.data), std::move(a.meta));
   }).summary("人气榜");
}

void add_stock_heat_route(RouteGroup& g) {
  g.get("/{symbol}/heat", [](const Call& call, const schemas::StockHeatQuery& q) {
     // As every stock route: a malformed code is 400, a security nobody knows
     // 404, before any history is read or asked for.
     checked_market(q.symbol);
     get_security(call.rt, q.symbol);
     auto a = screener::popularity::build_stock_heat(call.rt, q.symbol, static_cast<int>(q.days));
     return envelope(std::move(a.data), std::move(a.meta));
   }).summary("个股人气历史");
}

}  // namespace qx::api
