#include "data/store/store_common.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

namespace qx {
namespace {
// One process-wide sequence: a generation value is never handed out twice.
std::atomic<std::uint64_t> g_sequence{0};
std::uint64_t next_value() { return g_sequence.fetch_add(1, std::memory_order_acq_rel) + 1; }
}  // namespace

std::uint64_t WriteGenerations::of(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(std::string(key));
  return it == keys_.end() ? 0 : it->second;
}

void WriteGenerations::bump() { all_.store(next_value(), std::memory_order_release); }

void WriteGenerations::bump(std::string_view key) { bump(std::vector<std::string>{std::string(key)}); }

void WriteGenerations::bump(const std::vector<std::string>& keys) {
  const std::uint64_t v = next_value();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& k : keys) keys_[k] = v;
  }
  all_.store(v, std::memory_order_release);
}

namespace store {

void require_columns(const Table& frame, const std::vector<std::string>& names, std::string_view what) {
  for (const auto& n : names) {
    if (!frame.has(n)) throw std::invalid_argument(std::string(what) + ": frame has no column " + n);
  }
}

namespace {
bool present(const Column& c, std::size_t row) {
  if (c.type == ColType::F64) return !std::isnan(c.f64[row]);
  return !c.is_null(row);
}
}  // namespace

Table drop_missing(const Table& frame, const std::vector<std::string>& names) {
  std::vector<const Column*> cols;
  for (const auto& n : names) cols.push_back(&frame.col(n));
  std::vector<std::size_t> keep;
  keep.reserve(frame.rows());
  for (std::size_t r = 0; r < frame.rows(); ++r) {
    bool ok = true;
    for (const Column* c : cols) {
      if (!present(*c, r)) {
        ok = false;
        break;
      }
    }
    if (ok) keep.push_back(r);
  }
  if (keep.size() == frame.rows()) return frame;
  return frame.take(keep);
}

namespace {
void append_cell(std::string& key, const Column& c, std::size_t r) {
  if (!present(c, r)) {
    key += '\x1e';
  } else {
    switch (c.type) {
      case ColType::F64: {
        const double v = c.f64[r];
        key.append(reinterpret_cast<const char*>(&v), sizeof v);
        break;
      }
      case ColType::Text:
      case ColType::Json:
        key += c.str[r];
        break;
      default: {
        const std::int64_t v = c.i64[r];
        key.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
    }
  }
  key += '\x1f';
}
}  // namespace

Table dedupe_last(const Table& frame, const std::vector<std::string>& key) {
  std::vector<const Column*> cols;
  for (const auto& n : key) cols.push_back(&frame.col(n));
  const std::size_t n = frame.rows();
  std::unordered_set<std::string> seen;
  seen.reserve(n * 2);
  std::vector<std::size_t> keep;
  keep.reserve(n);
  std::string k;
  // Walk backwards so the first occurrence met is the last in frame order.
  for (std::size_t i = n; i-- > 0;) {
    k.clear();
    for (const Column* c : cols) append_cell(k, *c, i);
    if (seen.insert(k).second) keep.push_back(i);
  }
  if (keep.size() == n) return frame;
  std::reverse(keep.begin(), keep.end());
  return frame.take(keep);
}

void add_missing(Table& frame, const std::vector<std::string>& names, ColType type) {
  for (const auto& n : names) {
    if (!frame.has(n)) frame.add(n, type);
  }
}

Column text_column(std::string name, std::string_view value, std::size_t rows) {
  Column c(std::move(name), ColType::Text);
  c.str.assign(rows, std::string(value));
  c.valid.assign(rows, 1);
  return c;
}

Column int_column(std::string name, ColType type, std::int64_t value, std::size_t rows) {
  Column c(std::move(name), type);
  if (type == ColType::F64) {
    c.f64.assign(rows, static_cast<double>(value));
  } else {
    c.i64.assign(rows, value);
    c.valid.assign(rows, 1);
  }
  return c;
}

std::vector<std::string> distinct_texts(const Column& c) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (std::size_t r = 0; r < c.size(); ++r) {
    auto t = c.text(r);
    if (t && seen.insert(*t).second) out.emplace_back(*t);
  }
  return out;
}

Table symbol_frame(const std::vector<std::string>& symbols, std::string_view name) {
  Table t;
  t.set(Column::of_text(std::string(name), symbols));
  return t;
}

}  // namespace store
}  // namespace qx
