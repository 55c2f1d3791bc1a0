// Records of the watchlist routes (/api/v1/watchlists): groups with their
// items, one row of a group's quote table, the request bodies and the path
// parameters. Plain values; safe from any thread. Text lengths are checked
// on the text as sent, before the service trims it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "data/symbols.h"

namespace qx::schemas {

inline constexpr std::size_t MAX_GROUP_NAME = 40;
inline constexpr std::size_t MAX_ITEM_NOTE = 500;
inline constexpr std::size_t MAX_ADD_SYMBOLS = 500;

struct WatchlistItem {
  std::string symbol;
  std::string name;  // the stored security's name, else the code part of the symbol
  std::int64_t sort = 0;
  std::optional<std::string> note;
  ZonedTime added_at;
  bool operator==(const WatchlistItem&) const = default;
};
QX_RECORD(WatchlistItem, symbol, name, sort, note, added_at)

struct WatchlistGroup {
  std::int64_t id = 0;
  std::string name;
  std::int64_t sort = 0;
  bool is_default = false;
  std::vector<WatchlistItem> items;  // by sort, then added_at
  bool operator==(const WatchlistGroup&) const = default;
};
QX_RECORD(WatchlistGroup, id, name, sort, is_default, items)

// One row of a group's quote table.
struct WatchRow {
  std::string symbol;
  std::string name;
  std::optional<std::string> note;
  std::optional<double> price;
  std::optional<double> change_pct;
  std::optional<double> amount;
  std::optional<double> turnover_pct;
  std::optional<double> total_mv;
  std::vector<double> spark;      // the last 20 stored daily closes, oldest first
  std::vector<std::string> tags;  // watch tags in their fixed order
  bool operator==(const WatchRow&) const = default;
};
QX_RECORD(WatchRow, symbol, name, note, price, change_pct, amount, turnover_pct, total_mv, spark, tags)

struct GroupCreate {
  std::string name;
  static void rules(schema::Rules<GroupCreate>& r) {
    r(&GroupCreate::name).no_controls().min_length(1).max_length(MAX_GROUP_NAME).doc("分组名称");
  }
};
QX_RECORD(GroupCreate, name)

struct GroupPatch {
  std::optional<std::string> name;
  std::optional<std::int64_t> sort;
  static void rules(schema::Rules<GroupPatch>& r) {
    r(&GroupPatch::name).no_controls().min_length(1).max_length(MAX_GROUP_NAME).with_default().doc("新名称");
    r(&GroupPatch::sort).with_default().doc("分组位置");
  }
};
QX_RECORD(GroupPatch, name, sort)

struct ItemsAdd {
  std::vector<std::string> symbols;
  static void rules(schema::Rules<ItemsAdd>& r) {
    r(&ItemsAdd::symbols).read_as(data::read_symbol).min_length(1).max_length(MAX_ADD_SYMBOLS).doc("要加入的代码");
  }
};
QX_RECORD(ItemsAdd, symbols)

struct ItemPatch {
  std::optional<std::string> note;  // null or absent clears the note
  static void rules(schema::Rules<ItemPatch>& r) {
    r(&ItemPatch::note).max_length(MAX_ITEM_NOTE).with_default().doc("备注");
  }
};
QX_RECORD(ItemPatch, note)

struct OrderBody {
  std::vector<std::string> symbols;
  static void rules(schema::Rules<OrderBody>& r) { r(&OrderBody::symbols).read_as(data::read_symbol).doc("新的顺序"); }
};
QX_RECORD(OrderBody, symbols)

struct GroupPath {
  std::int64_t group_id = 0;
};
QX_RECORD(GroupPath, group_id)

struct ItemPath {
  std::int64_t group_id = 0;
  std::string symbol;
  static void rules(schema::Rules<ItemPath>& r) { r(&ItemPath::symbol).read_as(data::read_symbol); }
};
QX_RECORD(ItemPath, group_id, symbol)

}  // namespace qx::schemas
