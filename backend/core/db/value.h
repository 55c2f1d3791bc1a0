// Value: one cell or one statement parameter of either database. Parameters
// are always bound, never spliced into SQL text, so every query takes its
// values as a list of these. A Value can also hold a list (bound by DuckDB as a
// LIST parameter, e.g. `symbol = ANY(?)`); SQLite refuses list parameters.
// Plain value type; safe to copy and share.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qx::db {

// A calendar date as days since 1970-01-01 (the table type's Date).
struct DateDays {
  std::int32_t days = 0;
  bool operator==(const DateDays&) const = default;
};
// A UTC instant as microseconds since the epoch (the table type's Instant).
struct InstantUs {
  std::int64_t us = 0;
  bool operator==(const InstantUs&) const = default;
};

class Value;
using ValueList = std::shared_ptr<const std::vector<Value>>;

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, DateDays, InstantUs, ValueList>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(DateDays d) : v_(d) {}
  Value(InstantUs t) : v_(t) {}
  Value(std::vector<Value> items) : v_(std::make_shared<const std::vector<Value>>(std::move(items))) {}
  template <class T>
  Value(const std::vector<T>& items) : Value(std::vector<Value>(items.begin(), items.end())) {}
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}

  const Storage& storage() const { return v_; }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_list() const { return std::holds_alternative<ValueList>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // Conversions for reading cells. They throw std::bad_variant_access (for
  // as_text: std::invalid_argument) when the cell has another kind; as_int
  // accepts booleans, dates and instants, as_double accepts any number.
  std::int64_t as_int() const;
  double as_double() const;
  bool as_bool() const;
  const std::string& as_text() const;
  std::optional<std::int64_t> opt_int() const { return is_null() ? std::nullopt : std::optional(as_int()); }
  std::optional<double> opt_double() const { return is_null() ? std::nullopt : std::optional(as_double()); }
  std::optional<std::string> opt_text() const { return is_null() ? std::nullopt : std::optional(as_text()); }
  const std::vector<Value>& as_list() const;

  // A short readable form for messages and tests ("NULL", 42, 'x', [1, 2]).
  std::string debug_string() const;

  bool operator==(const Value& o) const;

 private:
  Storage v_;
};

using Params = std::vector<Value>;

}  // namespace qx::db
