// Prediction-market routes (/api/v1/pm): market list, tags, sudden moves, one
// market's detail, probability history and holders, the watch list, relation
// rules and Kalshi pairs.
// Thin: read the query, call the service, shape the envelope.
#include <string>
#include <vector>

#include "api/common.h"
#include "api/routers.h"
#include "schemas/pm.h"
#include "services/derivatives/pm_data.h"
#include "services/derivatives/pm_relations.h"

namespace qx::api {

void add_pm_routes(RouteGroup& g) {
  g.get("/markets", [](const Call& call, const schemas::PmMarketsQuery& q) {
     derivatives::PmListQuery lq;
     lq.q = q.q;
     lq.tag = q.tag;
     lq.sort = q.sort;
     lq.min_liquidity = q.min_liquidity;
     lq.min_volume_24h = q.min_volume_24h;
     lq.watched_only = q.watched_only;
     lq.limit = q.limit;
     lq.offset = q.offset;
     return envelope(derivatives::list_markets(call.rt, lq), derivatives::list_meta(call.rt));
   }).summary("市场列表");

  g.get("/tags", [](const Call& call) {
     return envelope(derivatives::pm_tags(call.rt), derivatives::list_meta(call.rt));
   }).summary("标签计数");

  g.get("/movers", [](const Call& call, const schemas::PmMoversQuery& q) {
     return envelope(derivatives::movers(call.rt, q.window, q.min_volume_24h, q.limit),
                     derivatives::list_meta(call.rt));
   }).summary("概率突变榜");

  g.get("/markets/{market_id}", [](const Call& call, const schemas::PmMarketPath& p) {
     auto [detail, meta] = derivatives::pm_detail(call.rt, p.market_id);
     return envelope(std::move(detail), std::move(meta));
   }).summary("市场详情");

  g.get("/markets/{market_id}/history", [](const Call& call, const schemas::PmHistoryQuery& q) {
     auto [points, part] = derivatives::pm_history(call.rt, q.market_id, q.interval);
     return envelope(std::move(points), meta_of(part));
   }).summary("概率历史");

  g.get("/markets/{market_id}/holders", [](const Call& call, const schemas::PmMarketPath& p) {
     auto [holders, part] = derivatives::pm_holders(call.rt, p.market_id);
     return envelope(std::move(holders), meta_of(part));
   }).summary("大户");

  g.get("/watch", [](const Call& call) {
     return envelope(derivatives::watch_list(call.rt), derivatives::list_meta(call.rt));
   }).summary("关注的市场");

  g.post("/watch", [](const Call& call, const NoParams&, const schemas::PmWatchIn& body) {
     derivatives::add_watch(call.rt, body.market_id);
     return envelope(Empty{}, Meta{});
   }).summary("关注市场");

  g.del("/watch/{market_id}", [](const Call& call, const schemas::PmMarketPath& p) {
     derivatives::remove_watch(call.rt, p.market_id);
     return envelope(Empty{}, Meta{});
   }).summary("取消关注");
  g.get("/relations", [](const Call& call) {
     return envelope(derivatives::list_relations(call.rt), Meta{});
   }).summary("关联规则");

  g.post("/relations", [](const Call& call, const NoParams&, const Json& body) {
     return envelope(derivatives::create_relation(call.rt, body), Meta{});
   }).summary("新建关联规则");

  g.patch("/relations/{relation_id}", [](const Call& call, const schemas::PmRelationPath& p, const Json& body) {
     return envelope(derivatives::update_relation(call.rt, p.relation_id, body), Meta{});
   }).summary("修改关联规则");

  g.del("/relations/{relation_id}", [](const Call& call, const schemas::PmRelationPath& p) {
     derivatives::delete_relation(call.rt, p.relation_id);
     return envelope(Empty{}, Meta{});
   }).summary("删除关联规则");

  g.get("/spreads", [](const Call& call) {
     auto [rows, meta] = derivatives::pm_spreads(call.rt);
     return envelope(std::move(rows), std::move(meta));
   }).summary("与 Kalshi 的价差");

  g.get("/pairs", [](const Call& call) {
     return envelope(derivatives::list_pairs(call.rt), Meta{});
   }).summary("手动配对列表");

  g.post("/pairs", [](const Call& call, const NoParams&, const schemas::PmPairIn& body) {
     schemas::PmPairId id;
     id.id = derivatives::create_pair(call.rt, body);
     return envelope(id, Meta{});
   }).summary("新建配对");

  g.del("/pairs/{pair_id}", [](const Call& call, const schemas::PmPairPath& p) {
     derivatives::delete_pair(call.rt, p.pair_id);
     return envelope(Empty{}, Meta{});
   }).summary("删除配对");
}

}  // namespace qx::api
