// Shared pieces of the mainland report providers (money flows, Hong Kong
// company data, financial statements, corporate events): parameter reading
// (eight-digit dates, symbols of the right market), loud JSON parsing, the
// building of a raw table with the site's own column names from JSON rows,
// and the small table operations their normalisers repeat (typing columns,
// dropping, sorting and de-duplicating rows).
//
// Callers: the providers in flow_*.cpp, hk_*.cpp, fin_*.cpp and events_*.cpp
// and their tests. Pure functions; safe on any thread.
//
// Failures: ProviderError "ParseError" for answers that cannot be read (the
// message names the implementation and the field or the fault);
// not_applicable_error for parameters the implementation cannot serve (never
// counted against the source).
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"
#include "data/router/capability.h"

namespace qx::prov {

using WireJson = nlohmann::json;

// ---- parameters ------------------------------------------------------------

// The parameter as an eight-digit date: "2026-10-12" and "20261012" both give
// "20261012"; a missing or null parameter gives today in China time.
// Throws not_applicable_error naming the implementation and the parameter for
// anything else.
std::string date8_param(std::string_view impl, const Json& params, std::string_view key);
// The parameter as a date (days since 1970-01-01), same forms; nullopt when
// absent. Throws not_applicable_error when present but unreadable.
std::optional<std::int32_t> date_param(std::string_view impl, const Json& params, std::string_view key);
// "2026-10-12" from "20261012".
std::string iso_of_date8(std::string_view d8);
// The text parameter or nullopt (absent, null or not text).
std::optional<std::string> text_param(const Json& params, std::string_view key);

// The mainland symbol parameter ("SH:600519"): SH, SZ or BJ with six digits.
// Throws not_applicable_error (before any request) for a missing symbol or
// one of another market.
std::string cn_symbol_param(std::string_view impl, const Json& params);
// The Hong Kong symbol parameter ("HK:00700"); its code is the part after the colon.
std::string hk_symbol_param(std::string_view impl, const Json& params);
// The US symbol parameter ("US:AAPL").
std::string us_symbol_param(std::string_view impl, const Json& params);

// `_cn_symbol`: a code value trimmed, padded with zeros to six digits and
// classified; "SH:600519", or nullopt when it does not classify.
std::optional<std::string> cn_symbol_of(std::string_view code);
// A code column (text or number) through cn_symbol_of, as a Text column named `symbol`.
Column cn_symbol_column(const Column& codes);
// cn_symbol_from_code after padding to six digits; nullopt when it does not classify.
std::optional<std::string> strict_cn_symbol(std::string_view code);
// The code padded with zeros on the left to six characters (trimmed first).
std::string pad6(std::string_view code);

// ---- answers -----------------------------------------------------------------

// ProviderError "ParseError" with "<impl>: <what>".
ProviderError parse_error(std::string_view impl, std::string_view what);
// ProviderError "ParseError" naming a required field the answer lacks.
ProviderError missing_field(std::string_view impl, std::string_view field);

// The body as JSON. A body that does not start with '{' or '[' (a JSONP
// wrapper, an HTML page), truncated or malformed JSON fail with ParseError
// naming the implementation.
WireJson parse_wire_json(std::string_view impl, std::string_view body);

// How a wire field is read into the raw table.
enum class Raw : std::uint8_t { Num, Text };
struct WireField {
  std::string_view wire;  // member name in the site's answer
  std::string_view site;  // the site column name of the raw table
  Raw kind = Raw::Num;
  bool key = false;       // a non-empty answer without it fails (code, date, period, holder)
};

// The wire names joined by commas: the data centre's `columns` parameter.
std::string columns_of(std::span<const WireField> fields);

// Builds a raw table from JSON row objects, appending. Numbers as numbers
// (numeric text through to_num), texts as text (numbers written in their
// shortest form, so a numeric code stays readable); JSON null and absent
// members are missing values. A key field absent from a row fails with
// missing_field.
class RawTableBuilder {
 public:
  RawTableBuilder(std::string_view impl, std::span<const WireField> fields);
  // Appends the rows of a JSON array (or an object whose values are rows).
  void append(const WireJson& rows);
  std::size_t rows() const { return rows_; }
  Table finish();

 private:
  std::string impl_;
  std::vector<WireField> fields_;
  std::vector<Column> cols_;
  std::size_t rows_ = 0;
};

// Text of a JSON scalar: strings as they are, numbers shortest, null/others nullopt.
std::optional<std::string> json_text(const WireJson& v);
// Number of a JSON scalar: numbers as they are, text through to_num; NaN otherwise.
double json_num(const WireJson& v);

// ---- normalising ----------------------------------------------------------------

enum class Out : std::uint8_t { Num, Text, Date, Int, Bool };
struct OutCol {
  std::string_view name;
  Out kind;
};

// A column converted to the kind (Num: to_num; Date: to_date_series; Int:
// numbers rounded, NaN null; Text: text kept, numbers written shortest;
// Bool: as is when a flag, else null).
Column convert(Column column, Out kind);
// The table typed as the list says, in its order; a column the table lacks is
// added as missing values of its kind.
Table typed(Table table, std::span<const OutCol> cols);
// An empty table with these columns and kinds.
Table empty_of(std::span<const OutCol> cols);

// Rows whose column is not missing. Tables are taken by value so that a
// caller handing over a temporary pays no copy when no row goes.
Table drop_null(Table table, std::string_view column);
// Rows stably sorted ascending by a date or number column (missing last).
Table sort_by(Table table, std::string_view column);
// The first row of each distinct combination of the key columns.
Table first_per_key(Table table, std::span<const std::string_view> keys);

// The shortest general form of a number with at most six significant digits
// and no trailing zeros (4 -> "4", 2.50 -> "2.5").
std::string short_num(double v);

}  // namespace qx::prov
