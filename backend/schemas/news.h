// Records of the news routes (/api/v1/news and /api/v1/stock/{symbol}/news):
// a stored news item as the feed, the clusters and the `news` event show it,
// a news source's state and switch, one item of a stock's news page, and the
// routes' parameters. The news query and pipeline build these records
// directly, so each lives here once.
// Plain values; safe to share read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"
#include "data/symbols.h"

namespace qx::schemas {

inline constexpr std::int64_t MAX_NEWS_LIMIT = 200;

struct SymbolRef {
  std::string symbol;
  std::string name;
  bool operator==(const SymbolRef&) const = default;
};
QX_RECORD(SymbolRef, symbol, name)

struct NewsItem {
  std::string id;
  std::string source;
  ZonedTime published_at;
  std::optional<std::string> title;
  std::string content;
  std::optional<std::string> url;
  std::vector<SymbolRef> symbols;
  double heat = 0;
  std::string cluster_id;
  std::int64_t dup_count = 1;
  std::vector<std::string> sources;
  bool important = false;
  std::optional<std::int64_t> ai_importance;
  std::optional<double> ai_sentiment;
  std::optional<std::string> ai_topic;
};
QX_RECORD(NewsItem, id, source, published_at, title, content, url, symbols, heat, cluster_id, dup_count, sources,
          important, ai_importance, ai_sentiment, ai_topic)

struct NewsSource {
  std::string source;
  std::string label;
  bool verified = false;
  bool enabled = false;
  std::int64_t interval_sec = 0;
  std::optional<ZonedTime> last_poll_at;
  std::optional<std::string> last_error;
  std::int64_t items_today = 0;
};
QX_RECORD(NewsSource, source, label, verified, enabled, interval_sec, last_poll_at, last_error, items_today)

struct NewsSourcePatch {
  bool enabled = false;
};
QX_RECORD(NewsSourcePatch, enabled)

struct StockNewsItem {
  std::string id;
  std::string kind;  // news, notice or report
  std::string title;
  std::optional<std::string> summary;
  ZonedTime published_at;
  std::string source;  // display name
  std::optional<std::string> url;
  std::optional<std::string> org;
};
QX_RECORD(StockNewsItem, id, kind, title, summary, published_at, source, url, org)

// ---- parameters ------------------------------------------------------------

struct NewsQuery {
  std::string scope = "all";
  std::optional<std::string> source;
  std::optional<std::string> q;
  std::optional<std::string> symbol;
  bool important_only = false;
  std::int64_t limit = 50;
  std::optional<std::string> before;
  static void rules(schema::Rules<NewsQuery>& r) {
    r(&NewsQuery::scope).one_of({"all", "watchlist"}).with_default().doc("all 全部；watchlist 自选股相关");
    r(&NewsQuery::source).doc("新闻源代码");
    r(&NewsQuery::q).drop_controls().doc("搜索词，空格分隔");
    r(&NewsQuery::symbol).read_as(data::read_symbol).doc("只看提到该代码的新闻");
    r(&NewsQuery::important_only).with_default();
    r(&NewsQuery::limit).ge(1).le(MAX_NEWS_LIMIT).with_default();
    r(&NewsQuery::before).doc("上一页的 next_cursor");
  }
};
QX_RECORD(NewsQuery, scope, source, q, symbol, important_only, limit, before)

struct NewsClusterPath {
  std::string cluster_id;
};
QX_RECORD(NewsClusterPath, cluster_id)

struct NewsSourcePath {
  std::string source;
};
QX_RECORD(NewsSourcePath, source)

struct StockNewsQuery {
  std::string symbol;
  std::string kinds = "news,notice,report";
  std::int64_t limit = 30;
  std::optional<std::string> before;
  static void rules(schema::Rules<StockNewsQuery>& r) {
    r(&StockNewsQuery::symbol).read_as(data::read_symbol).min_length(1).doc("证券代码");
    r(&StockNewsQuery::kinds).with_default().doc("news、notice、report 的组合，逗号分隔");
    r(&StockNewsQuery::limit).ge(1).le(MAX_NEWS_LIMIT).with_default();
    r(&StockNewsQuery::before).doc("上一页的 next_cursor");
  }
};
QX_RECORD(StockNewsQuery, symbol, kinds, limit, before)

}  // namespace qx::schemas
