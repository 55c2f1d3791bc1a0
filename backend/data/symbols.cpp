#include "data/symbols.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "core/base/json.h"
#include "data/text.h"

namespace qx::data {

// Defined in the generated indices_resource.cpp: the shipped index list text.
extern const std::string_view kIndicesJson;

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

[[noreturn]] void fail(std::string message) { throw std::invalid_argument(std::move(message)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string_view> market_of_prefix(std::string_view prefix) {
  for (const auto& [p, m] : MARKET_OF_PREFIX)
    if (p == prefix) return m;
  return std::nullopt;
}

// Checks the symbol form without allocating; on success sets the split point.
bool parse_symbol(std::string_view s, std::string_view& prefix, std::string_view& code) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon < 2 || colon > 3) return false;
  prefix = s.substr(0, colon);
  code = s.substr(colon + 1);
  for (char c : prefix)
    if (c < 'A' || c > 'Z') return false;
  if (code.empty()) return false;
  for (char c : code) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return market_of_prefix(prefix).has_value();
}

struct Split {
  std::string_view prefix;
  std::string_view code;
};

Split split_view(std::string_view symbol) {
  Split out;
  if (!parse_symbol(symbol, out.prefix, out.code)) fail("bad symbol " + quoted(symbol));
  return out;
}

bool is_cn_prefix(std::string_view p) { return p == "SH" || p == "SZ" || p == "BJ"; }

bool all_letters(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// A text's prefix and code as a user's text is read: its NFKC form trimmed,
// the prefix in upper case and the code too, except a prediction market's id,
// whose case tells markets apart ("PM:abc" and "PM:ABC" are two). Nothing for
// a text without a colon. Neither part is checked.
std::optional<std::pair<std::string, std::string>> read_parts(std::string_view text) {
  const std::string read(trim_text(nfkc_text(text)));
  const auto colon = read.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string prefix = to_upper(std::string_view(read).substr(0, colon));
  std::string code = read.substr(colon + 1);
  if (prefix != "PM") code = to_upper(code);
  return std::pair{std::move(prefix), std::move(code)};
}

// ---- exact decimal rounding ------------------------------------------------
// Limit prices and round_half_up work on the number's shortest decimal text,
// the way a person reads a quoted price, not on its binary value (1.15 is
// stored as 1.149999..., yet 1.15 * 1.1 = 1.265 must give 1.27).

using i128 = __int128;

struct Decimal {
  i128 mantissa = 0;  // signed
  int exp10 = 0;      // value = mantissa * 10^exp10
};

// x must be finite.
Decimal shortest_decimal(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  bool neg = false;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    neg = true;
    ++i;
  }
  int frac_digits = 0;
  bool in_frac = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      in_frac = true;
    } else if (c == 'e' || c == 'E') {
      int e = 0;
      std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0), text.data() + text.size(), e);
      d.exp10 += e;
      break;
    } else {
      d.mantissa = d.mantissa * 10 + (c - '0');
      if (in_frac) ++frac_digits;
    }
  }
  d.exp10 -= frac_digits;
  if (neg) d.mantissa = -d.mantissa;
  return d;
}

i128 pow10_128(int n) {
  i128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// mantissa * 10^exp10 rounded to an integer, ties away from zero. nullopt on
// overflow (values far outside any price).
std::optional<i128> round_to_integer(i128 mantissa, int exp10) {
  if (exp10 >= 0) {
    if (exp10 > 30) return std::nullopt;
    i128 p = pow10_128(exp10);
    i128 limit = (static_cast<i128>(1) << 120) / p;
    if (mantissa > limit || mantissa < -limit) return std::nullopt;
    return mantissa * p;
  }
  int k = -exp10;
  if (k > 37) return 0;  // |mantissa| < 10^37 always, so the value is below one half
  i128 p = pow10_128(k);
  bool neg = mantissa < 0;
  i128 m = neg ? -mantissa : mantissa;
  i128 q = m / p;
  i128 r = m % p;
  if (r * 2 >= p) ++q;
  return neg ? -q : q;
}

double scaled_to_double(i128 n, int digits) {
  // Built as text so that strtod-style parsing gives the nearest double.
  char buf[80];
  bool neg = n < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-n) : static_cast<unsigned __int128>(n);
  char digitsbuf[48];
  int len = 0;
  do {
    digitsbuf[len++] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  int pos = 0;
  if (neg) buf[pos++] = '-';
  while (len > 0) buf[pos++] = digitsbuf[--len];
  buf[pos++] = 'e';
  auto r = std::to_chars(buf + pos, buf + sizeof buf, -digits);
  double out = 0;
  std::from_chars(buf, r.ptr, out);
  return out;
}

}  // namespace

std::optional<std::string_view> currency_of_market(std::string_view market) {
  for (const auto& [m, c] : CURRENCY_OF_MARKET)
    if (m == market) return c;
  return std::nullopt;
}

SymbolParts split_symbol(std::string_view symbol) {
  auto s = split_view(symbol);
  return {std::string(s.prefix), std::string(s.code)};
}

bool is_valid_symbol(std::string_view symbol) noexcept {
  std::string_view p, c;
  return parse_symbol(symbol, p, c);
}

bool is_well_formed_symbol(std::string_view symbol) noexcept {
  std::string_view prefix, code;
  if (!parse_symbol(symbol, prefix, code)) return false;
  if (is_cn_prefix(prefix)) return code.size() == 6 && all_digits(code);
  if (prefix == "HK") return code.size() == 5 && all_digits(code);
  if (prefix == "US") {
    const auto point = code.find('.');
    if (point == std::string_view::npos) return all_letters(code);
    return all_letters(code.substr(0, point)) && all_letters(code.substr(point + 1));
  }
  return std::any_of(code.begin(), code.end(), [](char c) { return c != '.' && c != '-'; });
}

std::string read_symbol(std::string_view text) {
  const auto parts = read_parts(text);
  if (!parts) return std::string(text);
  const auto& [prefix, code] = *parts;
  // A Hong Kong share and a US class share are each written one way, the way
  // the quote sources' codes are turned into symbols, so that "HK:700",
  // "HK:000700" and "HK:00700" ("US:BRK-B" and "US:BRK.B") name one row
  // wherever they are kept.
  std::string read = prefix + ":" + code;
  if (prefix == "HK" && all_digits(code)) read = hk_symbol(code);
  else if (prefix == "US") read = us_symbol(code);
  return is_well_formed_symbol(read) ? read : std::string(text);
}

std::string bad_symbol_message(std::string_view given) {
  // The form of the market the text names tells a user who gave "SZ:1" what
  // is wrong with it; "write the market first" would not.
  std::string_view form = "应写作「市场:代码」，如 SH:600519、HK:00700、US:AAPL";
  if (const auto parts = read_parts(given)) {
    const std::string& prefix = parts->first;
    if (is_cn_prefix(prefix)) form = "沪深北交易所的代码应为六位数字，如 SH:600519、SZ:000001";
    else if (prefix == "HK") form = "港股代码应为五位数字，如 HK:00700";
    else if (prefix == "US") form = "美股代码应为英文字母，类别股的字母用一个点隔开，如 US:AAPL、US:BRK.B";
  }
  return "证券代码格式不对：" + std::string(given) + "（" + std::string(form) + "）";
}

std::string market_of(std::string_view symbol) { return std::string(*market_of_prefix(split_view(symbol).prefix)); }
std::string exchange_of(std::string_view symbol) { return std::string(split_view(symbol).prefix); }
std::string code_of(std::string_view symbol) { return std::string(split_view(symbol).code); }

bool is_index_prefix(std::string_view prefix) noexcept {
  return prefix == "HKI" || prefix == "USI" || prefix == "JPI" || prefix == "KRI";
}

std::optional<CnCodeClass> classify_cn_code(std::string_view code) noexcept {
  if (code.size() != 6 || !all_digits(code)) return std::nullopt;
  auto p3 = code.substr(0, 3);
  auto p2 = code.substr(0, 2);
  auto in = [](std::string_view v, std::initializer_list<std::string_view> set) {
    for (auto s : set)
      if (s == v) return true;
    return false;
  };
  if (in(p3, {"600", "601", "603", "605"})) return CnCodeClass{"SH", "stock", "main"};
  if (in(p3, {"688", "689"})) return CnCodeClass{"SH", "stock", "star"};
  if (in(p3, {"000", "001", "002", "003"})) return CnCodeClass{"SZ", "stock", "main"};
  if (in(p3, {"300", "301"})) return CnCodeClass{"SZ", "stock", "gem"};
  if (in(p3, {"900", "200"})) return std::nullopt;
  if (in(p2, {"43", "83", "87", "88", "92"})) return CnCodeClass{"BJ", "stock", "bse"};
  if (in(p2, {"50", "51", "52", "56", "58"})) return CnCodeClass{"SH", "etf", ""};
  if (in(p2, {"15", "16", "18"})) return CnCodeClass{"SZ", "etf", ""};
  return std::nullopt;
}

std::string cn_symbol_from_code(std::string_view code) {
  auto trimmed = trim(code);
  auto cls = classify_cn_code(trimmed);
  if (!cls) fail("cannot infer exchange for " + quoted(code));
  std::string out(cls->exchange);
  out += ':';
  out += trimmed;
  return out;
}

std::string from_prefixed(std::string_view text) {
  auto t = trim(text);
  if (t.size() == 8 && all_digits(t.substr(2))) {
    std::string prefix{upper(t[0]), upper(t[1])};
    if (is_cn_prefix(prefix)) return prefix + ":" + std::string(t.substr(2));
  }
  fail("bad prefixed code " + quoted(text));
}

std::string hk_symbol(std::string_view code) {
  auto t = trim(code);
  while (t.size() > 5 && t.front() == '0') t.remove_prefix(1);
  std::string out = "HK:";
  if (t.size() < 5) out.append(5 - t.size(), '0');
  out += t;
  return out;
}

std::string us_symbol(std::string_view ticker) {
  std::string t = to_upper(trim(ticker));
  for (char& c : t)
    if (c == '-') c = '.';
  return "US:" + t;
}

std::string from_yahoo_us(std::string_view ticker) { return us_symbol(ticker); }

std::string to_sina(std::string_view symbol) {
  auto s = split_view(symbol);
  if (is_cn_prefix(s.prefix)) {
    std::string out{lower(s.prefix[0]), lower(s.prefix[1])};
    out += s.code;
    return out;
  }
  if (s.prefix == "HK" || s.prefix == "HKI" || s.prefix == "US") return std::string(s.code);
  if (s.prefix == "USI") {
    if (const auto* info = index_info(symbol); info && info->sina && !info->sina->empty()) return *info->sina;
  }
  fail("no sina code for " + std::string(symbol));
}

std::string to_em_hist(std::string_view symbol) {
  auto s = split_view(symbol);
  if (!is_cn_prefix(s.prefix)) fail("not an A-share symbol " + std::string(symbol));
  return std::string(s.code);
}

std::string to_em_secid(std::string_view symbol) {
  auto s = split_view(symbol);
  if (s.prefix == "SH") return "1." + std::string(s.code);
  if (s.prefix == "SZ" || s.prefix == "BJ") return "0." + std::string(s.code);
  fail("no em secid for " + std::string(symbol));
}

std::string to_yahoo(std::string_view symbol) {
  auto s = split_view(symbol);
  if (s.prefix == "US") {
    std::string out(s.code);
    for (char& c : out)
      if (c == '.') c = '-';
    return out;
  }
  if (s.prefix == "HK") {
    auto code = s.code;
    if (code.size() == 5 && code.front() == '0') code.remove_prefix(1);
    return std::string(code) + ".HK";
  }
  if (s.prefix == "JP") return std::string(s.code) + ".T";
  if (s.prefix == "KR") return std::string(s.code);
  if (is_index_prefix(s.prefix)) {
    if (const auto* info = index_info(symbol); info && info->yahoo && !info->yahoo->empty()) return *info->yahoo;
  }
  fail("no yahoo code for " + std::string(symbol));
}

std::string to_cboe(std::string_view symbol) {
  auto s = split_view(symbol);
  if (s.prefix == "US") return std::string(s.code);
  if (s.prefix == "USI") return "_" + std::string(s.code);
  fail("no cboe code for " + std::string(symbol));
}

std::string cf_main_code(std::string_view variety) { return to_upper(trim(variety)) + "0"; }

std::string cik10(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
  return digits;
}

// ---- index list --------------------------------------------------------------

std::vector<IndexInfo> parse_indices(std::string_view json_text) {
  auto doc = parse_json_unordered(json_text);
  if (doc.is_discarded() || !doc.is_array()) throw std::runtime_error("index list: not a JSON list");
  auto text_field = [](const nlohmann::json& e, const char* key) -> std::optional<std::string> {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::runtime_error(std::string("index list: field ") + key + " is not text");
    return it->get<std::string>();
  };
  std::vector<IndexInfo> out;
  out.reserve(doc.size());
  for (const auto& e : doc) {
    if (!e.is_object()) throw std::runtime_error("index list: entry is not an object");
    IndexInfo info;
    auto symbol = text_field(e, "symbol");
    auto name = text_field(e, "name");
    auto market = text_field(e, "market");
    if (!symbol || !name || !market) throw std::runtime_error("index list: entry without symbol, name or market");
    if (!is_valid_symbol(*symbol)) throw std::runtime_error("index list: invalid symbol " + *symbol);
    if (*market != "cn" && *market != "hk" && *market != "us" && *market != "jp" && *market != "kr")
      throw std::runtime_error("index list: unknown market " + *market);
    info.symbol = std::move(*symbol);
    info.name = std::move(*name);
    info.market = std::move(*market);
    info.en_name = text_field(e, "en_name");
    info.sina = text_field(e, "sina");
    info.yahoo = text_field(e, "yahoo");
    out.push_back(std::move(info));
  }
  return out;
}

const std::vector<IndexInfo>& load_indices() {
  static const std::vector<IndexInfo> list = parse_indices(kIndicesJson);
  return list;
}

const IndexInfo* index_info(std::string_view symbol) {
  for (const auto& e : load_indices())
    if (e.symbol == symbol) return &e;
  return nullptr;
}

// ---- price limits ----------------------------------------------------------

double round_half_up(double x, int digits) {
  if (!std::isfinite(x)) return x;
  if (digits < 0) digits = 0;
  auto d = shortest_decimal(x);
  if (d.exp10 >= -digits) return x;  // already has no more decimals than asked
  auto n = round_to_integer(d.mantissa, d.exp10 + digits);
  if (!n) return x;
  double out = scaled_to_double(*n, digits);
  return (out == 0 && std::signbit(x)) ? -0.0 : out;
}

std::optional<double> limit_pct(std::optional<std::string_view> board, bool st, std::string_view type) {
  if (type == "etf") return 10.0;
  if (type != "stock") return std::nullopt;
  if (!board) return std::nullopt;
  if (*board == "gem" || *board == "star") return 20.0;
  if (*board == "bse") return 30.0;
  if (*board == "main") return st ? 5.0 : 10.0;
  return std::nullopt;
}

std::optional<std::int64_t> limit_price_cents(double prev_close, double pct, bool up) {
  // Beyond +/-1000 % the exact product could leave 128 bits; no exchange has such a limit.
  if (!std::isfinite(prev_close) || !std::isfinite(pct) || prev_close <= 0 || std::fabs(pct) > 1000)
    return std::nullopt;
  auto close = shortest_decimal(prev_close);
  auto p = shortest_decimal(pct);
  // factor = 100 +/- pct, as an integer scaled by 10^s.
  int s = p.exp10 < 0 ? -p.exp10 : 0;
  if (s > 17) return std::nullopt;
  i128 hundred = 100 * pow10_128(s);
  i128 pscaled = p.mantissa * pow10_128(p.exp10 + s);
  i128 factor = up ? hundred + pscaled : hundred - pscaled;
  // cents = close * factor / 10^s / 100 * 100
  auto cents = round_to_integer(close.mantissa * factor, close.exp10 - s);
  if (!cents) return std::nullopt;
  return static_cast<std::int64_t>(*cents);
}

std::pair<double, double> limit_prices(double prev_close, double pct) {
  auto up = limit_price_cents(prev_close, pct, true);
  auto down = limit_price_cents(prev_close, pct, false);
  double nan = std::nan("");
  return {up ? scaled_to_double(*up, 2) : nan, down ? scaled_to_double(*down, 2) : nan};
}

std::optional<std::int64_t> price_cents(double price) {
  if (!std::isfinite(price)) return std::nullopt;
  auto d = shortest_decimal(price);
  auto n = round_to_integer(d.mantissa, d.exp10 + 2);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

}  // namespace qx::data
