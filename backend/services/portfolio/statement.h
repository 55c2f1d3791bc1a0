// Reading a broker statement: strict decoding (UTF-8, else GBK), CSV records
// with quoted fields spanning lines, the header search among the first
// non-blank lines, the automatic column mapping from header synonyms, and
// the parsing of one row into transaction fields. Pure functions over the
// text; safe from any thread. Cell contents never reach a log from here.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/json.h"
#include "services/portfolio/decimal.h"

namespace qx::portfolio {

inline constexpr std::uint64_t MAX_STATEMENT_BYTES = 20971520;  // files of this size or larger are refused
inline constexpr int HEADER_SCAN = 20;
inline constexpr int MIN_HEADER_HITS = 3;
inline constexpr std::size_t SAMPLE_ROWS = 5;

// The ten ledger fields in table order.
inline constexpr std::array<std::string_view, 10> IMPORT_FIELDS = {
    "trade_date", "symbol_code", "symbol_name", "side", "qty", "price", "amount", "fee", "tax", "market"};
// The fields every mapping needs, with their labels.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> REQUIRED_FIELDS = {
    {{"trade_date", "日期"}, {"symbol_code", "证券代码"}, {"side", "方向"}, {"qty", "数量"}, {"price", "价格"}}};

// The text with ASCII letters in lower / upper case (other bytes as they are).
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);

// The header texts naming a field (exact, case-sensitive).
const std::vector<std::string_view>& synonyms(std::string_view field);
// Every synonym of every field (53 texts).
const std::set<std::string, std::less<>>& all_synonyms();

// The bytes decoded to UTF-8: with an encoding name only that one (utf-8 /
// utf8 drops a leading byte-order mark; gbk, gb2312 and gb18030 decode as
// GB18030; any other name ICU knows), else UTF-8 and then GBK. Every decode
// is strict: an invalid byte fails that try. nullopt when every try fails
// or the name is unknown.
std::optional<std::string> decode_statement(std::string_view bytes, const std::optional<std::string>& encoding);

// A cell trimmed of blanks, and ="…" reduced to the text between the quotes (trimmed).
std::string clean_cell(std::string_view cell);
// A number as a cleaned cell holds it. Every numeric column of a statement
// is read by read_number, so that no cell turns into a number, or into none,
// by a rule of its own.
struct CellNumber {
  enum class Kind {
    none,        // no digit in the cell: empty, a dash, a word
    number,      // `value`
    beyond,      // a number of 1e38 or more in size ("1e309"), or a word for one
                 // past every bound or for none ("inf", "-Infinity", "NaN"):
                 // more than a decimal holds
    unreadable,  // digits in a form that is no number ("5.10元", "100手", "1.2.3")
  };
  Kind kind = Kind::none;
  Decimal value;
};
// The cell's number: its full-width digits, signs and points read as their
// ASCII forms ("１０００", "５．１０"), thousands commas dropped, then an optional sign,
// digits with an optional point and an optional exponent, and nothing else
// (a unit would change the figure: 手 counts a hundred shares). A number
// with more decimals than a decimal holds is rounded to them (so 1e-400 is 0).
CellNumber read_number(std::string_view cell);

struct Record {
  std::vector<std::string> cells;  // cleaned
  std::int64_t line = 0;           // 1-based line of the record's last physical line
};

struct Header {
  std::vector<std::string> columns;
  char delimiter = ',';
  std::size_t body_offset = 0;  // where the rows after the header start
  std::int64_t body_line = 0;   // the line number of that position
};
// The header: the first of the first HEADER_SCAN non-blank lines with at least
// MIN_HEADER_HITS cells among `known`. nullopt when none.
std::optional<Header> find_header(std::string_view text, const std::set<std::string, std::less<>>& known);
// The records after the header, read with its delimiter, up to the first
// record that is all empty or whose first cell starts with 合计 or 总计.
std::vector<Record> raw_records(std::string_view text, const Header& header);

// A mapping as field -> list of columns (only fee may list several).
using ColumnMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
ColumnMap auto_mapping(const std::vector<std::string>& columns);
// A mapping read from its JSON object (strings; lists only for fee).
ColumnMap mapping_from_json(const Json& mapping);
Json mapping_to_json(const ColumnMap& m);

// "YYYY[-/.]M[M][-/.]D[D]" as days since 1970-01-01, for a real date only.
std::optional<std::int32_t> parse_date(std::string_view cell);
// "buy", "sell", "dividend" or "fee"; nullopt when unrecognised.
std::optional<std::string> parse_side(std::string_view cell);
// The symbol of a code cell and an optional market cell ("000700" of 港股 is
// HK:00700), full-width forms read as read_number reads them ("６００５１９");
// nullopt when unrecognised or not of its market's form.
std::optional<std::string> parse_symbol(std::string_view code, std::optional<std::string_view> market);

}  // namespace qx::portfolio
