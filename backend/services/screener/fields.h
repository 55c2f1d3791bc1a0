// The screener's field registry: the one list of screening fields, each one
// column of the nightly feature table. It is the whitelist of column names for
// every screener query (no column name ever comes from a request), and it
// carries the labels, units and signedness the hit reasons print and the field
// catalogue serves.
//
// Thread-safety: the tables are constant; field_defs reads the market
// database through the calling thread's cursor.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx {
struct Runtime;
namespace db {
class DuckDB;
}
namespace schemas {
struct FieldDef;
}
}  // namespace qx

namespace qx::screener {

enum class FieldType { number, boolean, enumeration };

// The markets whose rows carry a field (cn first when both).
enum class FieldMarkets { cn, us, both };

struct Field {
  std::string_view key;
  std::string_view label;
  std::string_view category;
  std::string_view unit;
  FieldMarkets markets;
  std::string_view description;
  FieldType type;
  bool is_signed;

  bool in_market(std::string_view market) const;
  std::vector<std::string> market_list() const;
  std::string_view type_text() const;  // "number", "bool" or "enum"
};

inline constexpr std::size_t kFieldCount = 98;

// The registry in its fixed order (the catalogue's and the table's).
std::span<const Field> fields();
// The field named `key`, or nullptr.
const Field* find_field(std::string_view key);
// The fields a market's rows carry, in registry order; all with no market.
std::vector<const Field*> fields_for(std::optional<std::string_view> market);

// The four columns added after `computed_at`, in table order.
inline constexpr std::array<std::string_view, 4> ADDED_COLUMNS = {"limit_up_count_250", "seq_up_count",
                                                                  "seq_down_count", "oversold_yang_5"};
// The fields only a single-day run with events fills.
inline constexpr std::array<std::string_view, 5> EVENT_FIELDS = {"days_to_earnings", "days_to_unlock",
                                                                 "unlock_ratio_pct", "days_to_ex_div",
                                                                 "hot_rank_em"};

// The storage kind of a feature table column.
enum class ColumnKind { text, date, boolean, integer, real, timestamp };

struct FeatureColumn {
  std::string_view name;
  ColumnKind kind;
};

// Every column of features_daily in table order: symbol, date, market, the
// 94 registry fields outside ADDED_COLUMNS, computed_at, ADDED_COLUMNS (102).
std::span<const FeatureColumn> FEATURE_COLUMNS();
ColumnKind column_kind(std::string_view name);  // real for unknown names

// For an enum field: the securities column and market its choices come from.
struct EnumSource {
  std::string_view column;
  std::string_view market;
};
std::optional<EnumSource> ENUM_SOURCE(std::string_view key);

// The field catalogue of a market (all 98 with none); enum fields carry the
// distinct non-null values of their source column among that market's stock
// securities, ascending ([] when none), read at each call.
std::vector<schemas::FieldDef> field_defs(db::DuckDB& duck, std::optional<std::string_view> market);

}  // namespace qx::screener
