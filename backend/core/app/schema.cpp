/*
 * Checks request values against field rules, reads and writes JSON both as a tree and directly as
 * text, splits query strings, and builds the record schemas of an API description. The reading
 * functions report problems to a Reader, which stamps each with its current location, and
 * validation_detail turns the collected list into the answer's body. FieldRule serves both sides:
 * its check functions enforce limits on values, and annotate writes the numeric, length, pattern
 * and choice limits into the schema. Record schemas are registered through SchemaCtx::component
 * and refer to one another by marked references until SchemaCtx::finish settles the names, so
 * finish must follow the last registration.
 */
#include "core/app/schema.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <typeindex>

#include "core/base/log.h"
#include "core/base/utf8.h"

namespace qx::schema {
namespace {
const log::Logger schema_log("quibex.app");
}  // namespace

// ---------------------------------------------------------------------------
// Problems

ValidationError::ValidationError(std::vector<FieldError> errors)
    : std::runtime_error("request validation failed"), errors_(std::move(errors)) {}

// Gives each problem twice over: loc/msg/type keep the location as a list, path/message carry a
// flat form. A loc of ["body", "items", 3, "name"] yields the path "items.3.name"; a problem at
// the root itself yields an empty path.
Json validation_detail(const std::vector<FieldError>& errors) {
  Json list = Json::array();
  for (const auto& e : errors) {
    Json loc = Json::array();
    std::string path;
    for (std::size_t i = 0; i < e.loc.size(); ++i) {
      std::string text;
      if (const auto* s = std::get_if<std::string>(&e.loc[i])) {
        loc.push_back(*s);
        text = *s;
      } else {
        auto n = std::get<std::int64_t>(e.loc[i]);
        loc.push_back(n);
        text = std::to_string(n);
      }
      if (i == 0) continue;  // the request part is not part of the path
      if (i > 1) path += '.';
      path += text;
    }
    Json item = Json::object();
    item["loc"] = std::move(loc);
    item["msg"] = e.msg;
    item["type"] = e.type;
    item["path"] = std::move(path);
    item["message"] = e.msg;
    list.push_back(std::move(item));
  }
  return Json{{"errors", std::move(list)}};
}

// The first location part names the part of the request being read; validation_detail relies on it
// being there when it leaves index 0 out of the path.
Reader::Reader(std::string root) { loc_.emplace_back(std::move(root)); }

Reader::Scope Reader::at(std::string_view key) {
  loc_.emplace_back(std::string(key));
  return Scope(*this);
}

// The index is stored as an int64, the other alternative of a location part, so that it comes out
// as a JSON number in loc and not as text.
Reader::Scope Reader::at_index(std::size_t index) {
  loc_.emplace_back(static_cast<std::int64_t>(index));
  return Scope(*this);
}

// Copies the whole current location into the problem, so moving on to another member afterwards
// does not change what was reported.
void Reader::fail(std::string_view type, std::string msg) {
  errors_.push_back(FieldError{loc_, std::move(msg), std::string(type)});
}

// ---------------------------------------------------------------------------
// Rules

struct FieldRule::Compiled {
  RE2 re;
  // Quiet keeps RE2 from logging a bad pattern itself; pattern() reports it through the exception
  // instead.
  explicit Compiled(const std::string& text) : re(text, RE2::Quiet) {}
};

// Compiles and checks before touching the rule: a bad pattern throws std::invalid_argument and
// leaves the previous pattern and its text in place.
FieldRule& FieldRule::pattern(std::string regex) {
  auto compiled = std::make_shared<const Compiled>(regex);
  if (!compiled->re.ok()) throw std::invalid_argument("invalid pattern " + regex + ": " + compiled->re.error());
  pattern_text_ = std::move(regex);
  pattern_ = std::move(compiled);
  return *this;
}

namespace {

// Limits print as integers when they are whole ("应大于或等于 1").
std::string number_text(double v) {
  // Below 1e15 a whole double is exactly representable and fits a long long, so the cast loses
  // nothing; the finite test comes first because casting infinity or NaN is undefined. 1.0 prints
  // as "1", 0.5 as "0.5".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

// Same whole-number test as number_text, so a limit of 1.0 appears in the schema as 1, in line
// with the error text.
void put_number(Json& out, const char* key, double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    out[key] = static_cast<std::int64_t>(v);
  } else {
    out[key] = v;
  }
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), which is the number of code
  // points in well-formed UTF-8: a three-byte Chinese character adds 1, from its lead byte.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// "应为 'a'、'b' 或 'c'"
template <class Texts>
std::string choices_text(const Texts& texts) {
  std::string out = "应为 ";
  std::size_t n = std::size(texts);
  std::size_t i = 0;
  for (const auto& t : texts) {
    if (i > 0) out += i + 1 == n ? " 或 " : "、";
    out += fmt::format("'{}'", std::string_view(t));
    ++i;
  }
  return out;
}

}  // namespace

// One problem per value, the first limit that fails (as validators report it).
void FieldRule::check_number(double v, Reader& r) const {
  // The comparisons are negated on purpose: NaN compares false with everything, so !(v >= limit)
  // refuses it where v < limit would let it through.
  if (ge_ && !(v >= *ge_)) return r.fail("greater_than_equal", "应大于或等于 " + number_text(*ge_));
  if (gt_ && !(v > *gt_)) return r.fail("greater_than", "应大于 " + number_text(*gt_));
  if (le_ && !(v <= *le_)) return r.fail("less_than_equal", "应小于或等于 " + number_text(*le_));
  if (lt_ && !(v < *lt_)) return r.fail("less_than", "应小于 " + number_text(*lt_));
}

// Changes the text before it is checked. With drop_controls_, tab to carriage return become spaces
// and the other bytes below 0x20 vanish, so "a", 0x01, "b", newline, "c" becomes "ab c". read_
// then sees the text already stripped.
void FieldRule::clean_text(std::string& v) const {
  if (drop_controls_) {
    std::string out;
    for (char c : v) {
      // Without the cast, bytes of multi-byte characters would be negative where char is signed
      // and would be dropped as control characters.
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20) {
        out += c;
      } else if (u >= '\t' && u <= '\r') {
        out += ' ';
      }
    }
    v = std::move(out);
  }
  if (read_ != nullptr) v = read_(v);
}

// Reports at most one problem, in the order control characters, length, pattern, choices. Lengths
// count code points, not bytes, so a limit of 2 admits two Chinese characters of three bytes each.
void FieldRule::check_text(std::string_view v, Reader& r) const {
  if (no_controls_) {
    const bool bad = std::any_of(v.begin(), v.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      // A tab passes but a line break does not, so a multi-line text fails a rule with
      // no_controls_ unless clean_text has replaced the breaks first.
      return u < 0x20 && u != '\t';
    });
    if (bad) return r.fail("string_control_character", "文本不能含制表符以外的控制字符");
  }
  std::size_t n = utf8_length(v);
  if (min_len_ && n < *min_len_) {
    return r.fail("string_too_short", fmt::format("文本至少应有 {} 个字符", *min_len_));
  }
  if (max_len_ && n > *max_len_) {
    return r.fail("string_too_long", fmt::format("文本最多只能有 {} 个字符", *max_len_));
  }
  // PartialMatch looks for the pattern anywhere in the text, so a rule for the whole text needs ^
  // and $. JSON Schema reads "pattern" the same way, which keeps annotate's output consistent with
  // this check.
  if (pattern_ && !RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), pattern_->re)) {
    return r.fail("string_pattern_mismatch", fmt::format("文本应符合格式 '{}'", pattern_text_));
  }
  // An empty list means no restriction, not that nothing is allowed.
  if (!one_of_.empty() && std::find(one_of_.begin(), one_of_.end(), v) == one_of_.end()) {
    return r.fail("literal_error", choices_text(one_of_));
  }
}

// Lists share min_len_ and max_len_ with texts; here they count items.
void FieldRule::check_size(std::size_t n, Reader& r) const {
  if (min_len_ && n < *min_len_) {
    return r.fail("too_short", fmt::format("列表至少应有 {} 项，现有 {} 项", *min_len_, n));
  }
  if (max_len_ && n > *max_len_) {
    return r.fail("too_long", fmt::format("列表最多只能有 {} 项，现有 {} 项", *max_len_, n));
  }
}

// Must run after the member's schema is written, because the type found there decides which
// keywords apply: the same min_len_ becomes minLength, minItems or minProperties. A schema without
// a type, such as a reference, gets no limits but still gets the description.
void FieldRule::annotate(Json& schema) const {
  Json* target = &schema;
  // A nullable member is anyOf [value, null] as built by schema_nullable; the limits belong to the
  // value branch, while the description stays on the outer schema.
  if (schema.contains("anyOf") && !schema["anyOf"].empty()) target = &schema["anyOf"][0];
  std::string type = target->value("type", "");
  if (type == "integer" || type == "number") {
    if (ge_) put_number(*target, "minimum", *ge_);
    if (gt_) put_number(*target, "exclusiveMinimum", *gt_);
    if (le_) put_number(*target, "maximum", *le_);
    if (lt_) put_number(*target, "exclusiveMaximum", *lt_);
  } else if (type == "string") {
    if (min_len_) (*target)["minLength"] = *min_len_;
    if (max_len_) (*target)["maxLength"] = *max_len_;
    if (pattern_) (*target)["pattern"] = pattern_text_;
    if (!one_of_.empty()) (*target)["enum"] = one_of_;
  } else if (type == "array") {
    if (min_len_) (*target)["minItems"] = *min_len_;
    if (max_len_) (*target)["maxItems"] = *max_len_;
  } else if (type == "object") {
    if (min_len_) (*target)["minProperties"] = *min_len_;
    if (max_len_) (*target)["maxProperties"] = *max_len_;
  }
  if (!doc_.empty()) schema["description"] = doc_;
}

// ---------------------------------------------------------------------------
// JSON primitives

namespace jv {

void set_null(Json& out) { out = nullptr; }
void set_bool(Json& out, bool v) { out = v; }
void set_int(Json& out, std::int64_t v) { out = v; }
// JSON has no NaN or infinity, so they are written as null, as TextWriter::number does.
void set_float(Json& out, double v) {
  if (std::isfinite(v)) {
    out = v;
  } else {
    out = nullptr;
  }
}
void set_text(Json& out, std::string_view v) { out = std::string(v); }
void set_object(Json& out) { out = Json::object(); }
void set_array(Json& out) { out = Json::array(); }
void assign(Json& out, const Json& v) { out = v; }

// A value that is not an object is replaced by an empty one, losing what it held. A new key starts
// as null; an existing key returns its present value.
Json& add_member(Json& object, std::string_view key) {
  if (!object.is_object()) object = Json::object();
  return object[std::string(key)];
}

// The returned reference lasts only until the next push_back on the same array, which may move the
// elements; fill the element before adding another.
Json& push_back(Json& array) {
  if (!array.is_array()) array = Json::array();
  array.push_back(nullptr);
  return array.back();
}

bool is_null(const Json& v) { return v.is_null(); }
bool is_object(const Json& v) { return v.is_object(); }
bool is_array(const Json& v) { return v.is_array(); }

// Returns null both for a missing key and for a value that is not an object. A member that is
// present with the value null gives a real pointer, so callers can tell absent from null.
const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::size_t size(const Json& v) { return v.size(); }
// Does no bounds check: the value must be an array and i below its size.
const Json& at(const Json& array, std::size_t i) { return array[i]; }

void for_each_member(const Json& object, const std::function<void(std::string_view, const Json&)>& fn) {
  for (auto it = object.begin(); it != object.end(); ++it) fn(it.key(), it.value());
}

// The read functions take JSON values strictly, without converting between kinds: 1 or "true" is
// not a boolean here, while parse_bool accepts both as parameter text. On failure they report one
// problem, return false and leave out unchanged.
bool read_bool(const Json& in, bool& out, Reader& r) {
  if (!in.is_boolean()) {
    r.fail("bool_type", "应为布尔值");
    return false;
  }
  out = in.get<bool>();
  return true;
}

bool read_int(const Json& in, std::int64_t& out, Reader& r) {
  if (in.is_number_integer()) {
    // Values above INT64_MAX are held as unsigned and would wrap to negative in the conversion
    // below: 9223372036854775808 would turn into -9223372036854775808.
    if (in.is_number_unsigned() && in.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      int_out_of_range(r, false);
      return false;
    }
    out = in.get<std::int64_t>();
    return true;
  }
  if (in.is_number_float()) {
    // The JSON reader keeps integers beyond 64 bits as doubles, and a double
    // that far out has no fraction: it is a whole number out of range, not a
    // fraction. The reader reads -2^63 itself as an integer, so a double of
    // that value stands for a number below it, rounded.
    const double d = in.get<double>();
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (d >= kLimit || d <= -kLimit) {
      int_out_of_range(r, d < 0);
      return false;
    }
    // Whole doubles end here too: 3.0 is refused just like 3.5.
    r.fail("int_from_float", "应为整数，不能带小数");
    return false;
  }
  r.fail("int_type", "应为整数");
  return false;
}

// Integers are accepted as well, so 3 reads as 3.0; beyond 2^53 the conversion may round.
bool read_float(const Json& in, double& out, Reader& r) {
  if (!in.is_number()) {
    r.fail("float_type", "应为数字");
    return false;
  }
  out = in.get<double>();
  return true;
}

bool read_text(const Json& in, std::string& out, Reader& r) {
  if (!in.is_string()) {
    r.fail("string_type", "应为文本");
    return false;
  }
  out = in.get<std::string>();
  return true;
}

// Gives back the position in texts, so the order of texts has to match whatever the caller maps
// the index to. The comparison is exact, including case, and a value that is not a string gets the
// same message listing the choices.
bool read_choice(const Json& in, std::span<const std::string_view> texts, std::size_t& index, Reader& r) {
  if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == s) {
        index = i;
        return true;
      }
    }
  }
  r.fail("enum", choices_text(texts));
  return false;
}

bool require_object(const Json& in, Reader& r) {
  if (in.is_object()) return true;
  r.fail("model_attributes_type", "应为对象");
  return false;
}

bool require_array(const Json& in, Reader& r) {
  if (in.is_array()) return true;
  r.fail("list_type", "应为列表");
  return false;
}

// Same test as require_object under another error type, so that a client can tell a map from a
// record with fixed members.
bool require_dict(const Json& in, Reader& r) {
  if (in.is_object()) return true;
  r.fail("dict_type", "应为对象");
  return false;
}

void missing(Reader& r) { r.fail("missing", "缺少必填项"); }

void int_out_of_range(Reader& r, bool negative) {
  r.fail("int_parsing_size", negative ? "数字太小，超出整数范围" : "数字太大，超出整数范围");
}

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
// Lowers only a; b must already be lower case, as the word lists in parse_bool are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}
}  // namespace

// Parameter text is read leniently: surrounding spaces and tabs are ignored and case does not
// matter, so " TRUE " is true. An empty text matches neither list and is refused.
bool parse_bool(std::string_view text, bool& out, Reader& r) {
  auto t = trim(text);
  for (auto yes : {"1", "on", "t", "true", "y", "yes"}) {
    if (iequals(t, yes)) {
      out = true;
      return true;
    }
  }
  for (auto no : {"0", "off", "f", "false", "n", "no"}) {
    if (iequals(t, no)) {
      out = false;
      return true;
    }
  }
  r.fail("bool_parsing", "应为布尔值（true 或 false）");
  return false;
}

bool parse_int(std::string_view text, std::int64_t& out, Reader& r) {
  auto t = trim(text);
  // from_chars does not take a leading plus sign, so it is removed first: "+5" reads as 5.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t v = 0;
  // For too many digits from_chars still moves ptr past all of them, which lets the checks below
  // tell "99999999999999999999" (out of range) from "99999999999999999999x" (not an integer).
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // A text that is not all digits is not an integer, however long it is.
  if (t.empty() || ptr != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    r.fail("int_parsing", "应为整数");
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    int_out_of_range(r, t.front() == '-');
    return false;
  }
  out = v;
  return true;
}

bool parse_float(std::string_view text, double& out, Reader& r) {
  auto t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars also understands "inf" and "nan", hence the finite test. An exponent out of range,
  // as in "1e999", comes back as an error code and gets the same message as text that is no
  // number.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(v)) {
    r.fail("float_parsing", "应为数字");
    return false;
  }
  out = v;
  return true;
}

// Unlike the number and boolean parsers this neither trims nor ignores case: the text has to equal
// a choice byte for byte.
bool parse_choice(std::string_view text, std::span<const std::string_view> texts, std::size_t& index, Reader& r) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) {
      index = i;
      return true;
    }
  }
  r.fail("enum", choices_text(texts));
  return false;
}

// Checks the encoding of a decoded parameter, since form_decode can produce any bytes from percent
// escapes.
bool param_text_ok(std::string_view text, Reader& r) {
  if (valid_utf8(text)) return true;
  r.fail("string_unicode", "应为 UTF-8 文本");
  std::string where;
  // Reads the location back from the problem just reported, so the call to fail above must come
  // first. It includes the root, giving for example "query.name".
  for (const auto& part : r.errors().back().loc) {
    if (!where.empty()) where += '.';
    where += std::holds_alternative<std::string>(part) ? std::get<std::string>(part)
                                                       : std::to_string(std::get<std::int64_t>(part));
  }
  // The log escapes the bytes that are not UTF-8.
  schema_log.info("refused a parameter that is not UTF-8: {} = {}", where, text);
  return false;
}

void schema_type(Json& out, std::string_view type, std::string_view format) {
  out = Json::object();
  out["type"] = std::string(type);
  if (!format.empty()) out["format"] = std::string(format);
}

void schema_any(Json& out) { out = Json::object(); }

// Returns the first anyOf branch for the caller to fill with the value's own schema. It has to
// stay at index 0, where FieldRule::annotate looks for it.
Json& schema_nullable(Json& out) {
  out = Json::object();
  out["anyOf"] = Json::array({Json::object(), Json{{"type", "null"}}});
  return out["anyOf"][0];
}

Json& schema_array(Json& out) {
  out = Json::object();
  out["type"] = "array";
  return out["items"] = Json::object();
}

Json& schema_map(Json& out) {
  out = Json::object();
  out["type"] = "object";
  return out["additionalProperties"] = Json::object();
}

void schema_enum(Json& out, std::string_view title, std::span<const std::string_view> texts) {
  out = Json::object();
  out["type"] = "string";
  Json values = Json::array();
  for (auto t : texts) values.push_back(std::string(t));
  out["enum"] = std::move(values);
  out["title"] = std::string(title);
}

void schema_record(Json& out, std::string_view title) {
  out = Json::object();
  out["type"] = "object";
  out["title"] = std::string(title);
  out["properties"] = Json::object();
}

Json& schema_property(Json& record, std::string_view name) { return record["properties"][std::string(name)]; }

// The list is created with its first name, so a record without required members has no "required"
// key at all. Names are not checked for repeats; record_schema adds each field once.
void schema_required(Json& record, std::string_view name) {
  if (!record.contains("required")) record["required"] = Json::array();
  record["required"].push_back(std::string(name));
}

Json& schema_default(Json& property) { return property["default"]; }

// Starts as JSON null. Moving a Doc takes its value away, so a moved-from one must not be dumped
// or parsed into: both dereference v_.
Doc::Doc() : v_(std::make_unique<Json>()) {}
Doc::~Doc() = default;
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;
std::string Doc::dump() const { return dump_json(*v_); }

// Parses into a local first, so refused text leaves the document as it was, with the reason in
// why.
bool Doc::parse(std::string_view text, JsonRefusal& why) {
  Json parsed = parse_json(text, why);
  if (parsed.is_discarded()) return false;
  *v_ = std::move(parsed);
  return true;
}

// Prepares the quoted and escaped name together with its colon, "name": for name, so that
// make_fields can store it once per field.
std::string key_text(std::string_view name) {
  TextWriter w;
  w.key(name);
  return w.take();
}

namespace {

// Texts of shared values by address and type. An entry holds its owner
// weakly: once the owner is gone the entry is stale, and a new value at the
// same address never meets the old text.
struct TextCache {
  struct Entry {
    std::weak_ptr<const void> owner;
    std::shared_ptr<const std::string> text;
  };
  std::mutex mu;
  std::map<std::pair<const void*, std::type_index>, Entry> entries;
  // Number of entries at which cached_text next removes the stale ones.
  std::size_t sweep_at = 64;
};

TextCache& text_cache() {
  static TextCache* cache = new TextCache;  // outlives every static owner
  return *cache;
}

}  // namespace

// Returns the text made for this owner and type, making it on a miss. The value must not change
// while its owner lives, or the old text keeps being returned. The type is part of the key because
// an object and its first member can have the same address and even the same owner.
std::shared_ptr<const std::string> cached_text(const std::shared_ptr<const void>& owner, const std::type_info& type,
                                               const std::function<std::string()>& make) {
  TextCache& c = text_cache();
  const std::pair<const void*, std::type_index> key{owner.get(), std::type_index(type)};
  {
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(key);
    if (it != c.entries.end()) {
      // Same address, same owner: weak_ptr ordering compares control blocks.
      const std::weak_ptr<const void>& held = it->second.owner;
      // The held weak_ptr keeps the old control block allocated, so a new owner at a reused
      // address cannot compare equal to it. A null owner never hits, because an empty weak_ptr
      // counts as expired.
      if (!held.owner_before(owner) && !owner.owner_before(held) && !held.expired()) return it->second.text;
    }
  }
  // Made without the lock, so a slow make does not hold up other threads and a make that calls
  // cached_text again does not deadlock. Two threads may both make the same text; the later one
  // stays in the cache and each caller still gets a complete text.
  auto text = std::make_shared<const std::string>(make());
  std::lock_guard lock(c.mu);
  c.entries[key] = {owner, text};
  if (c.entries.size() >= c.sweep_at) {
    std::erase_if(c.entries, [](const auto& e) { return e.second.owner.expired(); });
    // Doubling spreads the cost of sweeping over many insertions. If a sweep at 64 entries leaves
    // 40, the next comes at 80; if it leaves 10, at 64 again.
    c.sweep_at = std::max<std::size_t>(64, c.entries.size() * 2);
  }
  return text;
}

}  // namespace jv

// ---------------------------------------------------------------------------
// Text output

namespace {

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF); 0 when it is not one.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  const unsigned c = p[0];
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  // Covers stray continuation bytes and the leads C0 and C1, which could only start overlong
  // forms. ASCII would also return 0, so the caller has to handle it beforehand.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    // The lead byte narrows the second one: E0 80 80 is an overlong form, and ED A0 80 would be
    // the surrogate U+D800.
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 needs a second byte from 90 up to avoid overlong forms; F4 90 would already be U+110000.
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// Appends v as the serializer of the JSON library writes it (used for values
// and for texts with bad UTF-8, whose replacement rules are the library's).
void dump_into(std::string& out, const Json& v) {
  // Writes straight onto the end of out, without a temporary string. The flags passed to dump mean
  // compact output and non-ASCII characters left unescaped.
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                       nlohmann::detail::error_handler_t::replace);
  s.dump(v, false, false, 0);
}

// Appends the quoted, escaped text. False when the text is not well-formed
// UTF-8; out then ends with part of it, which the caller cuts off.
bool append_quoted(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  const std::size_t n = v.size();
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(p + i, n - i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // Characters needing no escape are copied in runs. For a"b the run "a" is flushed here, the
    // escape is added, and plain moves to "b", which the append after the loop copies.
    out.append(v.data() + plain, i - plain);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    plain = ++i;
  }
  out.append(v.data() + plain, n - plain);
  out += '"';
  return true;
}

void append_text(std::string& out, std::string_view v) {
  const std::size_t start = out.size();
  if (append_quoted(out, v)) return;
  // Cuts off the half-written text, including its opening quote, before the library writes the
  // whole string again with replacement characters for the bad bytes.
  out.resize(start);
  dump_into(out, Json(std::string(v)));
}

}  // namespace

// The value functions share one pattern: separate() first, then the text, then comma_ = true to
// record that a following sibling needs a comma.
void TextWriter::null() {
  separate();
  out_ += "null";
  comma_ = true;
}

void TextWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  comma_ = true;
}

void TextWriter::integer(std::int64_t v) {
  separate();
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It adds no terminator; res.ptr marks the end.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  comma_ = true;
}

void TextWriter::number(double v) {
  separate();
  // The library's to_chars requires a finite value, so this test must come before it.
  if (std::isfinite(v)) {
    // The JSON library's own shortest form, so the text matches its dump.
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
  } else {
    out_ += "null";
  }
  comma_ = true;
}

void TextWriter::text(std::string_view v) {
  separate();
  append_text(out_, v);
  comma_ = true;
}

void TextWriter::json(const Json& v) {
  separate();
  dump_into(out_, v);
  comma_ = true;
}

// The text is inserted unchecked: it has to be one complete JSON value, or the whole output
// becomes invalid.
void TextWriter::raw(std::string_view json_text) {
  separate();
  out_ += json_text;
  comma_ = true;
}

void TextWriter::key(std::string_view name) {
  separate();
  append_text(out_, name);
  out_ += ':';
  // The value comes right after the colon, so the separate() call that precedes it must not add a
  // comma.
  comma_ = false;
}

namespace detail {
// Sorts a copy so that equal keys become neighbours; the caller's order is untouched.
bool has_repeats(std::span<const std::string_view> keys) {
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// Keeps the order of names, because record_schema pairs field i with members[i] and defaults[i].
// Each entry holds a plain pointer to its rule, null for a member without one, so the rules must
// outlive the returned list.
std::vector<FieldInfo> make_fields(std::span<const char* const> names, const RuleSet& rules) {
  std::vector<FieldInfo> out;
  out.reserve(names.size());
  for (const char* member : names) {
    const FieldRule* rule = rules.find(member);
    std::string name = rule && rule->json_name() ? *rule->json_name() : std::string(member);
    // Has to be built before name is moved into the entry on the next line.
    std::string key = jv::key_text(name);
    out.push_back({std::move(name), rule, std::move(key)});
  }
  return out;
}

void record_schema(Json& component, std::string_view name, SchemaCtx& ctx, Mode mode, const RecordTable& table) {
  jv::schema_record(component, name);
  const auto& fields = *table.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    const MemberOps& m = table.members[i];
    Json& prop = jv::schema_property(component, f.json_name);
    m.schema(prop, ctx, mode);
    bool defaulted = f.rule && f.rule->has_default();
    // Follows m.schema, whose type decides which limits annotate writes.
    if (f.rule) f.rule->annotate(prop);
    if (defaulted) m.write_value(jv::schema_default(prop), table.defaults[i]);
    // Output lists every member as required, while Input leaves out optional and defaulted ones. A
    // record with a defaulted member therefore has two different schemas when used both ways,
    // which SchemaCtx::finish resolves by splitting its name.
    if (mode == Mode::Output || (!m.optional && !defaulted)) jv::schema_required(component, f.json_name);
  }
}
}  // namespace detail

// ---------------------------------------------------------------------------
// AnyJson

AnyJson::AnyJson(const Json& value) : v_(value.is_null() ? nullptr : std::make_shared<const Json>(value)) {}

// JSON null is held as an empty pointer, so a null AnyJson is answered from one shared constant
// and callers get a valid reference either way.
const Json& AnyJson::get() const {
  static const Json null_value;
  return v_ ? *v_ : null_value;
}

bool AnyJson::is_null() const { return !v_; }

bool operator==(const AnyJson& a, const AnyJson& b) { return a.get() == b.get(); }

void write_leaf(Json& out, const AnyJson& v) { out = v.get(); }
void write_leaf(TextWriter& w, const AnyJson& v) { w.json(v.get()); }
// Accepts whatever value is there and reports no problem; the matching schema is the empty one,
// which allows anything.
void read_leaf(const Json& in, AnyJson& out, Reader&) { out = AnyJson(in); }
void schema_leaf(Json& out, const AnyJson*) { out = Json::object(); }

// ---------------------------------------------------------------------------
// Query text

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: "a%20b+c" becomes "a b c" and "%2B" a literal plus. The result may be
// invalid UTF-8, which is left for jv::param_text_ok to refuse.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skips the two hex digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += c;  // a stray '%' stays as it is
    }
  }
  return out;
}
}  // namespace

// Keeps the order and repeated names: "a=1&&b&a=2=3" gives (a, 1), (b, empty), (a, 2=3). Splitting
// comes before decoding, so an escaped & or = stays inside its name or value. A leading question
// mark is not removed and would become part of the first name.
QueryItems parse_query(std::string_view raw) {
  QueryItems items;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      items.emplace_back(form_decode(part), std::string());
    } else {
      items.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return items;
}

// ---------------------------------------------------------------------------
// Components

namespace {
constexpr std::string_view kRefPrefix = "#/components/schemas/";
// Separates the name from the mode letter in an unfinished reference. sanitize replaces this
// character, so it cannot occur in a component name.
constexpr char kModeMark = '\x1f';

// OpenAPI limits component names to these characters: "List<Bar>" becomes "List_Bar_". Different
// raw names can become equal this way; SchemaCtx::component then throws if their types differ.
std::string sanitize(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) c = '_';
  }
  return out;
}
}  // namespace

struct SchemaCtx::Impl {
  struct Entry {
    std::string type_name;
    // A slot stays null until the record is requested in that mode. Owning the schema by pointer
    // keeps the address handed out by component() fixed while further records are added.
    std::unique_ptr<Json> schema[2];  // [Input, Output]
  };
  std::map<std::string, Entry> entries;  // sorted: components are listed by name

  bool both(const Entry& e) const { return e.schema[0] && e.schema[1]; }

  // Final component name of a marked reference, given the names whose two
  // modes share one component.
  std::string resolve(const std::string& marked, const std::set<std::string>& merged) const {
    auto mark = marked.rfind(kModeMark);
    // A reference without the mark is already final and passes through unchanged.
    if (mark == std::string::npos) return marked;
    std::string name = marked.substr(kRefPrefix.size(), mark - kRefPrefix.size());
    bool input = marked[mark + 1] == 'I';
    auto it = entries.find(name);
    // A suffix is needed only when the record has both modes and they were split; with one mode,
    // or both merged, the plain name is enough.
    if (it == entries.end() || !both(it->second) || merged.count(name)) return std::string(kRefPrefix) + name;
    return std::string(kRefPrefix) + name + (input ? "-Input" : "-Output");
  }

  void rewrite(Json& j, const std::set<std::string>& merged) const {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        // The string test matters for a record member that is itself named $ref: under
        // "properties" its value is a schema object, which must be walked like any other.
        if (it.key() == "$ref" && it.value().is_string()) {
          it.value() = resolve(it.value().get<std::string>(), merged);
        } else {
          rewrite(it.value(), merged);
        }
      }
    } else if (j.is_array()) {
      for (auto& e : j) rewrite(e, merged);
    }
  }

  // Works on a copy because finish compares the same schemas again in later rounds and still needs
  // their marks.
  Json resolved(const Json& j, const std::set<std::string>& merged) const {
    Json copy = j;
    rewrite(copy, merged);
    return copy;
  }
};

SchemaCtx::SchemaCtx() : impl_(std::make_unique<Impl>()) {}
SchemaCtx::~SchemaCtx() = default;

// Writes a marked reference into out and returns the schema to fill, or null when this record and
// mode are already registered. A caller that gets a pointer must fill it, since later requests
// will not be offered it again.
Json* SchemaCtx::component(Json& out, const std::string& raw_name, const std::type_info& type, Mode mode) {
  std::string name = sanitize(raw_name);
  auto& entry = impl_->entries[name];
  if (entry.type_name.empty()) {
    entry.type_name = type.name();
  } else if (entry.type_name != type.name()) {
    throw std::logic_error("two record types share the schema name " + name);
  }
  int m = mode == Mode::Input ? 0 : 1;
  out = Json{{"$ref", std::string(kRefPrefix) + name + kModeMark + (m == 0 ? 'I' : 'O')}};
  if (entry.schema[m]) return nullptr;
  // Registered while still empty, so a record that refers to itself finds the entry during its own
  // filling, gets null, and the recursion ends.
  entry.schema[m] = std::make_unique<Json>(Json::object());
  return entry.schema[m].get();
}

void SchemaCtx::finish(Json& doc) {
  // Start from "every record used both ways has one schema" and split the
  // names whose two schemas differ, until nothing changes (a split record makes
  // the records that refer to it differ as well).
  std::set<std::string> merged;
  // Starting merged matters for records that refer to themselves or each other: had they started
  // split, their -Input and -Output references would differ for ever and identical schemas could
  // not be joined.
  for (const auto& [name, e] : impl_->entries) {
    if (impl_->both(e)) merged.insert(name);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = merged.begin(); it != merged.end();) {
      const auto& e = impl_->entries.at(*it);
      if (impl_->resolved(*e.schema[0], merged) != impl_->resolved(*e.schema[1], merged)) {
        // Splitting a child can make a parent differ that was already compared in this pass, so
        // another round follows. Names are only ever removed from merged, so the loop ends.
        it = merged.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  Json schemas = Json::object();
  for (const auto& [name, e] : impl_->entries) {
    if (impl_->both(e) && !merged.count(name)) {
      schemas[name + "-Input"] = impl_->resolved(*e.schema[0], merged);
      schemas[name + "-Output"] = impl_->resolved(*e.schema[1], merged);
    } else {
      // A merged record has equal schemas in both modes, so either will do; otherwise the one mode
      // that was requested is used.
      schemas[name] = impl_->resolved(e.schema[1] ? *e.schema[1] : *e.schema[0], merged);
    }
  }
  // The references that component() wrote into the document itself still carry marks; they get
  // their final names with the same merged set as the schemas.
  impl_->rewrite(doc, merged);
  // Replaces an existing "schemas" member but keeps other members of "components".
  doc["components"]["schemas"] = std::move(schemas);
}

}  // namespace qx::schema
