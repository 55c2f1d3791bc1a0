// Stock detail routes (/api/v1/stock/{symbol}/...): overview and indicator
// states, summary, chips and volume profile, money flows and southbound
// holdings, dragon-tiger list with seats, margin, holders, fundamentals,
// peers, valuation history and US ownership. Each route checks the symbol's
// form, calls its view and wraps the view's data and meta. The group also
// mounts the stock's news page of the news routes.
#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "schemas/stock.h"
#include "services/market/chips.h"
#include "services/market/fundamentals.h"
#include "services/market/stock_common.h"
#include "services/market/stock_flows.h"
#include "services/market/stock_overview.h"
#include "services/market/stock_summary.h"

namespace qx::api {

namespace {

template <class T>
Envelope<T> envelope(View<T> v) {
  return api::envelope(std::move(v.data), std::move(v.meta));
}

std::optional<std::int32_t> days_of(const std::optional<IsoDate>& d) {
  return d ? std::optional<std::int32_t>(d->days) : std::nullopt;
}

}  // namespace

void add_stock_routes(RouteGroup& g) {
  g.get("/{symbol}/overview", [](const Call& call, const schemas::StockPath& p) {
     return envelope(build_overview(call.rt, p.symbol));
   }).summary("个股概览");

  g.get("/{symbol}/indicator-states", [](const Call& call, const schemas::IndicatorStatesQuery& q) {
     checked_market(q.symbol);
     return envelope(build_states(call.rt, q.symbol, schema::text_of(q.period)));
   }).summary("技术指标状态");

  g.get("/{symbol}/summary", [](const Call& call, const schemas::StockPath& p) {
     return envelope(build_summary(call.rt, p.symbol));
   }).summary("个股摘要：资金、两融、期权、成本、公司资料");

  g.get("/{symbol}/chips", [](const Call& call, const schemas::ChipsQuery& q) {
     ChipsAnswer a = build_chips(call.rt, q.symbol, days_of(q.date), q.lookback);
     return envelope(std::move(a.data), std::move(a.meta));
   }).summary("筹码分布（A 股）");

  g.get("/{symbol}/chips/frames", [](const Call& call, const schemas::ChipFramesQuery& q) {
     checked_market(q.symbol);
     FramesAnswer a = build_frames(call.rt, q.symbol, q.days, q.step);
     return envelope(std::move(a.frames), std::move(a.meta));
   }).summary("筹码分布的逐帧变化");

  g.get("/{symbol}/volume-profile", [](const Call& call, const schemas::VolumeProfileQuery& q) {
     ProfileAnswer a = build_volume_profile(call.rt, q.symbol, q.days, days_of(q.anchor));
     return envelope(std::move(a.data), std::move(a.meta));
   }).summary("成交量分布与 VWAP");

  g.get("/{symbol}/flows", [](const Call& call, const schemas::StockFlowsQuery& q) {
     return envelope(build_flows(call.rt, q.symbol, q.days));
   }).summary("资金流（A 股）");

  g.get("/{symbol}/southbound", [](const Call& call, const schemas::SouthboundQuery& q) {
     return envelope(build_southbound(call.rt, q.symbol, q.days));
   }).summary("南向持股历史（港股）");

  g.get("/{symbol}/lhb", [](const Call& call, const schemas::LhbQuery& q) {
     return envelope(build_lhb(call.rt, q.symbol, q.days));
   }).summary("龙虎榜（A 股）");

  g.get("/{symbol}/lhb/{day}/seats", [](const Call& call, const schemas::LhbSeatsPath& p) {
     return envelope(build_seats(call.rt, p.symbol, p.day.days));
   }).summary("龙虎榜席位");

  g.get("/{symbol}/margin", [](const Call& call, const schemas::MarginQuery& q) {
     return envelope(build_margin(call.rt, q.symbol, q.days));
   }).summary("融资融券（A 股）");

  g.get("/{symbol}/holders", [](const Call& call, const schemas::StockPath& p) {
     return envelope(build_holders(call.rt, p.symbol));
   }).summary("股东（A 股）");

  g.get("/{symbol}/fundamentals", [](const Call& call, const schemas::FundamentalsQuery& q) {
     return envelope(build_fundamentals(call.rt, q.symbol, q.mode));
   }).summary("基本面");

  g.get("/{symbol}/peers", [](const Call& call, const schemas::PeersQuery& q) {
     return envelope(build_peers(call.rt, q.symbol, q.limit));
   }).summary("同行对比");

  g.get("/{symbol}/valuation-history", [](const Call& call, const schemas::ValuationHistoryQuery& q) {
     return envelope(build_valuation_history(call.rt, q.symbol, q.metric, q.years));
   }).summary("估值历史与分位");

  g.get("/{symbol}/us-ownership", [](const Call& call, const schemas::StockPath& p) {
     return envelope(build_us_ownership(call.rt, p.symbol));
   }).summary("美股持仓结构");

  add_stock_news_route(g);
  add_stock_heat_route(g);
}

}  // namespace qx::api
