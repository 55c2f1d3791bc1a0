#include "data/providers/misc_support.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "data/normalize.h"
#include "data/rate_limit.h"
#include "data/text.h"

namespace qx::misc {

void parse_fail(std::string_view source, std::string_view field, std::string_view what) {
  throw ProviderError("ParseError", std::string(source) + ": " + std::string(field) + ": " + std::string(what));
}

data::RequestOptions options_for(const FetchContext& ctx, bool first) {
  data::RequestOptions o;
  o.limit = !first;
  if (ctx.deadline != std::chrono::steady_clock::time_point::max()) o.deadline = ctx.deadline;
  o.cancel = ctx.cancel;
  return o;
}

namespace {

[[noreturn]] void too_large(std::string_view source, const data::RequestOptions& options) {
  throw data::FetchError("ResponseTooLarge", std::string(source) + ": the answer is larger than " +
                                                 std::to_string(options.max_body) + " bytes");
}

}  // namespace

data::Response fetch(std::string_view source, std::string_view group, std::string_view method, std::string_view url,
                     const data::RequestOptions& options) {
  try {
    return data::request(group, method, url, options);
  } catch (const data::HttpStatusError&) {
    throw;
  } catch (const data::NetworkError&) {
    throw;
  } catch (const data::FetchError& e) {
    if (e.kind() == "ResponseTooLarge") too_large(source, options);
    throw;
  }
}

data::Response plain_get(std::string_view source, std::string_view group, std::string_view url,
                         const data::RequestOptions& options) {
  if (options.limit) data::limiter().wait(group);
  data::HttpClient own(std::string{group});
  data::Response r;
  try {
    r = own.send("GET", url, options);
  } catch (const data::NetworkError&) {
    throw;
  } catch (const data::FetchError& e) {
    if (e.kind() == "ResponseTooLarge") too_large(source, options);
    throw;
  }
  if (r.status >= 400) throw data::HttpStatusError(r.status, data::url_without_query(url), std::move(r.body));
  return r;
}

Json parse_body(std::string_view source, std::string_view body) {
  JsonRefusal why;
  Json j = parse_json(body, why);
  if (j.is_discarded())
    parse_fail(source, "body", why.too_deep ? why.reason : "not valid JSON (malformed or truncated)");
  return j;
}

Json parse_wrapped_body(std::string_view source, std::string_view body) {
  auto first = body.find_first_of("{[");
  if (first == std::string_view::npos) parse_fail(source, "body", "no JSON value in the answer");
  char close = body[first] == '{' ? '}' : ']';
  auto last = body.rfind(close);
  if (last == std::string_view::npos || last < first) parse_fail(source, "body", "not valid JSON (truncated)");
  return parse_body(source, body.substr(first, last - first + 1));
}

const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

double num(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return data::to_num(value.get_ref<const std::string&>());
  return nan_value();
}

double num_at(const Json& object, std::string_view key) { return num(member(object, key)); }

std::optional<std::string> text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return std::nullopt;
}

std::optional<std::string> text_at(const Json& object, std::string_view key) { return text(member(object, key)); }

// ---- HTML ----------------------------------------------------------------------

namespace {

struct NamedRef {
  std::string_view name;
  std::uint32_t cp;
};
// The references met in names and table cells of the sites read here.
constexpr NamedRef kNamed[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
    {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"middot", 0xB7},  {"times", 0xD7},   {"eacute", 0xE9},  {"euro", 0x20AC},
    {"pound", 0xA3},   {"yen", 0xA5},     {"cent", 0xA2},    {"deg", 0xB0},     {"plusmn", 0xB1},
};

}  // namespace

std::string decode_html_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    auto semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += c;
      ++i;
      continue;
    }
    auto body = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (!body.empty() && body[0] == '#') {
      std::uint32_t cp = 0;
      std::from_chars_result r{};
      if (body.size() > 2 && (body[1] == 'x' || body[1] == 'X'))
        r = std::from_chars(body.data() + 2, body.data() + body.size(), cp, 16);
      else if (body.size() > 1)
        r = std::from_chars(body.data() + 1, body.data() + body.size(), cp, 10);
      else
        r.ec = std::errc::invalid_argument;
      if (r.ec == std::errc() && r.ptr == body.data() + body.size()) {
        data::append_utf8(out, cp == 0 ? 0xFFFD : cp);  // HTML reads &#0; as U+FFFD
        done = true;
      }
    } else {
      for (const auto& n : kNamed) {
        if (n.name == body) {
          data::append_utf8(out, n.cp);
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower(s[at + k]) != word[k]) return false;
  return true;
}

// The lower-case name of the tag starting at s[at] == '<' and whether it closes.
struct Tag {
  std::string name;
  bool closing = false;
  std::size_t end = 0;  // one past '>'
};

std::optional<Tag> read_tag(std::string_view s, std::size_t at) {
  Tag t;
  std::size_t k = at + 1;
  if (k < s.size() && s[k] == '/') {
    t.closing = true;
    ++k;
  }
  while (k < s.size() && (std::isalnum(static_cast<unsigned char>(s[k])) != 0)) t.name += lower(s[k++]);
  // Skip attributes, honouring quotes so a '>' inside a value does not end the tag.
  char quote = 0;
  while (k < s.size()) {
    char c = s[k];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      t.end = k + 1;
      return t;
    }
    ++k;
  }
  return std::nullopt;
}

std::string collapse_blanks(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::vector<HtmlTable> read_html_tables(std::string_view source, std::string_view html) {
  std::vector<HtmlTable> tables;
  HtmlTable* table = nullptr;
  std::vector<std::string>* row = nullptr;
  std::string cell_raw;
  bool in_cell = false;
  auto close_cell = [&] {
    if (in_cell && row) row->push_back(std::string(data::trim_text(decode_html_entities(collapse_blanks(cell_raw)))));
    in_cell = false;
    cell_raw.clear();
  };
  auto close_row = [&] {
    close_cell();
    if (row && row->empty()) table->rows.pop_back();
    row = nullptr;
  };
  std::size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c != '<') {
      if (in_cell) cell_raw += c;
      ++i;
      continue;
    }
    if (starts_with_ci(html, i, "<!--")) {
      auto end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    auto tag = read_tag(html, i);
    if (!tag) {
      // A '<' that opens no tag (or the page ends inside a tag).
      if (table) parse_fail(source, "table", "the page ends inside a tag");
      if (in_cell) cell_raw += c;
      ++i;
      continue;
    }
    i = tag->end;
    const auto& name = tag->name;
    if ((name == "script" || name == "style") && !tag->closing) {
      std::string end_tag = "</" + name;
      std::size_t k = i;
      while (k < html.size() && !starts_with_ci(html, k, end_tag)) ++k;
      auto close = html.find('>', k);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (name == "table") {
      if (!tag->closing) {
        tables.emplace_back();
        table = &tables.back();
        row = nullptr;
        in_cell = false;
        cell_raw.clear();
      } else if (table) {
        close_row();
        table = nullptr;
      }
    } else if (!table) {
      continue;
    } else if (name == "tr") {
      close_row();
      if (!tag->closing) {
        table->rows.emplace_back();
        row = &table->rows.back();
      }
    } else if (name == "td" || name == "th") {
      close_cell();
      if (!tag->closing) {
        if (!row) {
          table->rows.emplace_back();
          row = &table->rows.back();
        }
        in_cell = true;
      }
    } else if (name == "br" && in_cell) {
      cell_raw += ' ';
    }
  }
  if (table) parse_fail(source, "table", "the page ends before the table is closed (truncated)");
  return tables;
}

Column text_column(std::string name, const std::vector<std::optional<std::string>>& values) {
  Column c(std::move(name), ColType::Text);
  c.reserve(values.size());
  for (const auto& v : values) {
    if (v) c.push_text(*v);
    else c.push_null();
  }
  return c;
}

}  // namespace qx::misc
