/*
 * Answers the read side of the stored news: a paged feed with one row per cluster, the members of
 * a cluster, items by id, freshness metadata, and one stock's news merged from remote sources and
 * the local table. Rows of the news table turn into NewsItem objects in one shared step, which
 * adds symbol names, cluster counts and the importance flag. Both paged lists sort newest first
 * with the id as tie-breaker, and their opaque cursor carries the time and id of the last item
 * shown, so sort order and cursor comparison must change together. The watchlist scope depends on
 * a callback that has to be registered beforehand.
 */
#include "services/market/news_query.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/app/runtime.h"
#include "core/base/base64.h"
#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "data/router/capability.h"
#include "data/router/source_router.h"
#include "data/store/securities_repo.h"
#include "data/symbol_input.h"
#include "data/symbols.h"
#include "services/market/news_cluster.h"
#include "services/market/news_pipeline.h"
#include "services/market/news_text.h"

namespace qx::news {

namespace {

const log::Logger news_query_log("quibex.news");

// Guards g_watch, which set_watch_symbols replaces and watch_symbols reads.
std::mutex g_watch_mu;
WatchSymbols g_watch;

constexpr std::int32_t kChinaOffset = 8 * 3600;
// Shared by the three queries whose rows go to items_with, which reads the columns by name; a
// field it needs must be added here.
constexpr std::string_view kColumns =
    "rid, id, source, published_at, title, content, url, symbols, cluster_id, simhash, heat, src_important, "
    "ai_importance, ai_sentiment, ai_topic, created_at";

// Gives an empty set while no callback is registered, so the watchlist scope then matches nothing.
std::set<std::string> watch_symbols(const Runtime& rt) {
  WatchSymbols fn;
  {
    // Only the copy is made under the lock. The callback runs after its release, so a slow one
    // holds up nobody and one that calls set_watch_symbols does not deadlock.
    std::lock_guard lk(g_watch_mu);
    fn = g_watch;
  }
  return fn ? fn(rt) : std::set<std::string>{};
}

// Gives the inside of an IN list: n = 3 gives "?,?,?", and n = 0 gives an empty string.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Runs `sql_head` + "(?,?,...)" + `sql_tail` over the values in chunks.
template <class F>
void for_chunks(const std::vector<std::string>& values, F&& fn) {
  // SQLite limits the bound variables of one statement, so long lists are split: 1200 values give
  // calls with 500, 500 and 200. An empty list makes no call.
  constexpr std::size_t kChunk = 500;
  for (std::size_t i = 0; i < values.size(); i += kChunk) {
    std::vector<std::string> part(values.begin() + i, values.begin() + std::min(values.size(), i + kChunk));
    fn(part);
  }
}

// Base64 with '-' and '_' for '+' and '/' and without the '=' padding, so the text can stand in a
// URL query unescaped.
std::string b64url_encode(std::string_view in) {
  std::string out = base64_encode(in);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Reverses b64url_encode and also takes the standard alphabet and padding. Other characters, empty
// input and a failed decode give nullopt.
std::optional<std::string> b64url_decode(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  }
  while (s.size() % 4) s.push_back('=');
  if (s.empty()) return std::nullopt;
  // Four characters decode to three bytes, and EVP_DecodeBlock writes that full size even when the
  // input ends in padding.
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          int(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, which must be cut off: "YQ==" returns 3, has two
  // '=' and leaves the single byte "a".
  std::size_t pad = 0;
  for (std::size_t i = s.size(); i-- > 0 && s[i] == '=';) ++pad;
  out.resize(std::size_t(n) - std::min<std::size_t>(pad, std::size_t(n)));
  return out;
}

// Makes a "contains" pattern in which the user's own wildcards are literal: 5% becomes %5\%%. It
// works only in a LIKE with ESCAPE '\', as the feed query has.
std::string like_pattern(std::string_view term) {
  std::string p = "%";
  for (char c : term) {
    if (c == '\\' || c == '%' || c == '_') p.push_back('\\');
    p.push_back(c);
  }
  return p + "%";
}

// Quotes the term as one FTS5 string, so that words such as OR or a '*' in it are searched for and
// not run as query syntax. An inner quote is doubled: a"b becomes "a""b".
std::string fts_phrase(std::string_view term) {
  std::string p = "\"";
  for (char c : term) {
    if (c == '"') p.push_back('"');
    p.push_back(c);
  }
  return p + "\"";
}

// The search text split at whitespace (ASCII blanks, U+00A0 and U+3000).
std::vector<std::string> split_terms(std::string_view q) {
  std::vector<std::string> out;
  std::string cur;
  // Ends the current term. The empty check makes runs of blanks, and blanks at either end, yield
  // no empty terms.
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < q.size();) {
    // The wide blanks are matched as whole UTF-8 sequences. Their first bytes are lead bytes, so
    // in valid UTF-8 they cannot match in the middle of another character.
    if (q.compare(i, 3, "\xe3\x80\x80") == 0) {
      flush();
      i += 3;
    } else if (q.compare(i, 2, "\xc2\xa0") == 0) {
      flush();
      i += 2;
    } else if (q[i] == ' ' || q[i] == '\t' || q[i] == '\n' || q[i] == '\r' || q[i] == '\f' || q[i] == '\v') {
      flush();
      ++i;
    } else {
      cur.push_back(q[i++]);
    }
  }
  flush();
  return out;
}

// A JSON value that is not an array gives no symbols, and array elements that are not strings are
// skipped.
std::vector<std::string> parse_symbols(const std::string& text) {
  std::vector<std::string> out;
  Json j = parse_json(text);
  if (j.is_array())
    for (const auto& s : j)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// Unparseable text gives a default time, so the row stays in the list; build_stock_news instead
// drops such a row.
ZonedTime zoned(const std::string& text) {
  if (auto z = ZonedTime::parse(text)) return *z;
  return ZonedTime{};
}

// Looks names up in the securities table first and asks the news matcher for those still missing.
// A failing lookup is only logged, since a name is decoration: items_with shows the code itself
// when there is none.
std::map<std::string, std::string> symbol_names(const Runtime& rt, const std::vector<std::string>& symbols) {
  std::map<std::string, std::string> names;
  if (symbols.empty()) return names;
  if (rt.securities) {
    try {
      names = rt.securities->names(symbols);
    } catch (const std::exception& e) {
      news_query_log.warning("news symbol names unavailable: {}", e.what());
    }
  }
  std::vector<std::string> missing;
  for (const auto& s : symbols)
    if (!names.count(s)) missing.push_back(s);
  if (!missing.empty() && rt.news)
    for (auto& [sym, name] : rt.news->matcher().names_of(missing)) names.emplace(sym, name);
  return names;
}

// For a runtime without a user database this throws a logic_error, as no query here can do without
// one.
db::SQLite& user_db(const Runtime& rt) {
  if (!rt.sqlite) throw std::logic_error("the news query needs the user database");
  return *rt.sqlite;
}

}  // namespace

void set_watch_symbols(WatchSymbols fn) {
  std::lock_guard lk(g_watch_mu);
  g_watch = std::move(fn);
}

// An unknown code is returned unchanged.
std::string source_display_name(std::string_view source) {
  static const std::map<std::string_view, std::string_view> names = {
      {"cls", "财联社"}, {"em", "东方财富"}, {"sina", "新浪财经"}, {"ths", "同花顺"}, {"futu", "富途"}, {"wscn", "华尔街见闻"}};
  auto it = names.find(source);
  return std::string(it == names.end() ? source : it->second);
}

bool fts_available(const Runtime& rt) { return user_db(rt).table_exists("news_fts"); }

// The layout is time, '|', id. The time must be the sort value of the last item shown, because the
// next page starts strictly after that pair.
std::string encode_cursor(std::string_view time_text, std::string_view id) {
  return b64url_encode(std::string(time_text) + "|" + std::string(id));
}

// Fails with a bad request unless the text decodes to valid UTF-8 with a '|' and a parseable time
// before it. Callers rely on this and dereference a second parse of the time unchecked.
std::pair<std::string, std::string> decode_cursor(std::string_view cursor) {
  auto fail = [&] { return bad_request("before 游标无效", Json{{"before", std::string(cursor)}}); };
  auto text = b64url_decode(cursor);
  if (!text || !valid_utf8(*text)) throw fail();
  // The last '|' is the separator, so an id must not contain one.
  auto bar = text->rfind('|');
  if (bar == std::string::npos) throw fail();
  std::string time = text->substr(0, bar), id = text->substr(bar + 1);
  if (!ZonedTime::parse(time)) throw fail();
  return {time, id};
}

namespace {

// Counts over the whole stored cluster, whatever filters chose the rows, so a feed item's
// dup_count includes members the filters hid. Ids without rows get no entry.
std::map<std::string, ClusterStat> cluster_stats_on(db::SQLiteConnection& conn,
                                                    const std::vector<std::string>& cluster_ids) {
  std::map<std::string, ClusterStat> out;
  std::vector<std::string> ids(cluster_ids.begin(), cluster_ids.end());
  // Duplicates must go before chunking: an id that fell into two chunks would have its count added
  // twice and its sources listed twice.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return out;
  for_chunks(ids, [&](const std::vector<std::string>& part) {
    db::Params p(part.begin(), part.end());
    for (const auto& r : conn.query("SELECT cluster_id, source, count(*) AS n FROM news WHERE cluster_id IN (" +
                                        placeholders(part.size()) + ") GROUP BY cluster_id, source",
                                    p)) {
      // Each result row is one source of one cluster. With 3 rows from cls and 2 from em, count
      // becomes 5 and sources holds both codes.
      auto& st = out[r["cluster_id"].as_text()];
      st.count += r["n"].as_int();
      st.sources.push_back(r["source"].as_text());
    }
  });
  for (auto& [_, st] : out) std::sort(st.sources.begin(), st.sources.end());
  return out;
}

std::vector<std::string> cluster_ids_of(const std::vector<db::SqlRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["cluster_id"].as_text());
  return out;
}

// Works in two passes: the first parses the symbols of the rows and gathers the distinct ones, so
// names are looked up once for the whole list; the second builds the items in the order of the
// rows.
std::vector<schemas::NewsItem> items_with(const Runtime& rt, const std::vector<db::SqlRow>& rows,
                                          const std::map<std::string, ClusterStat>& stats) {
  std::vector<std::vector<std::string>> syms;
  std::set<std::string> all;
  for (const auto& r : rows) {
    // One entry is pushed per row, so syms[i] belongs to rows[i] in the second pass.
    syms.push_back(parse_symbols(r["symbols"].is_null() ? "[]" : r["symbols"].as_text()));
    all.insert(syms.back().begin(), syms.back().end());
  }
  auto names = symbol_names(rt, std::vector<std::string>(all.begin(), all.end()));

  std::vector<schemas::NewsItem> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    schemas::NewsItem it;
    it.id = r["id"].as_text();
    it.source = r["source"].as_text();
    it.published_at = zoned(r["published_at"].as_text());
    it.title = r["title"].opt_text();
    it.content = r["content"].as_text();
    it.url = r["url"].opt_text();
    for (const auto& s : syms[i]) {
      auto n = names.find(s);
      it.symbols.push_back({s, n == names.end() ? s : n->second});
    }
    it.heat = r["heat"].opt_double().value_or(0);
    it.cluster_id = r["cluster_id"].as_text();
    auto st = stats.find(it.cluster_id);
    // A cluster without statistics counts as this one item from its own source.
    it.dup_count = st == stats.end() ? 1 : st->second.count;
    it.sources = st == stats.end() ? std::vector<std::string>{it.source} : st->second.sources;
    it.ai_importance = r["ai_importance"].opt_int();
    it.ai_sentiment = r["ai_sentiment"].opt_double();
    it.ai_topic = r["ai_topic"].opt_text();
    // An item without an AI rating passes an empty value, not zero, to the importance rule.
    std::optional<double> ai;
    if (it.ai_importance) ai = double(*it.ai_importance);
    it.important = is_important({r["src_important"].opt_int().value_or(0) != 0}, it.heat, ai);
    out.push_back(std::move(it));
  }
  return out;
}

// Checks on the connection that will run the search, so the choice between MATCH and LIKE fits
// what that connection sees.
bool fts_on(db::SQLiteConnection& conn) {
  return !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'news_fts'").is_null();
}

}  // namespace

std::map<std::string, ClusterStat> cluster_stats(const Runtime& rt, const std::vector<std::string>& cluster_ids) {
  if (cluster_ids.empty()) return {};
  auto conn = user_db(rt).connect();
  return cluster_stats_on(conn, cluster_ids);
}

// Callers that already hold the cluster statistics pass them in; with a null pointer they are
// queried here.
std::vector<schemas::NewsItem> to_items(const Runtime& rt, const std::vector<db::SqlRow>& rows,
                                        const std::map<std::string, ClusterStat>* stats) {
  if (stats) return items_with(rt, rows, *stats);
  return items_with(rt, rows, cluster_stats(rt, cluster_ids_of(rows)));
}

// Builds one SQL statement whose parameters are positional: lower time bound, filters on h,
// cursor, filters on n, limit. A condition added to the text needs its value pushed at the same
// place in that order.
Page<schemas::NewsItem> list_news(const Runtime& rt, const FeedQuery& q) {
  if (q.scope != "all" && q.scope != "watchlist")
    throw bad_request("scope 取值应为 all 或 watchlist", Json{{"scope", q.scope}});
  if (q.symbol) data::require_symbol(*q.symbol);  // a code no item can name is named, not answered with an empty page
  std::optional<std::pair<std::string, std::string>> cursor;
  if (q.cursor) cursor = decode_cursor(*q.cursor);

  std::optional<std::string> watch_json;
  if (q.scope == "watchlist") {
    auto syms = watch_symbols(rt);
    Json arr = Json::array();
    for (const auto& s : syms) arr.push_back(s);  // a set: sorted
    // The whole set travels as one JSON parameter, so its size does not run into the variable
    // limit. An empty watchlist gives [] and thus an empty page.
    watch_json = arr.dump();
  }

  // Later pages look back from the cursor's time and not from now, so paging can go further back
  // than MAX_LOOKBACK from today.
  SysTime anchor = cursor ? ZonedTime::parse(cursor->first)->instant : rt.now();
  auto conn = user_db(rt).connect();
  bool fts = fts_on(conn);
  std::vector<std::string> fts_terms, like_terms;
  if (q.q)
    for (auto& t : split_terms(*q.q)) (fts && length_cp(t) >= FTS_MIN_LEN ? fts_terms : like_terms).push_back(t);

  // The filters on the rows of table alias t.
  auto filters = [&](std::string_view t, std::string& sql, db::Params& p) {
    const std::string c = std::string(t) + ".";
    if (q.source) {
      sql += " AND " + c + "source = ?";
      p.emplace_back(*q.source);
    }
    if (q.symbol) {
      sql += " AND EXISTS (SELECT 1 FROM json_each(" + c + "symbols) WHERE value = ?)";
      p.emplace_back(*q.symbol);
    }
    if (watch_json) {
      sql += " AND EXISTS (SELECT 1 FROM json_each(" + c + "symbols) WHERE value IN (SELECT value FROM json_each(?)))";
      p.emplace_back(*watch_json);
    }
    // All long terms go into one MATCH joined by AND; the rowid of news_fts is the rid of the news
    // row.
    if (!fts_terms.empty()) {
      std::string match;
      for (const auto& term : fts_terms) match += (match.empty() ? "" : " AND ") + fts_phrase(term);
      sql += " AND " + c + "rid IN (SELECT rowid FROM news_fts WHERE news_fts MATCH ?)";
      p.emplace_back(match);
    }
    // Terms too short for the index, or all terms when there is no index, are scanned for in title
    // and content. Each must occur in one of the two.
    for (const auto& term : like_terms) {
      sql += " AND (" + c + "title LIKE ? ESCAPE '\\' OR " + c + "content LIKE ? ESCAPE '\\')";
      p.emplace_back(like_pattern(term));
      p.emplace_back(like_pattern(term));
    }
  };

  // A cluster shows once, as its newest row among those passing the filters
  // (its head); the cursor and importance then apply to the heads. Walking
  // the rows newest first and keeping those without a newer passing row of
  // their cluster finds the heads in page order, so a page reads about as
  // many rows as it shows instead of every row of the period. Heads come
  // newest first, so one MAX_LOOKBACK bound gives the page that widening the
  // period by FEED_WINDOW until the page is full would give.
  std::string sql = "SELECT " + std::string(kColumns) + " FROM news AS h WHERE h.published_at >= ?";
  db::Params p;
  // Times are compared as text here and in the cursor condition, which is right only while
  // published_at is stored in the form china_iso writes.
  p.emplace_back(china_iso(anchor - MAX_LOOKBACK));
  filters("h", sql, p);
  if (cursor) {
    // Strictly after the cursor in page order: an earlier time, or the same time and a smaller id.
    // Without the id part, items sharing the last item's time would be skipped or repeated.
    sql += " AND (h.published_at < ? OR (h.published_at = ? AND h.id < ?))";
    p.insert(p.end(), {cursor->first, cursor->first, cursor->second});
  }
  if (q.important_only) sql += " AND (h.src_important = 1 OR h.heat >= 70 OR h.ai_importance >= 4)";
  // Cursor and importance stay out of this subquery. Take a cluster with rows at 10:00 and 09:00
  // and a cursor at 09:30: the 10:00 row is still seen here, so the 09:00 row does not appear as a
  // second head on the next page.
  sql +=
      " AND NOT EXISTS (SELECT 1 FROM news AS n WHERE n.cluster_id = h.cluster_id AND (n.published_at > "
      "h.published_at OR (n.published_at = h.published_at AND n.id > h.id))";
  filters("n", sql, p);
  sql += ") ORDER BY h.published_at DESC, h.id DESC LIMIT ?";
  p.emplace_back(q.limit);
  std::vector<db::SqlRow> rows = conn.query(sql, p);

  Page<schemas::NewsItem> page;
  page.items = items_with(rt, rows, cluster_stats_on(conn, cluster_ids_of(rows)));
  // A full page gets a cursor without checking for more rows, so when the last page is exactly
  // full one empty page follows.
  if (std::int64_t(rows.size()) == q.limit && !rows.empty())
    page.next_cursor = encode_cursor(rows.back()["published_at"].as_text(), rows.back()["id"].as_text());
  return page;
}

// Lists the members oldest first, the reverse of the feed.
std::vector<schemas::NewsItem> cluster_items(const Runtime& rt, const std::string& cluster_id) {
  auto rows = user_db(rt).query("SELECT " + std::string(kColumns) +
                                    " FROM news WHERE cluster_id = ? ORDER BY published_at, id",
                                {cluster_id});
  return to_items(rt, rows);
}

// Returns nullopt when no ids are given, as distinct from an empty list when none of them is
// stored. The result does not follow the order of ids.
std::optional<std::vector<schemas::NewsItem>> items_by_ids(const Runtime& rt, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  std::vector<db::SqlRow> rows;
  auto conn = user_db(rt).connect();
  for_chunks(ids, [&](const std::vector<std::string>& part) {
    db::Params p(part.begin(), part.end());
    for (auto& r : conn.query("SELECT " + std::string(kColumns) + " FROM news WHERE id IN (" +
                                  placeholders(part.size()) + ")",
                              p))
      rows.push_back(std::move(r));
  });
  return to_items(rt, rows);
}

Meta news_meta(const Runtime& rt, std::optional<std::string> note) {
  PartMeta part;
  part.source = "db";
  part.delay = Delay::realtime;
  // The newest storing time per source through the (source, created_at)
  // index, one seek per source: a plain max(created_at) reads every row.
  auto newest = user_db(rt).scalar(
      "WITH RECURSIVE src(s) AS (SELECT min(source) FROM news UNION ALL "
      "SELECT (SELECT min(source) FROM news WHERE source > src.s) FROM src WHERE src.s IS NOT NULL) "
      "SELECT max((SELECT max(created_at) FROM news WHERE source = src.s)) FROM src WHERE src.s IS NOT NULL");
  if (!newest.is_null()) part.as_of = ZonedTime::parse(newest.as_text());
  schema::NamedMap<PartMeta> parts;
  parts.set("news", part);
  return merge_meta(parts, std::move(note));
}

// ---- a stock's news -----------------------------------------------------------

namespace {

// Keeps the parsed instant beside the item, so that sorting and paging compare points in time and
// not text with possibly different offsets.
struct StockEntry {
  schemas::StockNewsItem item;
  SysTime at;
};

std::string trim_ws(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// A missing column and a null cell both give nullopt, so tables from different sources may lack
// optional columns.
std::optional<std::string> cell(const Table& t, std::string_view col, std::size_t row) {
  const Column* c = t.find(col);
  if (!c) return std::nullopt;
  auto v = c->text(row);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Rows with a blank title or without a parseable time are skipped, since sorting and paging need
// the time.
void add_rows(std::vector<StockEntry>& out, const Table& t, std::string_view kind) {
  for (std::size_t r = 0; r < t.rows(); ++r) {
    std::string title = trim_ws(cell(t, "title", r).value_or(""));
    if (title.empty()) continue;
    auto when = cell(t, "published_at", r);
    auto z = when ? ZonedTime::parse(*when) : std::nullopt;
    if (!z) continue;
    schemas::StockNewsItem it;
    it.kind = std::string(kind);
    it.title = title;
    it.summary = cell(t, "summary", r);
    it.published_at = *z;
    it.source = cell(t, "source", r).value_or("东方财富");
    it.url = cell(t, "url", r);
    if (it.url && it.url->empty()) it.url.reset();
    it.org = cell(t, "org", r);
    // The id is derived from the row's own data, because the table is fetched again for each page
    // and the cursor must still match. The link is preferred; without one, time and title stand
    // in. The kind is part of the hash, so one link listed as both news and notice gets two ids.
    it.id = sha1_hex(it.url ? it.kind + "|" + *it.url : it.kind + "|" + z->iso() + "|" + title);
    out.push_back({std::move(it), z->instant});
  }
}

}  // namespace

// Gathers all entries from the remote sources and the local table, then sorts, removes repeated
// titles, and applies cursor and limit in memory. Each page repeats the whole gathering.
StockNewsPage build_stock_news(const Runtime& rt, const std::string& symbol, const std::string& kinds_text,
                               std::int64_t limit, const std::optional<std::string>& cursor_text) {
  std::vector<std::string> kinds = split_list(kinds_text);
  // An empty list or a single unknown kind rejects the whole request.
  bool kinds_ok = !kinds.empty();
  for (const auto& k : kinds) kinds_ok = kinds_ok && (k == "news" || k == "notice" || k == "report");
  if (!kinds_ok) throw bad_request("kinds 取值应为 news、notice、report 的组合", Json{{"kinds", kinds_text}});
  data::require_symbol(symbol);
  std::optional<std::pair<SysTime, std::string>> cursor;
  if (cursor_text) {
    auto [t, id] = decode_cursor(*cursor_text);
    cursor = std::make_pair(ZonedTime::parse(t)->instant, id);
  }
  const std::string market = data::market_of(symbol);
  auto want = [&](std::string_view k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); };

  std::vector<StockEntry> entries;
  schema::NamedMap<PartMeta> parts;
  // A QxError from one source becomes a stale part with a note, and the other sources still show.
  // Other exceptions leave the function.
  auto fetch = [&](const std::string& capability, const std::string& part_name, std::string_view kind,
                   std::string_view label) {
    try {
      if (!rt.router) throw bad_request("数据源未就绪");
      FetchResult r = rt.router->fetch(capability, Json{{"symbol", symbol}});
      if (r.df) add_rows(entries, *r.df, kind);
      parts.set(part_name, part_meta_from(r.source, r.as_of, r.delay, r.stale));
    } catch (const QxError& e) {
      PartMeta p;
      p.stale = true;
      p.note = std::string(label) + "暂不可用：" + e.message();
      parts.set(part_name, p);
    }
  };
  if (want("news") && market == "hk") {
    fetch("hk.news_stock", "hk.news_stock", "news", "东财新闻");
    fetch("hk.news_yahoo", "hk.news_yahoo", "news", "Yahoo 新闻");
  } else if (want("news") && market == "us") {
    fetch("us.news_stock", "us.news_stock", "news", "Yahoo 新闻");
  }
  if (market == "cn") {
    for (const auto& k : kinds) {
      // The part name equals the kind for this market, and a failed fetch records its part too, so
      // a repeated kind is not retried either.
      if (parts.find(k)) continue;  // a kind named twice is fetched once
      if (k == "news") fetch("cn.news_stock", "news", "news", "新闻");
      if (k == "notice") fetch("cn.notices", "notice", "notice", "公告");
      if (k == "report") fetch("cn.reports", "report", "report", "研报");
    }
  }
  // Local flashes are added for any market, at most the newest LOCAL_LIMIT that name the symbol.
  if (want("news")) {
    auto rows = user_db(rt).query(
        "SELECT id, source, published_at, title, content, url FROM news "
        "WHERE EXISTS (SELECT 1 FROM json_each(news.symbols) WHERE value = ?) "
        "ORDER BY published_at DESC, id DESC LIMIT ?",
        {symbol, LOCAL_LIMIT});
    for (const auto& r : rows) {
      auto z = ZonedTime::parse(r["published_at"].as_text());
      if (!z) continue;
      schemas::StockNewsItem it;
      it.id = r["id"].as_text();
      it.kind = "news";
      auto title = r["title"].opt_text();
      std::string content = r["content"].as_text();
      if (title && !title->empty()) {
        it.title = *title;
        it.summary = content;
      } else {
        // A flash without a title shows the first 60 characters of its content and gets no
        // summary.
        it.title = prefix_cp(content, 60);
      }
      it.published_at = *z;
      it.source = source_display_name(r["source"].as_text());
      it.url = r["url"].opt_text();
      entries.push_back({std::move(it), z->instant});
    }
    PartMeta local;
    local.source = "db";
    parts.set("local", local);
  }

  // Must come before the title check, which keeps the first copy it meets: here the newest, and
  // the larger id at equal times. The cursor test below uses this same order.
  std::stable_sort(entries.begin(), entries.end(), [](const StockEntry& a, const StockEntry& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.item.id > b.item.id;
  });
  std::set<std::string> titles;
  std::vector<StockEntry> kept;
  for (auto& e : entries) {
    // Titles are claimed before the cursor is applied. With copies at 10:00 and 09:00 and a cursor
    // at 09:30, the 10:00 copy takes the title and is then skipped, so the 09:00 copy does not
    // turn up on page two. Trimming is needed because local titles arrive untrimmed.
    if (!titles.insert(trim_ws(e.item.title)).second) continue;
    if (cursor && !(e.at < cursor->first || (e.at == cursor->first && e.item.id < cursor->second))) continue;
    kept.push_back(std::move(e));
  }
  StockNewsPage out;
  for (std::size_t i = 0; i < kept.size() && std::int64_t(i) < limit; ++i) out.page.items.push_back(kept[i].item);
  // All remaining entries are known here, so a cursor is given only when some are left over: 20
  // kept with a limit of 20 gives none.
  if (std::int64_t(kept.size()) > limit && !out.page.items.empty()) {
    const auto& last = out.page.items.back();
    out.page.next_cursor = encode_cursor(last.published_at.iso(), last.id);
  }
  std::optional<std::string> note;
  if (market == "hk") note = "公告和研报只支持 A 股；新闻来自东方财富、Yahoo Finance（英文）和本地快讯";
  else if (market == "us") note = "公告和研报只支持 A 股；新闻来自 Yahoo Finance（英文）和本地快讯";
  else if (market != "cn") note = "公告和研报只支持 A 股；这里只有本地快讯里提到该股的条目";
  out.meta = merge_meta(parts, note);
  return out;
}

}  // namespace qx::news
