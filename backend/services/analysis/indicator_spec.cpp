#include "services/analysis/indicator_spec.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/base/errors.h"
#include "core/base/json.h"

namespace qx::indicators {

namespace {

// One decoded character and its bytes in the text. Malformed UTF-8 bytes
// decode one at a time to U+FFFD so that they survive into messages as given.
struct Char {
  char32_t cp;
  std::size_t pos;
  std::size_t len;
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    char32_t cp = 0xFFFD;
    if (n == 1) {
      cp = b0;
    } else if (n > 1 && i + n <= s.size()) {
      char32_t v = b0 & (0x7F >> n);
      bool ok = true;
      for (std::size_t k = 1; k < n && ok; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        ok = (b & 0xC0) == 0x80;
        v = (v << 6) | (b & 0x3F);
      }
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[n] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
      } else {
        n = 1;
      }
    } else {
      n = 1;
    }
    out.push_back({cp, i, n});
    i += n;
  }
  return out;
}

// The whitespace an indicator spec text may carry anywhere: ASCII blanks and
// control separators, NEL, no-break spaces, the Unicode space separators,
// line/paragraph separators and the ideographic (full-width) space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decimal digit value of any script (Unicode category Nd), or -1.
int digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c < 0x80) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// "-"? digits ("." digits)? with digits of any script; nullopt otherwise.
std::optional<double> parse_number(std::string_view tok) {
  std::vector<Char> chars = decode(tok);
  std::string ascii;
  std::size_t i = 0;
  if (i < chars.size() && chars[i].cp == U'-') {
    ascii.push_back('-');
    ++i;
  }
  auto digits = [&]() {
    std::size_t start = i;
    for (; i < chars.size(); ++i) {
      int d = digit_value(chars[i].cp);
      if (d < 0) break;
      ascii.push_back(static_cast<char>('0' + d));
    }
    return i > start;
  };
  if (!digits()) return std::nullopt;
  if (i < chars.size() && chars[i].cp == U'.') {
    ascii.push_back('.');
    ++i;
    if (!digits()) return std::nullopt;
  }
  if (i != chars.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
  // Out of range (hundreds of digits) still is a number: far outside every
  // parameter's range.
  if (ec == std::errc::result_out_of_range) v = ascii[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  else if (ec != std::errc() || ptr != ascii.data() + ascii.size()) return std::nullopt;
  return v;
}

bool is_whole(double v) { return std::isfinite(v) && v == std::trunc(v); }

// Whole numbers without a decimal point, others in their shortest form.
std::string format_number(double v) {
  if (v == 0.0) return "0";
  if (is_whole(v)) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

[[noreturn]] void fail(std::string message, std::string_view spec) {
  throw bad_request(std::move(message), Json{{"spec", std::string(spec)}});
}

void check_value(double v, const ParamDef& def, std::size_t position, std::string_view iid, std::string_view spec) {
  if (def.integer && !is_whole(v) && std::isfinite(v)) {
    fail(fmt::format("指标 {} 的第 {} 个参数应为整数", iid, position), spec);
  }
  if (!(v >= def.min && v <= def.max)) {
    fail(fmt::format("指标 {} 的第 {} 个参数应在 {}\u2013{} 之间", iid, position, format_number(def.min),
                     format_number(def.max)),
         spec);
  }
}

}  // namespace

std::vector<IndSpec> parse_spec(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const Char& c : decode(text)) {
    if (!is_space(c.cp)) compact.append(text.substr(c.pos, c.len));
  }

  std::vector<IndSpec> specs;
  std::size_t start = 0;
  while (start <= compact.size()) {
    std::size_t end = compact.find(';', start);
    if (end == std::string::npos) end = compact.size();
    std::string_view item(compact.data() + start, end - start);
    start = end + 1;
    if (item.empty()) continue;

    // 1. grammar: name, then optionally "(" ... ")" ending the item.
    std::size_t name_len = 0;
    if (is_ascii_letter(item[0])) {
      name_len = 1;
      while (name_len < item.size() && is_ascii_alnum(item[name_len])) ++name_len;
    }
    std::string_view rest = item.substr(name_len);
    const bool has_parens = !rest.empty();
    if (name_len == 0 || (has_parens && (rest.size() < 2 || rest.front() != '(' || rest.back() != ')'))) {
      fail(fmt::format("指标规格格式错误：{}", item), text);
    }
    std::string iid(item.substr(0, name_len));
    std::transform(iid.begin(), iid.end(), iid.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });

    // 2-3. known, not repeated.
    const IndicatorEntry* entry = REGISTRY.find(iid);
    if (entry == nullptr) fail(fmt::format("未知指标：{}", iid), text);
    if (std::any_of(specs.begin(), specs.end(), [&](const IndSpec& s) { return s.id == iid; })) {
      fail(fmt::format("指标 {} 重复出现", iid), text);
    }

    // 4. numbers.
    std::vector<double> nums;
    if (has_parens) {
      std::string_view inner = rest.substr(1, rest.size() - 2);
      if (inner.empty()) fail(fmt::format("指标 {} 的括号内没有参数", iid), text);
      std::size_t p = 0;
      while (true) {
        std::size_t comma = inner.find(',', p);
        std::string_view tok = inner.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
        std::optional<double> v = parse_number(tok);
        if (!v) fail(fmt::format("指标 {} 的参数不是数字：{}", iid, tok), text);
        nums.push_back(*v);
        if (comma == std::string_view::npos) break;
        p = comma + 1;
      }
    }

    std::vector<double> values;
    if (entry->variadic) {
      // 5. defaults or the distinct periods in written order.
      if (nums.empty()) {
        for (const auto& d : entry->params) values.push_back(d.default_value);
      } else {
        for (double v : nums)
          if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
      }
      if (values.size() > static_cast<std::size_t>(MAX_VARIADIC)) {
        fail(fmt::format("指标 {} 最多 {} 个参数", iid, MAX_VARIADIC), text);
      }
      for (std::size_t i = 0; i < values.size(); ++i) check_value(values[i], entry->params[0], i + 1, iid, text);
    } else {
      // 6. at most the defined count; defaults for the rest.
      if (nums.size() > entry->params.size()) {
        fail(fmt::format("指标 {} 最多 {} 个参数", iid, entry->params.size()), text);
      }
      values = nums;
      for (std::size_t i = values.size(); i < entry->params.size(); ++i) values.push_back(entry->params[i].default_value);
      for (std::size_t i = 0; i < values.size(); ++i) check_value(values[i], entry->params[i], i + 1, iid, text);
    }
    specs.push_back(IndSpec{std::move(iid), std::move(values)});
  }
  return specs;
}

std::string format_spec(std::span<const IndSpec> specs) {
  std::vector<const IndSpec*> order;
  order.reserve(specs.size());
  for (const auto& s : specs) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const IndSpec* a, const IndSpec* b) { return a->id < b->id; });
  std::string out;
  for (const IndSpec* s : order) {
    if (!out.empty()) out.push_back(';');
    out += s->id;
    out.push_back('(');
    for (std::size_t i = 0; i < s->params.size(); ++i) {
      if (i) out.push_back(',');
      out += format_number(s->params[i]);
    }
    out.push_back(')');
  }
  return out;
}

SeriesMap compute_indicators(const BarFrame& frame, std::span<const IndSpec> specs) {
  SeriesMap out;
  for (const auto& spec : specs) {
    const IndicatorEntry* entry = REGISTRY.find(spec.id);
    if (entry == nullptr) throw bad_request(fmt::format("未知指标：{}", spec.id));
    SeriesMap part = entry->compute(frame, spec.params);
    for (auto& item : part.items()) out.add(spec.id + "." + item.key, std::move(item.values));
  }
  return out;
}

}  // namespace qx::indicators
