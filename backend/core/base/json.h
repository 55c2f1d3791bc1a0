// The backend's JSON value type. Member order is kept as inserted, because
// several answers specify the order of their members. Headers include only the
// forward declaration; source files that build or read values include
// <nlohmann/json.hpp> (it is in the precompiled header).
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qx {
using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 is replaced, never thrown; NaN and infinities
// are written as null.
std::string dump_json(const Json& value);

// Parses text; returns a discarded value (is_discarded()) on malformed input.
Json parse_json(std::string_view text);
}  // namespace qx
