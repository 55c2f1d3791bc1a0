// Bar frames: stored daily and minute rows as the bar frame the charts and
// indicators read, and weekly/monthly aggregation of a daily frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "core/base/time.h"
#include "core/base/tz.h"
#include "services/analysis/bar_service.h"

namespace qx {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::array<std::string_view, 6> kValueCols = {"open", "high", "low", "close", "volume", "amount"};

// An empty frame with the bar columns in order.
Table empty_frame() {
  std::vector<Column> cols;
  cols.emplace_back("ts", ColType::I64);
  cols.emplace_back("date", ColType::Date);
  for (auto c : kValueCols) cols.emplace_back(std::string(c), ColType::F64);
  cols.emplace_back("turnover_pct", ColType::F64);
  return Table(std::move(cols));
}

double num(const Column* c, std::size_t row) { return c ? c->number(row) : std::nan(""); }

}  // namespace

std::optional<int> minute_period(std::string_view period) {
  if (period == "1m") return 1;
  if (period == "5m") return 5;
  if (period == "15m") return 15;
  if (period == "30m") return 30;
  if (period == "60m") return 60;
  return std::nullopt;
}

bool is_day_period(std::string_view period) { return period == "1d" || period == "1w" || period == "1M"; }

Table daily_frame(const Table& daily) {
  Table out = empty_frame();
  const Column* date = daily.find("date");
  if (!date || daily.empty()) return out;
  std::vector<std::size_t> idx;
  idx.reserve(daily.rows());
  for (std::size_t i = 0; i < daily.rows(); ++i) {
    if (!date->is_null(i)) idx.push_back(i);
  }
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t a, std::size_t b) { return *date->integer(a) < *date->integer(b); });
  auto& cols = out.columns();
  for (auto& c : cols) c.reserve(idx.size());
  std::array<const Column*, 7> src{};
  for (std::size_t k = 0; k < kValueCols.size(); ++k) src[k] = daily.find(kValueCols[k]);
  src[6] = daily.find("turnover_pct");
  for (std::size_t i : idx) {
    std::int64_t d = *date->integer(i);
    cols[0].push_int(d * kDayMs);
    cols[1].push_int(d);
    for (std::size_t k = 0; k < 7; ++k) cols[2 + k].push(num(src[k], i));
  }
  return out;
}

Table minute_frame(const Table& minute) {
  Table out = empty_frame();
  const Column* ts = minute.find("ts");
  if (!ts || minute.empty()) return out;
  const bool micros = ts->type == ColType::Instant;
  std::vector<std::pair<std::int64_t, std::size_t>> rows;
  rows.reserve(minute.rows());
  for (std::size_t i = 0; i < minute.rows(); ++i) {
    auto v = ts->integer(i);
    if (!v) continue;
    rows.emplace_back(micros ? *v / 1000 : *v, i);
  }
  // Stable by ts: of equal stamps the later row (the fresher one) is kept.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::array<const Column*, 6> src{};
  for (std::size_t k = 0; k < kValueCols.size(); ++k) src[k] = minute.find(kValueCols[k]);
  auto& cols = out.columns();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r + 1 < rows.size() && rows[r + 1].first == rows[r].first) continue;
    auto [ms, i] = rows[r];
    cols[0].push_int(ms);
    cols[1].push_int(tz::china_date(from_micros(ms * 1000)));
    for (std::size_t k = 0; k < 6; ++k) cols[2 + k].push(num(src[k], i));
    cols[8].push(std::nan(""));
  }
  return out;
}

namespace {

// ISO year * 100 + ISO week of a date (days since 1970-01-01).
std::int64_t iso_week_key(std::int32_t days) {
  // 1970-01-01 was a Thursday; Monday = 0.
  const int wd = static_cast<int>(((days % 7) + 7 + 3) % 7);
  const std::int32_t thursday = days - wd + 3;  // the week's Thursday fixes its ISO year
  int y;
  unsigned m, d;
  civil_from_days(thursday, y, m, d);
  const std::int32_t jan1 = days_from_civil(y, 1, 1);
  return static_cast<std::int64_t>(y) * 100 + (thursday - jan1) / 7 + 1;
}

std::int64_t month_key(std::int32_t days) {
  int y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return static_cast<std::int64_t>(y) * 100 + m;
}

}  // namespace

std::int64_t period_key(std::int32_t days, std::string_view period) {
  return period == "1w" ? iso_week_key(days) : month_key(days);
}

Table aggregate(const Table& frame, std::string_view period) {
  if (period != "1w" && period != "1M") throw std::invalid_argument("aggregate: period must be 1w or 1M");
  Table out = empty_frame();
  if (frame.empty()) return out;
  const Column& ts = frame.col("ts");
  const Column& date = frame.col("date");
  std::array<const Column*, 7> src{};
  for (std::size_t k = 0; k < kValueCols.size(); ++k) src[k] = frame.find(kValueCols[k]);
  src[6] = frame.find("turnover_pct");
  auto& cols = out.columns();
  const std::size_t n = frame.rows();
  std::size_t i = 0;
  while (i < n) {
    const std::int64_t key = period_key(static_cast<std::int32_t>(*date.integer(i)), period);
    std::size_t j = i;
    while (j < n && period_key(static_cast<std::int32_t>(*date.integer(j)), period) == key) ++j;
    double open = NAN, high = NAN, low = NAN, close = NAN;
    std::array<double, 3> sums{NAN, NAN, NAN};
    for (std::size_t r = i; r < j; ++r) {
      const double o = num(src[0], r), h = num(src[1], r), l = num(src[2], r), c = num(src[3], r);
      if (std::isnan(open) && !std::isnan(o)) open = o;
      if (!std::isnan(h)) high = std::isnan(high) ? h : std::max(high, h);
      if (!std::isnan(l)) low = std::isnan(low) ? l : std::min(low, l);
      if (!std::isnan(c)) close = c;
      for (std::size_t k = 0; k < 3; ++k) {
        const double v = num(src[4 + k], r);
        if (!std::isnan(v)) sums[k] = std::isnan(sums[k]) ? v : sums[k] + v;
      }
    }
    cols[0].push_int(*ts.integer(i));
    cols[1].push_int(*date.integer(i));
    cols[2].push(open);
    cols[3].push(high);
    cols[4].push(low);
    cols[5].push(close);
    for (std::size_t k = 0; k < 3; ++k) cols[6 + k].push(sums[k]);
    i = j;
  }
  return out;
}

}  // namespace qx
