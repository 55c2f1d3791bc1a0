#include "data/providers/flow_util.h"

#include "core/base/json.h"
#include "data/providers/flow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <set>

#include "core/base/time.h"
#include "core/base/tz.h"
#include "data/normalize.h"
#include "data/symbols.h"
#include "data/text.h"

namespace qx::prov {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string number_text(double v) {
  if (std::isnan(v)) return {};
  if (std::fabs(v) < 1e15 && v == std::floor(v)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Shortest text that reads back the same value.
  for (int p = 1; p <= 17; ++p) {
    char b2[40];
    std::snprintf(b2, sizeof b2, "%.*g", p, v);
    if (std::strtod(b2, nullptr) == v) return b2;
  }
  return buf;
}

}  // namespace

// ---- parameters ------------------------------------------------------------

std::optional<std::string> text_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int32_t> date_param(std::string_view impl, const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(std::string(key));
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    auto text = data::trim_text(it->get_ref<const std::string&>());
    if (text.size() == 8 && all_digits(text)) {
      if (auto d = data::as_date(text)) return d;
    } else if (text.size() == 10) {
      if (auto d = parse_iso_date(text)) return d;
    }
  }
  throw not_applicable_error(std::string(impl) + ": parameter " + std::string(key) +
                             " is not a date (YYYY-MM-DD or YYYYMMDD)");
}

std::string date8_param(std::string_view impl, const Json& params, std::string_view key) {
  auto d = date_param(impl, params, key);
  std::int32_t days = d ? *d : tz::china_date(std::chrono::system_clock::now());
  auto iso = iso_date(days);
  std::string out;
  for (char c : iso)
    if (c != '-') out.push_back(c);
  return out;
}

std::string iso_of_date8(std::string_view d8) {
  if (d8.size() != 8) return std::string(d8);
  return std::string(d8.substr(0, 4)) + "-" + std::string(d8.substr(4, 2)) + "-" + std::string(d8.substr(6, 2));
}

namespace {
std::string symbol_param(std::string_view impl, const Json& params, std::initializer_list<std::string_view> prefixes) {
  auto s = text_param(params, "symbol");
  if (!s) throw not_applicable_error(std::string(impl) + ": parameter symbol is required");
  if (!data::is_valid_symbol(*s)) throw not_applicable_error(std::string(impl) + ": bad symbol '" + *s + "'");
  auto parts = data::split_symbol(*s);
  for (auto p : prefixes)
    if (parts.prefix == p) return *s;
  throw not_applicable_error(std::string(impl) + " does not serve " + *s);
}
}  // namespace

std::string cn_symbol_param(std::string_view impl, const Json& params) {
  auto s = symbol_param(impl, params, {"SH", "SZ", "BJ"});
  auto code = data::code_of(s);
  if (code.size() != 6 || !all_digits(code)) throw not_applicable_error(std::string(impl) + ": bad symbol '" + s + "'");
  return s;
}

std::string hk_symbol_param(std::string_view impl, const Json& params) { return symbol_param(impl, params, {"HK"}); }
std::string us_symbol_param(std::string_view impl, const Json& params) { return symbol_param(impl, params, {"US"}); }

std::string pad6(std::string_view code) {
  auto t = std::string(data::trim_text(code));
  if (t.size() < 6) t.insert(0, 6 - t.size(), '0');
  return t;
}

std::optional<std::string> cn_symbol_of(std::string_view code) {
  auto c = pad6(code);
  auto cls = data::classify_cn_code(c);
  if (!cls) return std::nullopt;
  return std::string(cls->exchange) + ":" + c;
}

std::optional<std::string> strict_cn_symbol(std::string_view code) {
  auto c = pad6(code);
  if (c.empty()) return std::nullopt;
  try {
    return data::cn_symbol_from_code(c);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

Column cn_symbol_column(const Column& codes) {
  Column out("symbol", ColType::Text);
  out.reserve(codes.size());
  auto text = convert(codes, Out::Text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto t = text.text(i);
    std::optional<std::string> s;
    if (t && !t->empty()) s = cn_symbol_of(*t);
    if (s) out.push_text(std::move(*s)); else out.push_null();
  }
  return out;
}

// ---- answers -----------------------------------------------------------------

ProviderError parse_error(std::string_view impl, std::string_view what) {
  return ProviderError("ParseError", std::string(impl) + ": " + std::string(what));
}

ProviderError missing_field(std::string_view impl, std::string_view field) {
  return parse_error(impl, "the answer lacks the field " + std::string(field));
}

WireJson parse_wire_json(std::string_view impl, std::string_view body) {
  std::size_t i = 0;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
  if (i == body.size()) throw parse_error(impl, "empty answer");
  if (body[i] != '{' && body[i] != '[') {
    auto head = std::string(body.substr(i, 40));
    throw parse_error(impl, "the answer is not JSON (starts with \"" + head + "\")");
  }
  JsonRefusal why;
  auto doc = parse_json_unordered(body.substr(i), why);
  if (why.too_deep) throw parse_error(impl, why.reason);
  if (doc.is_discarded()) throw parse_error(impl, "malformed or truncated JSON answer");
  return doc;
}

std::optional<std::string> json_text(const WireJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number()) return number_text(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return std::nullopt;
}

double json_num(const WireJson& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return data::to_num(v.get_ref<const std::string&>());
  return nan_value();
}

RawTableBuilder::RawTableBuilder(std::string_view impl, std::span<const WireField> fields)
    : impl_(impl), fields_(fields.begin(), fields.end()) {
  for (const auto& f : fields_) cols_.emplace_back(std::string(f.site), f.kind == Raw::Num ? ColType::F64 : ColType::Text);
}

void RawTableBuilder::append(const WireJson& rows) {
  auto add_row = [&](const WireJson& row) {
    if (!row.is_object()) throw parse_error(impl_, "a row of the answer is not an object");
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      const auto& f = fields_[k];
      auto it = row.find(f.wire);
      if (it == row.end()) {
        if (f.key) throw missing_field(impl_, std::string(f.site) + " (" + std::string(f.wire) + ")");
        cols_[k].push_null();
        continue;
      }
      if (f.kind == Raw::Num) {
        cols_[k].push(json_num(*it));
      } else if (auto t = json_text(*it)) {
        cols_[k].push_text(std::move(*t));
      } else {
        cols_[k].push_null();
      }
    }
    ++rows_;
  };
  if (rows.is_array()) {
    for (const auto& r : rows) add_row(r);
  } else if (rows.is_object()) {
    for (const auto& [k, r] : rows.items()) add_row(r);
  } else if (!rows.is_null()) {
    throw parse_error(impl_, "the rows of the answer are not a list");
  }
}

Table RawTableBuilder::finish() {
  Table t(std::move(cols_));
  cols_.clear();
  return t;
}

// ---- normalising ----------------------------------------------------------------

Column convert(Column column, Out kind) {
  switch (kind) {
    case Out::Num: {
      auto c = data::to_num(column);
      c.name = column.name;
      return c;
    }
    case Out::Date: {
      auto c = data::to_date_series(column);
      c.name = column.name;
      return c;
    }
    case Out::Int: {
      Column out(column.name, ColType::I64);
      auto nums = data::to_num(column);
      out.reserve(nums.size());
      for (double v : nums.f64) {
        if (std::isnan(v) || std::isinf(v)) out.push_null(); else out.push_int(static_cast<std::int64_t>(std::llround(v)));
      }
      return out;
    }
    case Out::Bool: {
      if (column.type == ColType::Bool) return column;
      Column out(column.name, ColType::Bool);
      out.resize(column.size());
      return out;
    }
    case Out::Text: {
      if (column.type == ColType::Text) return column;
      Column out(column.name, ColType::Text);
      out.reserve(column.size());
      for (std::size_t i = 0; i < column.size(); ++i) {
        if (column.is_null(i)) {
          out.push_null();
          continue;
        }
        double v = column.number(i);
        if (std::isnan(v)) out.push_null(); else out.push_text(number_text(v));
      }
      return out;
    }
  }
  return column;
}

Table typed(Table table, std::span<const OutCol> cols) {
  std::vector<Column> out;
  out.reserve(cols.size());
  const auto n = table.rows();
  for (const auto& oc : cols) {
    if (auto* c = table.find(oc.name)) {
      out.push_back(convert(std::move(*c), oc.kind));
    } else {
      Column missing(std::string(oc.name), ColType::F64);
      missing.resize(n);
      out.push_back(convert(missing, oc.kind));
    }
  }
  Table t(std::move(out));
  t.as_of_us = table.as_of_us;
  t.attrs = table.attrs;
  return t;
}

Table empty_of(std::span<const OutCol> cols) { return typed(Table{}, cols); }

Table drop_null(Table table, std::string_view column) {
  const auto& c = table.col(column);
  std::vector<std::size_t> keep;
  keep.reserve(table.rows());
  for (std::size_t i = 0; i < table.rows(); ++i)
    if (!c.is_null(i) && !(c.type == ColType::F64 && std::isnan(c.f64[i]))) keep.push_back(i);
  if (keep.size() == table.rows()) return table;
  return table.take(keep);
}

Table sort_by(Table table, std::string_view column) {
  const auto& c = table.col(column);
  std::vector<std::size_t> idx(table.rows());
  std::iota(idx.begin(), idx.end(), 0);
  auto before = [&](std::size_t a, std::size_t b) {
    bool na = c.is_null(a) || std::isnan(c.number(a));
    bool nb = c.is_null(b) || std::isnan(c.number(b));
    if (na || nb) return !na && nb;
    return c.number(a) < c.number(b);
  };
  if (std::is_sorted(idx.begin(), idx.end(), before)) return table;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    bool na = c.is_null(a) || std::isnan(c.number(a));
    bool nb = c.is_null(b) || std::isnan(c.number(b));
    if (na || nb) return !na && nb;
    return c.number(a) < c.number(b);
  });
  return table.take(idx);
}

Table first_per_key(Table table, std::span<const std::string_view> keys) {
  std::vector<const Column*> cols;
  for (auto k : keys) cols.push_back(&table.col(k));
  std::set<std::string> seen;
  std::vector<std::size_t> keep;
  keep.reserve(table.rows());
  for (std::size_t i = 0; i < table.rows(); ++i) {
    std::string key;
    for (const auto* c : cols) {
      if (c->is_null(i)) key += "\x01";
      else if (auto t = c->text(i)) key += *t;
      else key += number_text(c->number(i));
      key.push_back('\x1f');
    }
    if (seen.insert(std::move(key)).second) keep.push_back(i);
  }
  if (keep.size() == table.rows()) return table;
  return table.take(keep);
}

std::string short_num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace qx::prov

namespace qx::prov {

std::vector<std::int32_t> latest_periods(std::int32_t today, int n) {
  std::vector<std::int32_t> out;
  int y;
  unsigned m, d;
  civil_from_days(today, y, m, d);
  static constexpr std::pair<unsigned, unsigned> kEnds[] = {{12, 31}, {9, 30}, {6, 30}, {3, 31}};
  for (int year = y; static_cast<int>(out.size()) < n; --year) {
    for (auto [em, ed] : kEnds) {
      auto day = days_from_civil(year, em, ed);
      if (day < today && static_cast<int>(out.size()) < n) out.push_back(day);
    }
  }
  return out;
}

std::string columns_of(std::span<const WireField> fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ",";
    out += f.wire;
  }
  return out;
}

}  // namespace qx::prov
