// Small readers of block-document nodes shared by the validator, the wording
// and the compiler (internal to the backtest library). Source files that
// include this must include <nlohmann/json.hpp> first.
#pragma once
#include <cctype>
#include <cmath>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace qx::backtest::nodes {

// The member, or null when absent or when obj is not an object.
inline const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Stands in for a missing operand.
inline const Json& null_value() {
  static const Json null;
  return null;
}

inline const Json& at_or_null(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v ? *v : null_value();
}

// A parameter reference: an object whose only key is `param`.
inline bool is_param_ref(const Json& v) { return v.is_object() && v.size() == 1 && v.contains("param"); }

// A finite JSON number (true and false are not numbers).
inline bool is_num(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

inline bool is_whole(double v) { return std::isfinite(v) && v == std::floor(v); }

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace qx::backtest::nodes
