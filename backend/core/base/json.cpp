#include "core/base/json.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace qx {
namespace {

// Counts brackets outside strings. Up to the first error the parser's
// tokens are the same as this scan's, and it builds nothing past that error,
// so no value it builds nests deeper than the deepest count seen here.
bool nests_within(std::string_view text, int limit) {
  int depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '"':
        // Skip the string; a backslash escapes the next byte.
        while (p < end) {
          const char c = *p++;
          if (c == '"') break;
          if (c == '\\' && p < end) ++p;
        }
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// Walks text up to its first failure building nothing, keeping the member
// names and list positions that lead to the value being read: where the
// failure sits.
template <class J>
class PathToFailure {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool key(string_t& k) {
    levels_.back().key = k;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    value();  // the value that failed takes its list position
    for (const Level& l : levels_) {
      if (l.list) at_.emplace_back(l.index);
      else at_.emplace_back(l.key);
    }
    return false;
  }
  std::vector<std::variant<std::string, std::int64_t>> take() { return std::move(at_); }

 private:
  struct Level {
    bool list = false;
    std::string key;
    std::int64_t index = -1;
  };
  bool value() {
    if (!levels_.empty() && levels_.back().list) ++levels_.back().index;
    return true;
  }
  bool open(bool list) {
    value();
    levels_.push_back(Level{list, {}, -1});
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }
  std::vector<Level> levels_;
  std::vector<std::variant<std::string, std::int64_t>> at_;
};

template <class J>
J read(std::string_view text, JsonRefusal* why) {
  if (!nests_within(text, kMaxJsonDepth)) {
    if (why != nullptr) *why = {true, json_too_deep_reason(), {}, {}};
    return J(nlohmann::detail::value_t::discarded);
  }
  if (why == nullptr) return J::parse(text.begin(), text.end(), nullptr, false);
  // The library reports malformed text as parse_error but a number beyond the
  // double range (1e309) as out_of_range: both are text that does not read,
  // so every kind of the library's failure is a refusal, never a fault.
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::out_of_range& e) {
    *why = {false, "数字超出范围", e.what(), {}};
    PathToFailure<J> walk;
    J::sax_parse(text.begin(), text.end(), &walk);
    why->at = walk.take();
  } catch (const typename J::exception& e) {
    *why = {false, "JSON 格式错误", e.what(), {}};
  }
  return J(nlohmann::detail::value_t::discarded);
}

template <class J>
J read_or_throw(std::string_view text, std::string_view what) {
  JsonRefusal why;
  J value = read<J>(text, &why);
  if (value.is_discarded()) {
    throw std::runtime_error(std::string(what) + ": " + why.reason + (why.detail.empty() ? "" : "（" + why.detail + "）"));
  }
  return value;
}

}  // namespace

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Json parse_json(std::string_view text) { return read<Json>(text, nullptr); }
Json parse_json(std::string_view text, JsonRefusal& why) { return read<Json>(text, &why); }
nlohmann::json parse_json_unordered(std::string_view text) { return read<nlohmann::json>(text, nullptr); }
nlohmann::json parse_json_unordered(std::string_view text, JsonRefusal& why) {
  return read<nlohmann::json>(text, &why);
}
Json parse_json_or_throw(std::string_view text, std::string_view what) { return read_or_throw<Json>(text, what); }
nlohmann::json parse_json_unordered_or_throw(std::string_view text, std::string_view what) {
  return read_or_throw<nlohmann::json>(text, what);
}

bool json_depth_within_bound(std::string_view text) { return nests_within(text, kMaxJsonDepth); }

std::string json_too_deep_reason() { return "JSON 嵌套层数超过 " + std::to_string(kMaxJsonDepth); }
}  // namespace qx
