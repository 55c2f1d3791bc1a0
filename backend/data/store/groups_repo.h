// GroupsRepo: industry and concept groups (taxonomies `sw_l1`, `gics`) with
// their members, index constituents and the daily series of groups. Runtime
// member `groups`.
//
// Callers: the group syncs and the index end-of-day job (write); screeners,
// heat maps, reports and the start-up rule `empty_gics` (read).
// Thread-safety: any member from any thread; each write is one transaction
// under the market database's write lock.
// Errors: db::DuckError for database failures; std::invalid_argument, before
// any write, for a frame lacking a needed column (named in the message).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/table.h"
#include "data/store/store_common.h"

namespace qx {
namespace db {
class DuckDB;
}

inline constexpr std::array<std::string_view, 3> GROUP_COLS = {"code", "name", "extra"};
inline constexpr std::array<std::string_view, 3> MEMBER_COLS = {"group_code", "symbol", "weight"};
inline constexpr std::array<std::string_view, 4> INDEX_MEMBER_COLS = {"index_symbol", "symbol", "weight", "as_of"};
// Columns of group_daily, in order.
inline constexpr std::array<std::string_view, 12> GROUP_DAILY_COLS = {
    "taxonomy", "group_code", "date",       "close",      "change_pct",    "amount",
    "main_net", "main_pct",   "up_count",   "down_count", "leader_symbol", "leader_change_pct"};

class GroupsRepo {
 public:
  explicit GroupsRepo(std::shared_ptr<db::DuckDB> duck, std::shared_ptr<const Clock> clock = nullptr);

  // Replaces all groups of the taxonomy by the frame's `code`, `name` and
  // optional `extra`, updated_at now. Returns rows written.
  std::int64_t replace_groups(std::string_view taxonomy, const Table& frame);
  // Replaces the members of one group by the frame's `symbol` and optional
  // `weight`; other groups stay.
  std::int64_t replace_members(std::string_view taxonomy, std::string_view group_code, const Table& frame);
  // Replaces all members of the taxonomy by the frame's `group_code`, `symbol`
  // and optional `weight`.
  std::int64_t replace_all_members(std::string_view taxonomy, const Table& frame);
  // GROUP_COLS of the taxonomy ordered by code.
  Table groups(std::string_view taxonomy) const;
  // MEMBER_COLS of the taxonomy, or of the one group, by group_code and symbol.
  Table members(std::string_view taxonomy, const std::optional<std::string>& group_code = std::nullopt) const;
  // Number of groups of the taxonomy.
  std::int64_t count(std::string_view taxonomy) const;
  // Replaces the index's constituents by the frame's `symbol` and optional
  // `weight` and `as_of` (Date).
  std::int64_t replace_index_members(std::string_view index_symbol, const Table& frame);
  // The constituents' symbols, sorted.
  std::vector<std::string> index_members(std::string_view index_symbol) const;
  // Insert-or-replace of group_daily rows; needs `taxonomy`, `group_code`,
  // `date`; absent columns are written as NULL.
  std::int64_t upsert_group_daily(const Table& frame);

  // Raised after every committed write of this repository.
  std::uint64_t generation() const { return gen_.all(); }

 private:
  SysTime now() const;
  std::shared_ptr<db::DuckDB> duck_;
  std::shared_ptr<const Clock> clock_;
  WriteGenerations gen_;
};

}  // namespace qx
