#include "data/providers/provider_wire.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "core/base/tz.h"
#include "data/normalize.h"
#include "data/text.h"

namespace qx::wire {

void parse_fail(std::string_view source, std::string_view field, std::string_view what) {
  throw ProviderError("ParseError", std::string(source) + ": " + std::string(what) + " '" + std::string(field) + "'");
}

Json parse_body(std::string_view source, std::string_view body) {
  JsonRefusal why;
  Json j = parse_json(body, why);
  if (j.is_discarded()) parse_fail(source, "body", why.too_deep ? why.reason : "not JSON");
  return j;
}

Json parse_jsonp(std::string_view source, std::string_view body) {
  auto open = body.find_first_of("{[");
  if (open == std::string_view::npos) parse_fail(source, "body", "no JSON in JSONP");
  char close_ch = body[open] == '{' ? '}' : ']';
  auto close = body.rfind(close_ch);
  if (close == std::string_view::npos || close < open) parse_fail(source, "body", "no JSON in JSONP");
  JsonRefusal why;
  Json j = parse_json(body.substr(open, close - open + 1), why);
  if (j.is_discarded()) parse_fail(source, "body", why.too_deep ? why.reason : "JSONP that does not decode");
  return j;
}

data::RequestOptions request_options(const FetchContext& ctx, bool limit) {
  data::RequestOptions o;
  if (ctx.deadline != std::chrono::steady_clock::time_point::max()) o.deadline = ctx.deadline;
  o.cancel = ctx.cancel;
  o.limit = limit;
  return o;
}

double num(const Json& v) {
  double d = nan_value();
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    d = data::to_num(v.get_ref<const std::string&>());
  }
  return std::isfinite(d) ? d : nan_value();
}

double num_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nan_value();
  auto it = obj.find(key);
  return it == obj.end() ? nan_value() : num(*it);
}

std::optional<std::string> text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v.get<double>());
    return std::string(buf);
  }
  return std::nullopt;
}

std::optional<std::string> text_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  return it == obj.end() ? std::nullopt : text(*it);
}

std::optional<std::string> nonblank(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  auto t = data::trim_text(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string china_text(SysTime t) {
  auto local = tz::to_local(t, tz::Zone::Shanghai);
  auto secs = std::chrono::floor<std::chrono::seconds>(local);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::seconds> hms{secs - day};
  auto off = std::chrono::duration_cast<std::chrono::minutes>(tz::utc_offset(t, tz::Zone::Shanghai)).count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()), off < 0 ? '-' : '+', int(std::abs(off) / 60), int(std::abs(off) % 60));
  return buf;
}

std::optional<std::string> china_text_from_local(std::string_view local) {
  auto t = data::local_text_to_utc(data::trim_text(local), tz::Zone::Shanghai);
  if (!t) return std::nullopt;
  return china_text(*t);
}

std::string china_midnight_text(std::int32_t days) {
  return china_text(tz::at_local(days, std::chrono::microseconds{0}, tz::Zone::Shanghai));
}

std::optional<SysTime> iso_to_utc(std::string_view text) {
  auto p = data::parse_datetime(data::trim_text(text));
  if (!p) return std::nullopt;
  SysTime t{p->local.time_since_epoch()};
  if (p->offset) t -= *p->offset;
  return t;
}

Table objects_to_table(const Json& items, const std::vector<std::pair<std::string, std::string>>& key_to_column) {
  std::vector<Column> cols;
  cols.reserve(key_to_column.size());
  for (const auto& [key, name] : key_to_column) cols.emplace_back(name, ColType::Text);
  if (items.is_array()) {
    for (auto& c : cols) c.reserve(items.size());
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      for (std::size_t i = 0; i < key_to_column.size(); ++i) {
        auto v = text_at(item, key_to_column[i].first);
        if (v) {
          cols[i].push_text(std::move(*v));
        } else {
          cols[i].push_null();
        }
      }
    }
  }
  return Table(std::move(cols));
}

void require_columns(std::string_view source, const Table& table, const std::vector<std::string>& names) {
  if (table.empty()) return;
  for (const auto& n : names) {
    if (!table.has(n)) parse_fail(source, n);
  }
}

const Table& raw_table(std::string_view source, const RawAnswer& raw) {
  static const Table empty;
  if (std::holds_alternative<std::monostate>(raw)) return empty;
  if (const auto* t = std::get_if<Table>(&raw)) return *t;
  parse_fail(source, "answer", "not a table");
}

const std::string& raw_text(std::string_view source, const RawAnswer& raw) {
  if (const auto* s = std::get_if<std::string>(&raw)) return *s;
  parse_fail(source, "answer", "not text");
}

std::optional<std::string_view> cell(const Table& t, std::string_view column, std::size_t row) {
  const Column* c = t.find(column);
  if (!c) return std::nullopt;
  return c->text(row);
}

std::string path_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(char(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

}  // namespace qx::wire
