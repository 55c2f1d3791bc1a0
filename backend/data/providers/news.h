// News: the six flash wires (CLS, Eastmoney, Sina, Tonghuashun, Futu,
// WallstreetCN) and the per-stock lists (a stock's Eastmoney news, its cninfo
// notices, its Eastmoney research reports, Yahoo headlines of a Hong Kong or
// US stock). Every output's `published_at` is the publication time in China
// time with its offset, written "2026-10-16T14:03:05+08:00".
//
// Each wire has a site adapter (HTTP answer -> a raw table with the site's
// column names, "发布时间", "标题", ...) and a normaliser (raw table -> the
// flash or stock news table); both are exposed for tests and the benchmark.
//
// Callers: bind_news_providers (the registry at start); tests.
// Thread-safety: plain functions; safe from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "data/http.h"

namespace qx::news {

inline constexpr std::array<std::string_view, 4> FLASH_COLUMNS = {"published_at", "title", "content", "url"};
inline constexpr std::array<std::string_view, 6> STOCK_NEWS_COLUMNS = {"published_at", "title", "summary",
                                                                        "source", "url", "org"};
// The WallstreetCN request's own User-Agent.
inline constexpr std::string_view WSCN_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15";

Table empty_flash();
Table empty_stock_news();

// Which raw columns of a wire hold what. `date` is set for CLS only (its
// date and time columns are joined by a blank).
struct FlashLayout {
  std::string_view source;  // the implementation id, for error texts
  std::string_view time;
  std::string_view date;  // "" when the time column holds the date too
  std::string_view title;    // "" when the wire has none
  std::string_view content;
  std::string_view url;      // "" when the wire has none
};
extern const FlashLayout CLS_LAYOUT, EM_FLASH_LAYOUT, SINA_FLASH_LAYOUT, THS_LAYOUT, FUTU_LAYOUT;

// A raw flash table as the flash table: times read as China time (rows whose
// time does not parse dropped), blank titles and links null, missing content
// "". ParseError when a non-empty table lacks the time column.
Table flash_from_raw(const Table& raw, const FlashLayout& layout);

// ---- site adapters (answer -> raw table) ------------------------------------
// CLS telegraphs. The list service answers at most CLS_PAGE_SIZE items
// published before `last_time` (epoch seconds); older ones take another page
// from the oldest `ctime` read (a large page size is answered with nothing).
inline constexpr int CLS_PAGE_SIZE = 20;
// Lower-case hex MD5 of the lower-case hex SHA-1 of the query text.
std::string cls_sign(std::string_view sorted_query);
// The signed query of one page (keys sorted, `sign` last).
data::HeaderList cls_query(std::int64_t last_time);
// The items of one answer (`data.roll_data`); the source's SiteError naming
// `errno` when it is not 0, ParseError when `errno` or the list is missing.
const Json& cls_roll(const Json& answer);
// The telegraphs of an answer as the raw table ("全部" every item, "重点" the
// important ones: level A or B).
Table cls_raw(const Json& answer, std::string_view channel);
// The same of items already taken from their answers (the pages of one fetch).
Table cls_items_raw(const Json& items, std::string_view channel);
Table em_flash_raw(const Json& answer);
Table sina_flash_raw(const Json& answer);
Table ths_flash_raw(const Json& answer);
Table futu_flash_raw(const Json& answer);

// WallstreetCN's answer as the flash table; ParseError without `data.items`.
Table wscn_flash(const Json& answer);

// A stock's Eastmoney news (answer of the search service) as the raw table
// ("发布时间", "新闻标题", "新闻内容", "文章来源", "新闻链接").
Table em_stock_news_raw(const Json& answer);
Table stock_news_from_raw(const Table& raw);

// The notices window: `days` back from `today` (China dates) to today.
std::pair<std::int32_t, std::int32_t> notices_window(std::int32_t today, int days);
// cninfo announcements as the raw table ("公告时间", "公告标题", "公告链接").
Table cninfo_raw(const Json& answer);
Table notices_from_raw(const Table& raw);

// Eastmoney research reports as the raw table ("日期", "报告名称", "机构",
// "报告PDF链接"); the rating is not read.
Table em_reports_raw(const Json& answer);
Table reports_from_raw(const Table& raw);

// The Yahoo headline feed (RSS 2.0 bytes) as the stock news table. An empty
// body gives an empty table; a body that is not well-formed XML fails with
// ParseError.
Table yahoo_rss(std::string_view body);

}  // namespace qx::news
