/*
 * Turns the bytes of a broker's statement into rows of cells, and single cells into numbers,
 * dates, sides and symbols. decode_statement gives UTF-8 text; find_header looks in it for the
 * column line and hands raw_records the delimiter, byte offset and line number where the body
 * starts, so both need the same text. auto_mapping ties columns to import fields through the
 * synonym table, while mapping_from_json takes such a mapping from JSON. The cell parsers do not
 * depend on each other and report unreadable input in their result. The only shared state is the
 * static tables, filled on first use and then only read.
 */
#include "services/portfolio/statement.h"

#include <nlohmann/json.hpp>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <map>
#include <memory>

#include "core/base/time.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::portfolio {

namespace {

// Column names a header may use for each field. Lookups compare whole cells, so a new spelling
// needs its own entry. The order within a list carries no priority: auto_mapping goes by the order
// of the file's columns. The views point at string literals and so stay valid for the whole run.
const std::map<std::string_view, std::vector<std::string_view>, std::less<>>& synonym_table() {
  static const std::map<std::string_view, std::vector<std::string_view>, std::less<>> table = {
      {"trade_date", {"成交日期", "交易日期", "发生日期", "日期", "Trade Date", "Date"}},
      {"symbol_code", {"证券代码", "股票代码", "代码", "Symbol", "Ticker"}},
      {"symbol_name", {"证券名称", "股票名称", "名称", "Name"}},
      {"side", {"买卖标志", "买卖方向", "操作", "业务名称", "摘要", "交易类别", "委托类别", "Side", "Action"}},
      {"qty", {"成交数量", "成交股数", "发生数量", "数量", "Quantity", "Qty", "Shares"}},
      {"price", {"成交均价", "成交价格", "成交价", "价格", "Price"}},
      {"amount", {"成交金额", "发生金额", "Amount"}},
      {"fee", {"佣金", "手续费", "规费", "过户费", "交易费", "其他费", "Commission", "Fees"}},
      {"tax", {"印花税", "Tax"}},
      {"market", {"交易市场", "市场", "股东账户类别", "Market"}},
  };
  return table;
}

// Lets unique_ptr close the converter on every early return of icu_decode.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Strict decoding through ICU: an illegal or unmapped sequence stops it.
std::optional<std::string> icu_decode(std::string_view bytes, const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name, &err));
  if (U_FAILURE(err) || !conv) return std::nullopt;
  // ICU calls do nothing when handed an error code that already holds a failure, so the code is
  // reset before each step.
  err = U_ZERO_ERROR;
  // ICU by default replaces bad bytes with a substitute character and reports success.
  // decode_statement needs the failure instead: it is how GB-encoded bytes are told from UTF-8.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // Room for two UTF-16 units per input byte, plus two. Were it still too small, ICU would report
  // an overflow, which counts as a failure below, so text is never cut short.
  std::vector<UChar> u(bytes.size() * 2 + 2);
  err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv.get(), u.data(), static_cast<int32_t>(u.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  // One UTF-16 unit becomes at most three UTF-8 bytes (成 is one unit and three bytes; a surrogate
  // pair is two units and four bytes). The extra byte leaves room for the terminator, and the
  // resize below trims the rest.
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, u.data(), n, &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::optional<std::string> decode_utf8(std::string_view bytes) {
  auto text = icu_decode(bytes, "UTF-8");
  // Drops a byte order mark, which would otherwise become part of the first cell.
  if (text && text->rfind("\xEF\xBB\xBF", 0) == 0) text->erase(0, 3);
  return text;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ticker(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return letter(c) || c == '.' || c == '-'; });
}

// One CSV record from `pos`: quoted fields may hold delimiters, doubled quotes
// and line breaks. Advances pos past the record's line break and `line` to
// the line after it; returns the raw cells and the record's last line.
std::vector<std::string> read_record(std::string_view text, std::size_t& pos, char delim, std::int64_t& line,
                                     std::int64_t& last_line) {
  // Always returns at least one cell: an empty line gives one empty cell, and "a," gives "a" and
  // an empty one. A quote that is never closed takes in the rest of the text, line breaks
  // included.
  std::vector<std::string> cells;
  std::string cur;
  bool in_quotes = false, field_start = true;
  auto newline_len = [&](std::size_t p) -> std::size_t {
    if (text[p] == '\r') return (p + 1 < text.size() && text[p + 1] == '\n') ? 2 : 1;
    return text[p] == '\n' ? 1 : 0;
  };
  last_line = line;
  while (pos < text.size()) {
    char c = text[pos];
    if (in_quotes) {
      if (c == '"') {
        if (pos + 1 < text.size() && text[pos + 1] == '"') {
          cur += '"';
          pos += 2;
        } else {
          in_quotes = false;
          ++pos;
        }
      } else if (std::size_t nl = newline_len(pos)) {
        cur.append(text.substr(pos, nl));
        pos += nl;
        ++line;
        last_line = line;
      } else {
        cur += c;
        ++pos;
      }
      continue;
    }
    if (c == delim) {
      cells.push_back(std::move(cur));
      cur.clear();
      field_start = true;
      ++pos;
      continue;
    }
    if (std::size_t nl = newline_len(pos)) {
      pos += nl;
      ++line;
      break;
    }
    // A quote opens a quoted field only as its first character; later ones are kept as text. That
    // is how ="000001" reaches clean_cell with its quotes intact. Text after a closing quote is
    // joined to the same cell.
    if (c == '"' && field_start) {
      in_quotes = true;
      field_start = false;
      ++pos;
      continue;
    }
    cur += c;
    field_start = false;
    ++pos;
  }
  cells.push_back(std::move(cur));
  return cells;
}

std::vector<std::string> cleaned(std::vector<std::string> cells) {
  for (auto& c : cells) c = clean_cell(c);
  return cells;
}

}  // namespace

// Changes only the bytes A to Z, so multi-byte UTF-8 characters pass through untouched and the
// locale has no say.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An unknown field gets a shared empty list, so the returned reference is valid in either case.
const std::vector<std::string_view>& synonyms(std::string_view field) {
  static const std::vector<std::string_view> none;
  auto it = synonym_table().find(field);
  return it == synonym_table().end() ? none : it->second;
}

const std::set<std::string, std::less<>>& all_synonyms() {
  static const std::set<std::string, std::less<>> all = [] {
    std::set<std::string, std::less<>> s;
    for (const auto& [field, names] : synonym_table()) {
      for (auto n : names) s.emplace(n);
    }
    return s;
  }();
  return all;
}

// A named encoding is final: when it fails, or the name is blank, the result is null and no other
// is tried. Without a name UTF-8 goes first because its strict rules reject most GB text, whereas
// GB18030 would accept much UTF-8 text as the wrong characters. The older GB names are read as
// GB18030, which extends them.
std::optional<std::string> decode_statement(std::string_view bytes, const std::optional<std::string>& encoding) {
  if (encoding) {
    std::string name = lower_ascii(data::trim_text(*encoding));
    if (name == "utf-8" || name == "utf8" || name == "utf-8-sig") return decode_utf8(bytes);
    if (name == "gbk" || name == "gb2312" || name == "gb18030" || name == "cp936") return icu_decode(bytes, "GB18030");
    if (name.empty()) return std::nullopt;
    return icu_decode(bytes, name.c_str());
  }
  if (auto text = decode_utf8(bytes)) return text;
  return icu_decode(bytes, "GB18030");
}

std::string clean_cell(std::string_view cell) {
  std::string_view t = data::trim_text(cell);
  // Unwraps the ="000001" form that keeps a spreadsheet from dropping leading zeros. The size
  // check comes first because a lone =" would pass the other tests with one quote counted twice,
  // and size - 3 would wrap around.
  if (t.size() >= 3 && t[0] == '=' && t[1] == '"' && t.back() == '"') t = data::trim_text(t.substr(2, t.size() - 3));
  return std::string(t);
}

namespace {

// Chinese input methods type digits, signs and points in their full-width
// forms (U+FF01 to U+FF5E, each 0xFEE0 above its ASCII form). Only this block
// is folded: a wider folding (NFKC) would read "10²" as 102 or "①" as 1.
std::string fold_full_width(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 == 0xEF && i + 2 < text.size()) {
      // Joins the three UTF-8 bytes into a code point: "１" is EF BC 91, which gives U+FF11, and
      // less 0xFEE0 that is 0x31, "1". The result counts only if both later bytes are continuation
      // bytes; otherwise the byte is copied as it is.
      const char32_t cp = (char32_t{0xF} << 12) | (static_cast<char32_t>(text[i + 1] & 0x3F) << 6) |
                          static_cast<char32_t>(text[i + 2] & 0x3F);
      if ((static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80 && cp >= 0xFF01 && cp <= 0xFF5E) {
        out += static_cast<char>(cp - 0xFEE0);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// How scripts and spreadsheets write a number past every bound or none at
// all ("inf", "-Infinity", "NaN", "∞"): a figure no field can take, where a
// cell without one would read as nothing and turn a fee into 0.
bool names_no_finite_number(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  const std::string word = lower_ascii(text);
  return word == "inf" || word == "infinity" || word == "nan" || word == "∞";
}

}  // namespace

CellNumber read_number(std::string_view cell) {
  constexpr std::size_t kMaxDigits = 38;  // what a decimal's mantissa holds
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string folded = fold_full_width(cell);
  const std::string_view text = data::trim_text(folded);
  // Must come before the digit test, since these words hold no digit and would pass for an empty
  // cell.
  if (names_no_finite_number(text)) return {CellNumber::Kind::beyond, {}};
  // A cell without any digit, such as "--", gives the default result and not unreadable.
  if (std::none_of(text.begin(), text.end(), digit)) return {};
  const CellNumber unreadable{CellNumber::Kind::unreadable, {}};
  std::string s;
  for (char c : text) {
    if (c != ',') s += c;
  }
  // value = (sign) digits × 10^exp10, digits without leading zeros.
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  std::int64_t exp10 = 0;
  bool point = false, any = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !point) {
      point = true;
      continue;
    }
    if (!digit(s[i])) break;
    any = true;
    if (point) --exp10;
    // Leading zeros are not stored, but those after the point still lower exp10: "0012.50" gives
    // digits "1250" and exp10 -2, "0.05" gives "5" and -2.
    if (!digits.empty() || s[i] != '0') digits += s[i];
  }
  // There is a digit somewhere but not where the number should start, as in "约10".
  if (!any) return unreadable;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool down = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) down = s[i++] == '-';
    const std::size_t start = i;
    std::int64_t e = 0;
    // The cap keeps a long exponent from overflowing, and is still far past what the range checks
    // below let through.
    for (; i < s.size() && digit(s[i]); ++i) e = std::min<std::int64_t>(e * 10 + (s[i] - '0'), 1'000'000'000);
    if (i == start) return unreadable;
    exp10 += down ? -e : e;
  }
  if (i != s.size()) return unreadable;
  if (digits.empty()) return {CellNumber::Kind::number, Decimal()};
  // Digits before the decimal point: "1250" with exp10 -2 has 4 - 2 = 2. Zero or less means the
  // value is below 1.
  const std::int64_t int_digits = static_cast<std::int64_t>(digits.size()) + exp10;
  if (int_digits > static_cast<std::int64_t>(kMaxDigits)) return {CellNumber::Kind::beyond, {}};
  // Decimals beyond what the mantissa leaves room for are rounded half to even.
  const std::int64_t room = static_cast<std::int64_t>(kMaxDigits) - std::max<std::int64_t>(int_digits, 0);
  if (-exp10 > room) {
    const auto drop = static_cast<std::size_t>(-exp10 - room);
    exp10 += static_cast<std::int64_t>(drop);
    // The first digit dropped would be a zero in front of the stored ones, so the value rounds to
    // 0: 1e-40 has room for 38 decimals, so drop is 2 against one digit.
    if (drop > digits.size()) return {CellNumber::Kind::number, Decimal()};
    const std::string gone = digits.substr(digits.size() - drop);
    digits.resize(digits.size() - drop);
    // Sticky means something other than zero follows the first dropped digit, so the rest is more
    // than half. On an exact half only an odd last digit rounds up: 5e-39 becomes 0, while 6e-39
    // becomes 1e-38.
    const bool sticky = gone.find_first_not_of('0', 1) != std::string::npos;
    const bool odd = !digits.empty() && (digits.back() - '0') % 2 == 1;
    if (gone[0] > '5' || (gone[0] == '5' && (sticky || odd))) {
      std::size_t k = digits.size();
      while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
      // The carry ran through every digit, or none were left: "99" has become "00" and now turns
      // into "100".
      if (k == 0) digits.insert(digits.begin(), '1');
      else ++digits[k - 1];
    }
    if (digits.empty()) return {CellNumber::Kind::number, Decimal()};
    // A carry can make the digits one longer than the mantissa holds; moving trailing zeros into
    // exp10 shortens them again.
    for (; digits.size() > 1 && digits.back() == '0'; ++exp10) digits.pop_back();
  }
  auto value = Decimal::parse(digits + "e" + std::to_string(exp10));
  // Rounding up to 1e38 leaves a number a decimal does not hold.
  if (!value) return {CellNumber::Kind::beyond, {}};
  return {CellNumber::Kind::number, negative ? -*value : *value};
}

// Takes the first line with enough known names, passing over whatever stands above the table.
// Blank lines do not use up the scan limit but still count in the line number. Lines are split
// here without regard to quotes, so a header must fit on one line.
std::optional<Header> find_header(std::string_view text, const std::set<std::string, std::less<>>& known) {
  std::size_t pos = 0;
  std::int64_t line = 1;
  int non_blank = 0;
  while (pos < text.size()) {
    std::size_t start = pos, end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    std::size_t next = end;
    if (next < text.size()) next += (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
    std::string_view l = text.substr(start, end - start);
    std::int64_t this_line = line;
    pos = next;
    ++line;
    if (data::trim_text(l).empty()) continue;
    if (++non_blank > HEADER_SCAN) break;
    // Two tabs mean at least three columns; a single stray tab does not outweigh the comma.
    char delim = std::count(l.begin(), l.end(), '\t') >= 2 ? '\t' : ',';
    std::size_t p = 0;
    std::int64_t ln = this_line, last = this_line;
    auto cells = cleaned(read_record(l, p, delim, ln, last));
    int hits = 0;
    for (const auto& c : cells) hits += known.count(c) ? 1 : 0;
    if (hits >= MIN_HEADER_HITS) return Header{std::move(cells), delim, next, line};
  }
  return std::nullopt;
}

// Reading ends at the first blank record or total row, and anything below it is ignored. The line
// kept for a record is its last one.
std::vector<Record> raw_records(std::string_view text, const Header& header) {
  std::vector<Record> out;
  std::size_t pos = header.body_offset;
  std::int64_t line = header.body_line;
  while (pos < text.size()) {
    Record r;
    r.cells = cleaned(read_record(text, pos, header.delimiter, line, r.line));
    bool all_empty = std::all_of(r.cells.begin(), r.cells.end(), [](const std::string& c) { return c.empty(); });
    if (all_empty || r.cells[0].rfind("合计", 0) == 0 || r.cells[0].rfind("总计", 0) == 0) break;
    out.push_back(std::move(r));
  }
  return out;
}

ColumnMap auto_mapping(const std::vector<std::string>& columns) {
  ColumnMap m;
  for (auto field : IMPORT_FIELDS) {
    const auto& names = synonyms(field);
    std::vector<std::string> hits;
    for (const auto& c : columns) {
      if (std::find(names.begin(), names.end(), c) == names.end()) continue;
      hits.push_back(c);
      // Other fields take the first matching column in file order. Fee gathers them all, as
      // statements split charges over several columns: 佣金 and 过户费 both land in it.
      if (field != "fee") break;
    }
    if (!hits.empty()) m.emplace_back(std::string(field), std::move(hits));
  }
  return m;
}

// Lenient: unknown fields and values of the wrong type are skipped without an error, and column
// names are not checked against the header. A field is added only with at least one column, which
// mapping_to_json relies on when it takes the first.
ColumnMap mapping_from_json(const Json& mapping) {
  ColumnMap m;
  if (!mapping.is_object()) return m;
  for (const auto& [key, value] : mapping.items()) {
    if (std::find(IMPORT_FIELDS.begin(), IMPORT_FIELDS.end(), key) == IMPORT_FIELDS.end()) continue;
    std::vector<std::string> cols;
    if (value.is_string()) {
      cols.push_back(value.get<std::string>());
    } else if (value.is_array() && key == "fee") {
      for (const auto& v : value) {
        if (v.is_string()) cols.push_back(v.get<std::string>());
      }
    }
    if (!cols.empty()) m.emplace_back(key, std::move(cols));
  }
  return m;
}

Json mapping_to_json(const ColumnMap& m) {
  Json out = Json::object();
  for (const auto& [field, cols] : m) {
    // Fee is written as an array even for a single column, so readers see one shape;
    // mapping_from_json takes it back.
    if (field == "fee") out[field] = cols;
    else out[field] = cols.front();
  }
  return out;
}

// Reads 2026-03-01, 2026/3/1, 20260301 and even 202631 as the same day. Without separators a
// two-digit month wins: 2026111 is 1 November, not 11 January. A time after the date makes it
// unreadable.
std::optional<std::int32_t> parse_date(std::string_view s) {
  if (s.size() < 6 || !is_digits(s.substr(0, 4))) return std::nullopt;
  int year = std::stoi(std::string(s.substr(0, 4)));
  auto sep = [](char c) { return c == '-' || c == '/' || c == '.'; };
  std::string_view rest = s.substr(4);
  if (!rest.empty() && sep(rest[0])) rest.remove_prefix(1);
  // The month takes two digits when the rest still reads as a day, else one.
  for (std::size_t mlen : {std::size_t{2}, std::size_t{1}}) {
    if (rest.size() < mlen || !is_digits(rest.substr(0, mlen))) continue;
    std::string_view day = rest.substr(mlen);
    if (!day.empty() && sep(day[0])) day.remove_prefix(1);
    if (day.empty() || day.size() > 2 || !is_digits(day)) continue;
    unsigned month = static_cast<unsigned>(std::stoi(std::string(rest.substr(0, mlen))));
    unsigned d = static_cast<unsigned>(std::stoi(std::string(day)));
    if (month < 1 || month > 12 || d < 1 || d > 31) return std::nullopt;
    // The trip to a day number and back catches days the month lacks: 30 February passes the range
    // check but comes back as a day in March.
    std::int32_t days = days_from_civil(year, month, d);
    int y2 = 0;
    unsigned m2 = 0, d2 = 0;
    civil_from_days(days, y2, m2, d2);
    if (y2 != year || m2 != month || d2 != d) return std::nullopt;
    return days;
  }
  return std::nullopt;
}

// English words must fill the cell, while Chinese ones may stand anywhere in it, so the order of
// the tests decides when several occur. The result is never "split".
std::optional<std::string> parse_side(std::string_view cell) {
  std::string up = upper_ascii(cell);
  if (up == "BUY") return "buy";
  if (up == "SELL") return "sell";
  if (up == "DIVIDEND") return "dividend";
  auto has = [&](std::string_view w) { return cell.find(w) != std::string_view::npos; };
  // A tax line (股息红利税补缴) names a dividend word but is a charge.
  if (has("税") && !has("买") && !has("卖")) return "fee";
  if (has("买")) return "buy";
  if (has("卖")) return "sell";
  for (std::string_view w : {"红利", "股息", "派息", "分红"}) {
    if (has(w)) return "dividend";
  }
  if (has("费")) return "fee";
  return std::nullopt;
}

namespace {

std::optional<std::string> symbol_of_cells(std::string_view code, std::optional<std::string_view> market) {
  if (market && !market->empty()) {
    static const std::array<std::pair<std::array<std::string_view, 3>, std::string_view>, 5> rules = {{
        {{"沪", "上海", "SH"}, "SH"},
        {{"深", "SZ", ""}, "SZ"},
        {{"北", "BJ", ""}, "BJ"},
        {{"港", "HK", ""}, "HK"},
        {{"美", "US", ""}, "US"},
    }};
    std::string up = upper_ascii(*market);
    for (const auto& [keys, prefix] : rules) {
      // The empty strings only pad the key lists and must be skipped, since an empty string is
      // found in any text. The first rule hit is final: a code that does not fit that market gives
      // null and is not tried as another's.
      bool hit = std::any_of(keys.begin(), keys.end(),
                             [&](std::string_view k) { return !k.empty() && up.find(k) != std::string::npos; });
      if (!hit) continue;
      if (prefix == "HK") return is_digits(code) ? std::optional(data::hk_symbol(code)) : std::nullopt;
      if (prefix == "US") return is_ticker(code) ? std::optional(data::us_symbol(code)) : std::nullopt;
      if (code.size() == 6 && is_digits(code)) return std::string(prefix) + ":" + std::string(code);
      return std::nullopt;
    }
  }
  // Reached when the market is absent, empty or matches no rule; the shape of the code then
  // decides: six digits by classify_cn_code, fewer as Hong Kong, letters as US.
  if (code.size() == 6 && is_digits(code)) {
    auto cls = data::classify_cn_code(code);
    if (!cls) return std::nullopt;
    return std::string(cls->exchange) + ":" + std::string(code);
  }
  if (!code.empty() && code.size() <= 5 && is_digits(code)) return data::hk_symbol(code);
  if (is_ticker(code)) return data::us_symbol(code);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_symbol(std::string_view code, std::optional<std::string_view> market) {
  // A code typed with an input method's full-width digits and letters reads
  // as the number cells do.
  const std::string folded_code = fold_full_width(code);
  // Held in a local because the view passed on points into it.
  const std::string folded_market = market ? fold_full_width(*market) : std::string();
  auto symbol = symbol_of_cells(folded_code, market ? std::optional<std::string_view>(folded_market) : std::nullopt);
  // A code its market cannot have (seven Hong Kong digits, "BRK..B") is no symbol, as for any other cell.
  if (symbol && !data::is_well_formed_symbol(*symbol)) return std::nullopt;
  return symbol;
}

}  // namespace qx::portfolio
