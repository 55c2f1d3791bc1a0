// Records of the screener routes (/api/v1/screener): the field catalogue.
// Plain values; safe to share read-only across threads.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/schema.h"

namespace qx::schemas {

enum class ScreenMarket : std::uint8_t { cn, us };
enum class FieldCategory : std::uint8_t {
  price, trend, volume, flow, valuation, growth, quality, chips, event, size, industry
};
enum class FieldUnit : std::uint8_t { pct, ratio, money, price, x, days, count, bool_, none };
enum class FieldKind : std::uint8_t { number, bool_, enum_ };

}  // namespace qx::schemas

namespace qx::schema {
template <> struct ValueSet<schemas::ScreenMarket> {
  static constexpr std::string_view name = "ScreenMarket";
  static constexpr std::array<std::string_view, 2> texts = {"cn", "us"};
};
template <> struct ValueSet<schemas::FieldCategory> {
  static constexpr std::string_view name = "FieldCategory";
  static constexpr std::array<std::string_view, 11> texts = {"price",  "trend",   "volume", "flow",
                                                             "valuation", "growth", "quality", "chips",
                                                             "event",  "size",    "industry"};
};
template <> struct ValueSet<schemas::FieldUnit> {
  static constexpr std::string_view name = "FieldUnit";
  static constexpr std::array<std::string_view, 9> texts = {"pct",  "ratio", "money", "price", "x",
                                                            "days", "count", "bool",  "none"};
};
template <> struct ValueSet<schemas::FieldKind> {
  static constexpr std::string_view name = "FieldKind";
  static constexpr std::array<std::string_view, 3> texts = {"number", "bool", "enum"};
};
}  // namespace qx::schema

namespace qx::schemas {

// One entry of the field catalogue.
struct FieldDef {
  std::string key;
  std::vector<ScreenMarket> markets;
  std::string label;
  FieldCategory category = FieldCategory::price;
  FieldUnit unit = FieldUnit::none;
  FieldKind type = FieldKind::number;
  std::string description;
  std::optional<std::vector<std::string>> enum_values;
  bool is_signed = false;
  static void rules(schema::Rules<FieldDef>& r) {
    r(&FieldDef::type).with_default();
    r(&FieldDef::is_signed).name("signed").with_default();
  }
};
QX_RECORD(FieldDef, key, markets, label, category, unit, type, description, enum_values, is_signed)

struct FieldsQuery {
  std::optional<std::string> market;
  static void rules(schema::Rules<FieldsQuery>& r) { r(&FieldsQuery::market).one_of({"cn", "us"}).doc("市场"); }
};
QX_RECORD(FieldsQuery, market)

}  // namespace qx::schemas
