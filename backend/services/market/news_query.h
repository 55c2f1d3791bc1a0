// Reading the stored news: the feed (one row per cluster, newest first, with
// filters, search and a keyset cursor), a cluster's items, items by id, the
// conversion of rows into NewsItem records, and a stock's news page (outside
// stock news, notices and reports merged with the local flashes that mention
// the stock).
//
// Callers: the news routes, the news pipeline (the pushed cluster heads), the
// alert engine, the assistant and the daily reports. Every function opens its
// own database connections; safe from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/db/sqlite.h"
#include "schemas/news.h"

namespace qx {
struct Runtime;
}

namespace qx::news {

inline constexpr std::chrono::days FEED_WINDOW{2};
inline constexpr std::chrono::days MAX_LOOKBACK{30};
inline constexpr std::size_t FTS_MIN_LEN = 3;
inline constexpr int LOCAL_LIMIT = 200;
inline constexpr std::string_view FTS_NOTE = "全文搜索不可用，已改用普通匹配";

// Where the watchlist scope takes its symbols (the watchlist service's
// all_symbols); without one the watchlist is empty. Set once at start.
using WatchSymbols = std::function<std::set<std::string>(const Runtime&)>;
void set_watch_symbols(WatchSymbols fn);

struct FeedQuery {
  std::string scope = "all";
  std::optional<std::string> source;
  std::optional<std::string> q;
  std::optional<std::string> symbol;
  bool important_only = false;
  std::int64_t limit = 50;
  std::optional<std::string> cursor;
};

// The feed page. Fails with BAD_REQUEST "scope 取值应为 all 或 watchlist"
// (detail scope), "before 游标无效" (detail before) and bad_symbol for a
// symbol filter that is no well-formed symbol.
Page<schemas::NewsItem> list_news(const Runtime& rt, const FeedQuery& query);
// Every item of the cluster, oldest first; empty for an unknown cluster.
std::vector<schemas::NewsItem> cluster_items(const Runtime& rt, const std::string& cluster_id);
// The stored items among the ids, in no particular order; nullopt for no id.
std::optional<std::vector<schemas::NewsItem>> items_by_ids(const Runtime& rt, const std::vector<std::string>& ids);

struct ClusterStat {
  std::int64_t count = 0;
  std::vector<std::string> sources;  // distinct, sorted
};
std::map<std::string, ClusterStat> cluster_stats(const Runtime& rt, const std::vector<std::string>& cluster_ids);
// Rows of `news` (every column) as records; the cluster statistics are read
// when not given.
std::vector<schemas::NewsItem> to_items(const Runtime& rt, const std::vector<db::SqlRow>& rows,
                                        const std::map<std::string, ClusterStat>* stats = nullptr);
// Whether the user database has the news_fts table.
bool fts_available(const Runtime& rt);

std::string encode_cursor(std::string_view time_text, std::string_view id);
// (time text, id). Fails with BAD_REQUEST "before 游标无效" (detail before).
std::pair<std::string, std::string> decode_cursor(std::string_view cursor);

// The meta of the /news routes: part `news` (db, realtime, newest created_at)
// and the note when given.
Meta news_meta(const Runtime& rt, std::optional<std::string> note = std::nullopt);

struct StockNewsPage {
  Page<schemas::StockNewsItem> page;
  Meta meta;
};
// Fails with BAD_REQUEST "kinds 取值应为 news、notice、report 的组合" (detail
// kinds), bad_symbol's message (detail symbol) and "before 游标无效". A failing
// outside source becomes a stale part with a note; the rest still answers.
StockNewsPage build_stock_news(const Runtime& rt, const std::string& symbol,
                               const std::string& kinds = "news,notice,report", std::int64_t limit = 30,
                               const std::optional<std::string>& cursor = std::nullopt);

// The display name of a source code (the code itself when unknown).
std::string source_display_name(std::string_view source);

}  // namespace qx::news
