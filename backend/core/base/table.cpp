#include "core/base/table.h"

#include <stdexcept>

namespace qx {

const char* col_type_name(ColType t) {
  switch (t) {
    case ColType::F64: return "f64";
    case ColType::I64: return "i64";
    case ColType::Text: return "text";
    case ColType::Bool: return "bool";
    case ColType::Date: return "date";
    case ColType::Instant: return "instant";
    case ColType::Json: return "json";
  }
  return "?";
}

namespace {
bool uses_i64(ColType t) {
  return t == ColType::I64 || t == ColType::Bool || t == ColType::Date || t == ColType::Instant;
}
bool uses_str(ColType t) { return t == ColType::Text || t == ColType::Json; }
}  // namespace

std::size_t Column::size() const {
  if (type == ColType::F64) return f64.size();
  if (uses_str(type)) return str.size();
  return i64.size();
}

bool Column::is_null(std::size_t row) const {
  if (type == ColType::F64) return std::isnan(f64[row]);
  return valid[row] == 0;
}

void Column::reserve(std::size_t n) {
  if (type == ColType::F64) {
    f64.reserve(n);
    return;
  }
  valid.reserve(n);
  if (uses_str(type)) str.reserve(n); else i64.reserve(n);
}

void Column::resize(std::size_t n) {
  if (type == ColType::F64) {
    f64.resize(n, nan_value());
    return;
  }
  valid.resize(n, 0);
  if (uses_str(type)) str.resize(n); else i64.resize(n, 0);
}

void Column::push_null() {
  if (type == ColType::F64) {
    f64.push_back(nan_value());
    return;
  }
  valid.push_back(0);
  if (uses_str(type)) str.emplace_back(); else i64.push_back(0);
}

void Column::push(double v) {
  if (type == ColType::F64) {
    f64.push_back(v);
  } else if (uses_i64(type)) {
    if (std::isnan(v)) push_null(); else push_int(static_cast<std::int64_t>(v));
  } else {
    throw std::invalid_argument("push(double) on text column " + name);
  }
}

void Column::push_int(std::int64_t v) {
  if (type == ColType::F64) {
    f64.push_back(static_cast<double>(v));
  } else if (uses_i64(type)) {
    i64.push_back(v);
    valid.push_back(1);
  } else {
    throw std::invalid_argument("push_int on text column " + name);
  }
}

void Column::push_text(std::string v) {
  if (!uses_str(type)) throw std::invalid_argument("push_text on non-text column " + name);
  str.push_back(std::move(v));
  valid.push_back(1);
}

double Column::number(std::size_t row) const {
  if (type == ColType::F64) return f64[row];
  if (uses_i64(type) && valid[row]) return static_cast<double>(i64[row]);
  return nan_value();
}

std::optional<std::int64_t> Column::integer(std::size_t row) const {
  if (type == ColType::F64) {
    double v = f64[row];
    if (std::isnan(v)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (uses_i64(type) && valid[row]) return i64[row];
  return std::nullopt;
}

std::optional<std::string_view> Column::text(std::size_t row) const {
  if (uses_str(type) && valid[row]) return std::string_view(str[row]);
  return std::nullopt;
}

Column Column::of_f64(std::string name, std::vector<double> values) {
  Column c(std::move(name), ColType::F64);
  c.f64 = std::move(values);
  return c;
}

Column Column::of_i64(std::string name, std::vector<std::int64_t> values) {
  Column c(std::move(name), ColType::I64);
  c.valid.assign(values.size(), 1);
  c.i64 = std::move(values);
  return c;
}

Column Column::of_text(std::string name, std::vector<std::string> values) {
  Column c(std::move(name), ColType::Text);
  c.valid.assign(values.size(), 1);
  c.str = std::move(values);
  return c;
}

Table::Table(std::vector<Column> cols) {
  for (auto& c : cols) set(std::move(c));
}

std::vector<std::string> Table::column_names() const {
  std::vector<std::string> out;
  out.reserve(cols_.size());
  for (const auto& c : cols_) out.push_back(c.name);
  return out;
}

const Column* Table::find(std::string_view name) const {
  for (const auto& c : cols_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Column* Table::find(std::string_view name) {
  for (auto& c : cols_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const Column& Table::col(std::string_view name) const {
  if (auto* c = find(name)) return *c;
  throw std::out_of_range("no column " + std::string(name));
}

Column& Table::col(std::string_view name) {
  if (auto* c = find(name)) return *c;
  throw std::out_of_range("no column " + std::string(name));
}

Column& Table::set(Column c) {
  if (!cols_.empty()) {
    bool replacing_only = cols_.size() == 1 && cols_.front().name == c.name;
    if (!replacing_only && c.size() != rows()) {
      throw std::invalid_argument("column " + c.name + " has " + std::to_string(c.size()) + " rows, table has " +
                                  std::to_string(rows()));
    }
  }
  if (auto* existing = find(c.name)) {
    *existing = std::move(c);
    return *existing;
  }
  cols_.push_back(std::move(c));
  return cols_.back();
}

Column& Table::add(std::string name, ColType type) {
  Column c(std::move(name), type);
  c.resize(rows());
  return set(std::move(c));
}

void Table::drop(std::string_view name) {
  std::erase_if(cols_, [&](const Column& c) { return c.name == name; });
}

Table Table::take(const std::vector<std::size_t>& rows) const {
  Table out;
  out.as_of_us = as_of_us;
  out.attrs = attrs;
  for (const auto& c : cols_) {
    Column n(c.name, c.type);
    n.reserve(rows.size());
    for (auto r : rows) {
      if (c.type == ColType::F64) {
        n.f64.push_back(c.f64[r]);
        continue;
      }
      n.valid.push_back(c.valid[r]);
      if (uses_str(c.type)) n.str.push_back(c.str[r]); else n.i64.push_back(c.i64[r]);
    }
    out.cols_.push_back(std::move(n));
  }
  return out;
}

Table Table::select(const std::vector<std::string>& names) const {
  Table out;
  out.as_of_us = as_of_us;
  out.attrs = attrs;
  for (const auto& n : names) {
    if (const auto* c = find(n)) out.cols_.push_back(*c);
  }
  return out;
}

}  // namespace qx
