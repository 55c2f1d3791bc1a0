// Records of the search and security routes (/api/v1/search,
// /api/v1/securities): one search hit, the security record every view shows,
// and the routes' parameters. Plain values; safe to use from any thread.
// The security record is also what the bar service hands to its callers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/app/envelope.h"
#include "data/symbols.h"

namespace qx::schemas {

// One hit of the security search; unverified marks a guessed US or Hong Kong
// symbol that is not stored yet (confirmed when the security is opened).
struct SearchItem {
  std::string symbol;
  std::string name;
  std::string market;
  std::string type;
  std::string exchange;
  std::optional<std::string> pinyin_abbr;  // null when empty
  bool in_watchlist = false;
  bool unverified = false;
  bool operator==(const SearchItem&) const = default;
};
QX_RECORD(SearchItem, symbol, name, market, type, exchange, pinyin_abbr, in_watchlist, unverified)

inline constexpr std::int64_t MAX_SEARCH_LIMIT = 50;

struct SearchQuery {
  std::string q;
  std::int64_t limit = 20;
  std::optional<std::string> types;  // comma-separated security types
  static void rules(schema::Rules<SearchQuery>& r) {
    r(&SearchQuery::q).drop_controls().with_default().doc("代码、名称、拼音或英文名");
    r(&SearchQuery::limit).ge(1).le(MAX_SEARCH_LIMIT).with_default().doc("最多返回条数");
    r(&SearchQuery::types).doc("证券类型，逗号分隔");
  }
};
QX_RECORD(SearchQuery, q, limit, types)

// The security record: a stored security row as the interface shows it,
// with the number of decimals its prices are displayed in.
struct Security {
  std::string symbol;
  std::string name;
  std::string market;
  std::string type;
  std::string exchange;
  std::optional<std::string> board;
  std::string currency;
  std::optional<std::int64_t> lot_size;
  std::optional<IsoDate> list_date;
  bool is_st = false;
  bool delisted = false;
  std::optional<std::string> industry;
  std::optional<double> total_shares;
  std::optional<double> float_shares;
  std::optional<double> limit_pct;
  std::int64_t price_precision = 2;
};
QX_RECORD(Security, symbol, name, market, type, exchange, board, currency, lot_size, list_date, is_st, delisted,
          industry, total_shares, float_shares, limit_pct, price_precision)

struct SymbolPath {
  std::string symbol;
  static void rules(schema::Rules<SymbolPath>& r) { r(&SymbolPath::symbol).read_as(data::read_symbol); }
};
QX_RECORD(SymbolPath, symbol)

}  // namespace qx::schemas
