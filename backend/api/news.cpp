// News routes (/api/v1/news): the feed, one cluster's items, the sources and
// their switch; and a stock's news page (/api/v1/stock/{symbol}/news), which
// the stock group mounts through add_stock_news_route.
#include <string>
#include <vector>

#include "api/common.h"
#include "api/routers.h"
#include "core/base/errors.h"
#include "schemas/news.h"
#include "services/market/news_pipeline.h"
#include "services/market/news_query.h"

namespace qx::api {
namespace {

NewsPipeline& pipeline(const Call& call) {
  if (!call.rt.news) throw internal_error();
  return *call.rt.news;
}

}  // namespace

void add_news_routes(RouteGroup& g) {
  g.get("", [](const Call& call, const schemas::NewsQuery& q) {
     news::FeedQuery fq;
     fq.scope = q.scope;
     fq.source = q.source;
     fq.symbol = q.symbol;
     fq.important_only = q.important_only;
     fq.limit = q.limit;
     fq.cursor = q.before;
     std::optional<std::string> note;
     if (q.q) {
       std::string trimmed = *q.q;
       trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
       trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
       if (!trimmed.empty()) {
         fq.q = trimmed;
         if (!news::fts_available(call.rt)) note = std::string(news::FTS_NOTE);
       }
     }
     Envelope<Page<schemas::NewsItem>> e;
     e.data = news::list_news(call.rt, fq);
     e.meta = news::news_meta(call.rt, note);
     return e;
   }).summary("新闻快讯");

  g.get("/clusters/{cluster_id}", [](const Call& call, const schemas::NewsClusterPath& p) {
     Envelope<std::vector<schemas::NewsItem>> e;
     e.data = news::cluster_items(call.rt, p.cluster_id);
     e.meta = news::news_meta(call.rt);
     return e;
   }).summary("同一事件的全部报道");

  g.get("/sources", [](const Call& call) {
     Envelope<std::vector<schemas::NewsSource>> e;
     e.data = pipeline(call).sources();
     e.meta = news::news_meta(call.rt);
     return e;
   }).summary("新闻源状态");

  g.patch("/sources/{source}",
          [](const Call& call, const schemas::NewsSourcePath& p, const schemas::NewsSourcePatch& body) {
            Envelope<schemas::NewsSource> e;
            e.data = pipeline(call).set_enabled(p.source, body.enabled);
            e.meta = news::news_meta(call.rt);
            return e;
          })
      .summary("打开或关闭新闻源");
}

void add_stock_news_route(RouteGroup& g) {
  g.get("/{symbol}/news", [](const Call& call, const schemas::StockNewsQuery& q) {
     auto r = news::build_stock_news(call.rt, q.symbol, q.kinds, q.limit, q.before);
     Envelope<Page<schemas::StockNewsItem>> e;
     e.data = std::move(r.page);
     e.meta = std::move(r.meta);
     return e;
   }).summary("个股新闻、公告与研报");
}

}  // namespace qx::api
