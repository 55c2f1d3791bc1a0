// Shared pieces of the smaller outside-data providers (Tencent bars, CFTC,
// crypto, SEC and OpenFIGI, popularity lists, sector flows, exchange rates,
// GitHub): request options carrying the router's deadline, requests whose
// failures name the source, loud JSON reading, number and text reading of
// JSON members, HTML character references and a tolerant HTML table reader.
//
// Callers: the provider files of those families and their tests.
// Thread-safety: plain functions without shared state; safe from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "data/http.h"
#include "data/router/capability.h"

namespace qx::misc {

// ---- failures ----------------------------------------------------------------

// ProviderError "ParseError" with the text "<source>: <field>: <what>".
[[noreturn]] void parse_fail(std::string_view source, std::string_view field, std::string_view what);

// ---- requests ------------------------------------------------------------------

// Options carrying the call's deadline and cancel flag. `first` marks the first
// request of a call, which the router has already paced (no limiter wait).
data::RequestOptions options_for(const FetchContext& ctx, bool first);

// data::request through the group's shared client. An answer over the size
// cap fails with FetchError "ResponseTooLarge" naming the source; other
// failures as data::request.
data::Response fetch(std::string_view source, std::string_view group, std::string_view method,
                     std::string_view url, const data::RequestOptions& options);

// A plain request outside the group's shared session (a client of its own,
// no shared cookies or connections); still paced by the group's limiter when
// options.limit. Status 400 and above fails with HttpStatusError.
data::Response plain_get(std::string_view source, std::string_view group, std::string_view url,
                         const data::RequestOptions& options);

// ---- JSON ----------------------------------------------------------------------

// The parsed body; malformed or truncated text fails with ParseError naming the
// source and "body".
Json parse_body(std::string_view source, std::string_view body);
// A JSONP or assignment answer ("name({...});", "var x={...};") cut to the
// outermost JSON object or array it holds; the text itself when it is plain
// JSON. Fails with ParseError when there is none.
Json parse_wrapped_body(std::string_view source, std::string_view body);

// A member as a number: JSON numbers as they are; texts through to_num
// (thousands separators and "%" not accepted); anything else NaN.
double num(const Json& value);
// The member of an object as a number; NaN when absent or the value is no object.
double num_at(const Json& object, std::string_view key);
// A member as text: strings as they are, numbers written out, null/absent nullopt.
std::optional<std::string> text(const Json& value);
std::optional<std::string> text_at(const Json& object, std::string_view key);
// The member, or a null value when absent (never throws).
const Json& member(const Json& object, std::string_view key);

// ---- HTML ----------------------------------------------------------------------

// HTML character references decoded: named ones (the common set: &amp; &lt;
// &gt; &quot; &apos; &nbsp; &#39; ... ) and numeric ones (&#38; &#x26;).
// Unknown or malformed references stay as written.
std::string decode_html_entities(std::string_view text);

// One table of an HTML page: rows of cells (th and td), each cell's text with
// tags removed, references decoded and blanks trimmed.
struct HtmlTable {
  std::vector<std::vector<std::string>> rows;
};
// Every <table> of the page in document order. Tolerant of unclosed <td>,
// <th> and <tr> elements, attributes, comments, scripts and upper-case tags;
// a table without its closing tag (a truncated page) fails with ParseError
// naming the source and "table".
std::vector<HtmlTable> read_html_tables(std::string_view source, std::string_view html);

// ---- tables --------------------------------------------------------------------

// A text column from optional values.
Column text_column(std::string name, const std::vector<std::optional<std::string>>& values);

}  // namespace qx::misc
