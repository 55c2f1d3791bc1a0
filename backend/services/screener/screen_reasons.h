// Hit reasons of a screen: the short Chinese texts saying which condition a
// stock met and with which value, the metric columns a result table shows,
// and the display form of a field's value.
//
// A reason comes only from a leaf that holds on a branch that holds; nothing
// under a negation gives one. Money values never carry a sign.
//
// Thread-safety: pure functions.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace qx::screener {

struct Field;

// ">" ">", ">=" "≥", "<" "<", "<=" "≤", "==" "=", "!=" "≠"; empty for others.
std::string_view OP_SYMBOL(std::string_view op);

// A number of the document: whole numbers without a point, else at most two
// decimals with trailing zeros dropped (2.5, 0.33, 3).
std::string num_text(double x);

// The display text of a field's value ("—" when absent or not finite);
// `sign` overrides the field's signedness (money is never signed).
std::string fmt_value(const Field& field, std::optional<double> x, std::string_view market,
                      std::optional<bool> sign = std::nullopt);

// The reasons a result row met a normalised document's conditions. row: an
// object from column name to value (null when absent; dates as YYYY-MM-DD).
std::vector<std::string> reasons_for(const Json& row, const Json& doc);

// The non-enum fields the conditions and then the ranking use, first use first.
std::vector<std::string> metric_columns(const Json& doc);

}  // namespace qx::screener
