// Prediction-market routes (/api/v1/pm): market list, tags, sudden moves, one
// market's detail, probability history and holders, and the watch list.
// Thin: read the query, call the service, shape the envelope.
#include <string>
#include <vector>

#include "api/common.h"
#include "api/routers.h"
#include "schemas/pm.h"
#include "services/derivatives/pm_data.h"

namespace qx::api {
namespace {

template <class T>
Envelope<T> answer(T data, Meta meta) {
  Envelope<T> e;
  e.data = std::move(data);
  e.meta = std::move(meta);
  return e;
}

}  // namespace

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
     return answer(derivatives::list_markets(call.rt, lq), derivatives::list_meta(call.rt));
   }).summary("市场列表");

  g.get("/tags", [](const Call& call) {
     return answer(derivatives::pm_tags(call.rt), derivatives::list_meta(call.rt));
   }).summary("标签计数");

  g.get("/movers", [](const Call& call, const schemas::PmMoversQuery& q) {
     return answer(derivatives::movers(call.rt, q.window, q.min_volume_24h, q.limit), derivatives::list_meta(call.rt));
   }).summary("概率突变榜");

  g.get("/markets/{market_id}", [](const Call& call, const schemas::PmMarketPath& p) {
     auto [detail, meta] = derivatives::pm_detail(call.rt, p.market_id);
     return answer(std::move(detail), std::move(meta));
   }).summary("市场详情");

  g.get("/markets/{market_id}/history", [](const Call& call, const schemas::PmHistoryQuery& q) {
     auto [points, part] = derivatives::pm_history(call.rt, q.market_id, q.interval);
     return answer(std::move(points), meta_of(part));
   }).summary("概率历史");

  g.get("/markets/{market_id}/holders", [](const Call& call, const schemas::PmMarketPath& p) {
     auto [holders, part] = derivatives::pm_holders(call.rt, p.market_id);
     return answer(std::move(holders), meta_of(part));
   }).summary("大户");

  g.get("/watch", [](const Call& call) {
     return answer(derivatives::watch_list(call.rt), derivatives::list_meta(call.rt));
   }).summary("关注的市场");

  g.post("/watch", [](const Call& call, const NoParams&, const schemas::PmWatchIn& body) {
     derivatives::add_watch(call.rt, body.market_id);
     return answer(Empty{}, Meta{});
   }).summary("关注市场");

  g.del("/watch/{market_id}", [](const Call& call, const schemas::PmMarketPath& p) {
     derivatives::remove_watch(call.rt, p.market_id);
     return answer(Empty{}, Meta{});
   }).summary("取消关注");
}

}  // namespace qx::api
