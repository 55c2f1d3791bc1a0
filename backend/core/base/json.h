// The backend's JSON value type and its one reader. Member order is kept as
// inserted, because several answers specify the order of their members.
// Headers include only the forward declaration; source files that build or
// read values include <nlohmann/json.hpp> (it is in the precompiled header).
//
// Every JSON text from outside the program (request bodies, WebSocket
// messages, answers of outside sites, rows read back from the databases,
// shipped resources) is read here and nowhere else: the reader refuses text
// nesting arrays and objects deeper than kMaxJsonDepth before building any
// value, because printing, copying and comparing a value recurse once per
// level, and a value deep enough overflows the stack.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qx {
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxJsonDepth = 256;

// Why a text was refused.
struct JsonRefusal {
  bool too_deep = false;  // nesting deeper than kMaxJsonDepth (else malformed)
  // In the user's words: "JSON 嵌套层数超过 256", "数字超出范围" for a number
  // beyond the double range, else "JSON 格式错误".
  std::string reason;
  // The parser's own description (English, with its error code), for the log;
  // empty for nesting too deep.
  std::string detail;
  // Where the number beyond the double range sits, so that a request can name
  // its field: member names and list positions from the top (empty for a
  // number at the top, and for every other refusal).
  std::vector<std::variant<std::string, std::int64_t>> at;
};

// Compact text; invalid UTF-8 is replaced, never thrown; NaN and infinities
// are written as null.
std::string dump_json(const Json& value);

// Parses text; returns a discarded value (is_discarded()) on malformed input,
// a number beyond the double range, or nesting deeper than kMaxJsonDepth.
// Never throws for any text.
Json parse_json(std::string_view text);
// The same, saying why when the value is discarded.
Json parse_json(std::string_view text, JsonRefusal& why);
// The same reader for callers that keep the unordered value type (large
// answers looked up by member name).
nlohmann::json parse_json_unordered(std::string_view text);
nlohmann::json parse_json_unordered(std::string_view text, JsonRefusal& why);

// Text the program wrote or ships itself (its own rows, embedded resources):
// a refusal is a fault, thrown as std::runtime_error naming what and why.
Json parse_json_or_throw(std::string_view text, std::string_view what);
nlohmann::json parse_json_unordered_or_throw(std::string_view text, std::string_view what);

// True when text nests arrays and objects (outside strings) no deeper than
// kMaxJsonDepth. Readers that walk text with their own event handler, building
// no value, check this first so that they refuse what the reader refuses.
bool json_depth_within_bound(std::string_view text);
// The refusal reason for text nested too deep: "JSON 嵌套层数超过 256".
std::string json_too_deep_reason();
}  // namespace qx
