// Helpers the Sina and Yahoo providers share: loud parse failures naming the
// source and the field, JSON inside script wrappers, numbers of JSON values,
// the capabilities' parameters, and raw tables built from JSON records under
// the column names the normalisers read.
//
// Callers: the sina and yahoo provider families. Thread-safety: plain
// functions without shared state.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "data/http.h"
#include "data/router/capability.h"

namespace qx::mwire {

// Throws ProviderError "ParseError" with "<source>: <field> <what>".
[[noreturn]] void parse_fail(std::string_view source, std::string_view field, std::string_view what = "missing");

// The body as JSON; a body wrapped in a script ("var x=[...];", "cb({...})",
// a leading comment) is unwrapped from its first '[' or '{' to the matching
// last ']' or '}'. ParseError "<source>: body not JSON" otherwise.
Json parse_json_body(std::string_view source, std::string_view body);

// Options of one outside request: the call's deadline and cancel flag, and
// whether to wait on the group's limiter.
data::RequestOptions request_options(const FetchContext& ctx, bool limit = true);

// A JSON number, or a text that reads as one; NaN otherwise (and for infinities).
double num(const Json& v);
double num_at(const Json& obj, std::string_view key);
// A string as is, a number as its compact text; nullopt otherwise.
std::optional<std::string> text_of(const Json& v);

// ---- parameters --------------------------------------------------------------
// A text parameter (a number is written as text); nullopt when absent or empty.
std::optional<std::string> text_param(const Json& params, std::string_view name);
// The `symbol` parameter; ProviderError "BadParams" (not counted) without one.
std::string require_symbol(const Json& params, std::string_view impl_id);
// A list parameter: an array of texts, or one text split at commas; empty
// when absent.
std::vector<std::string> list_param(const Json& params, std::string_view name);

// ---- raw tables --------------------------------------------------------------
// Text columns named by the mapping's second member, each cell the member
// named by the first of each object of `items` (numbers as text, null when
// absent). ParseError naming `source` and the key when a non-empty list has
// no object holding one of the `required` keys.
Table records_table(std::string_view source, const Json& items,
                    const std::vector<std::pair<std::string, std::string>>& key_to_column,
                    const std::vector<std::string>& required);
// The raw answer as a table: a Table as is, nothing as an empty table;
// ParseError for other kinds.
const Table& raw_table(std::string_view source, const RawAnswer& raw);
// The raw answer's text; "" for nothing; ParseError for other kinds.
std::string_view raw_text(std::string_view source, const RawAnswer& raw);
// The raw JSON value; ParseError for other kinds.
const Json& raw_json(std::string_view source, const RawAnswer& raw);

}  // namespace qx::mwire
