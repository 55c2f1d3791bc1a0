// The screening language: a JSON document of conditions over the feature
// table's fields, its validation with the user-facing messages, and its
// translation into one parameterised query over features_daily.
//
// validate collects every fault of a document (path and message) and returns
// the normalised document; everything downstream takes only that form.
// compile_dsl writes column names only from the field registry (quoted),
// operators and orders only from fixed tables, window column names only from
// validated keys, signal ids and integers; every value of the document, the
// date, the universe and the limit are bound parameters. No text of a request
// ever becomes query text.
//
// Thread-safety: pure functions over their arguments.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.h"
#include "core/base/json.h"
#include "core/db/value.h"

namespace qx::screener {

inline constexpr int MAX_DEPTH = 4;   // levels of nesting, the where node is level 1
inline constexpr int MAX_CONDS = 30;  // leaves in one document
inline constexpr int MIN_LIST_DAYS = 60;

// The money-flow signals' names shown to the user, S1 to S6; empty for others.
std::string_view signal_name(std::string_view id);

struct DslError {
  std::string path;
  std::string message;
};

// The failure of an invalid document: 400 DSL_INVALID, the first message,
// detail {"errors": [{"path", "message"}, ...]}.
QxError dsl_invalid(const std::vector<DslError>& errors);

// The normalised document, or dsl_invalid with every error in document order.
Json validate(const Json& doc);

// The distinct within_days values of a normalised document's signal leaves.
std::set<int> signal_windows(const Json& doc);

struct Compiled {
  std::string base_sql;  // counts the base set
  db::Params base_params;
  // The screen: the columns the document and the answer read, the window
  // columns, base_count (the size of the base set) and score.
  std::string sql;
  db::Params params;
};

// Compiles a normalised document (not checked again). universe: the symbols
// a screen may start from; date: the screening date (days since the epoch);
// limit: a positive value lowers the document's own; signal_start: the first
// day of each within_days window (the date itself when absent).
Compiled compile_dsl(const Json& doc, const std::vector<std::string>& universe, std::int32_t date,
                     std::optional<int> limit, const std::map<int, std::int32_t>& signal_start);

}  // namespace qx::screener
