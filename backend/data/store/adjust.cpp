#include "data/store/adjust.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace qx {
namespace {

// (ex_date, factor) pairs sorted by ex_date, rows missing either dropped.
std::vector<std::pair<std::int32_t, double>> sorted_factors(const Table& factors) {
  const Column* d = factors.find("ex_date");
  const Column* f = factors.find("hfq_factor");
  if (!d || !f) throw std::invalid_argument("factor table needs ex_date and hfq_factor");
  std::vector<std::pair<std::int32_t, double>> out;
  out.reserve(factors.rows());
  for (std::size_t r = 0; r < factors.rows(); ++r) {
    auto day = d->integer(r);
    const double v = f->number(r);
    if (day && !std::isnan(v)) out.emplace_back(static_cast<std::int32_t>(*day), v);
  }
  if (out.empty()) throw std::invalid_argument("factor table is empty");
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

double factor_at(const std::vector<std::pair<std::int32_t, double>>& f, std::int32_t date) {
  auto it = std::upper_bound(f.begin(), f.end(), date, [](std::int32_t d, const auto& p) { return d < p.first; });
  if (it == f.begin()) return f.front().second;
  return std::prev(it)->second;
}

}  // namespace

std::vector<double> factor_series(const std::vector<std::int32_t>& dates, const Table& factors) {
  const auto f = sorted_factors(factors);
  std::vector<double> out;
  out.reserve(dates.size());
  for (auto d : dates) out.push_back(factor_at(f, d));
  return out;
}

std::vector<double> factor_series(const Column& dates, const Table& factors) {
  const auto f = sorted_factors(factors);
  std::vector<double> out;
  out.reserve(dates.size());
  for (std::size_t r = 0; r < dates.size(); ++r) {
    auto d = dates.integer(r);
    out.push_back(d ? factor_at(f, static_cast<std::int32_t>(*d)) : nan_value());
  }
  return out;
}

double latest_factor(const Table& factors, std::int32_t today) { return factor_at(sorted_factors(factors), today); }

Table apply_adjust(const Table& bars, const Table* factors, Adjust mode, std::int32_t today) {
  if (mode == Adjust::none || !factors || factors->empty() || bars.empty()) return bars;
  const auto f = factor_series(bars.col("date"), *factors);
  const double scale = mode == Adjust::qfq ? latest_factor(*factors, today) : 1.0;
  Table out = bars;
  for (auto name : PRICE_COLS) {
    Column* c = out.find(name);
    if (!c || c->type != ColType::F64) continue;
    for (std::size_t r = 0; r < c->f64.size(); ++r) {
      c->f64[r] = mode == Adjust::qfq ? c->f64[r] * (f[r] / scale) : c->f64[r] * f[r];
    }
  }
  return out;
}

bool is_ex_dividend(double prev_close, double last_close) {
  if (std::isnan(prev_close) || std::isnan(last_close) || last_close == 0.0) return false;
  const double d = std::fabs(prev_close - last_close);
  return d / last_close > EX_DIV_REL && d > EX_DIV_ABS;
}

bool needs_full_reload(const Table& stored, const Table& fetched) {
  if (stored.empty() || fetched.empty()) return false;
  const Column& sd = stored.col("date");
  const Column& sc = stored.col("close");
  const Column& fd = fetched.col("date");
  const Column& fc = fetched.col("close");
  std::unordered_map<std::int64_t, double> closes;
  closes.reserve(stored.rows());
  for (std::size_t r = 0; r < stored.rows(); ++r) {
    if (auto d = sd.integer(r)) closes[*d] = sc.number(r);
  }
  for (std::size_t r = 0; r < fetched.rows(); ++r) {
    auto d = fd.integer(r);
    if (!d) continue;
    auto it = closes.find(*d);
    if (it == closes.end()) continue;
    const double s = it->second, f = fc.number(r);
    if (std::isnan(s) || std::isnan(f) || s == 0.0) continue;
    if (std::fabs(f / s - 1.0) > SPLIT_TOLERANCE) return true;
  }
  return false;
}

}  // namespace qx
