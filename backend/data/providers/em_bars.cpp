// Normalisers of the Eastmoney bar datasets (stock and index day bars, minute
// bars) and the chip distribution, with the chip model itself.
#include <algorithm>
#include <cmath>

#include "core/base/tz.h"
#include "data/normalize.h"
#include "data/providers/em.h"

namespace qx::em {

const ColumnMap COLMAP_DAILY = {{"日期", "date"},  {"开盘", "open"},    {"最高", "high"},   {"最低", "low"},
                                {"收盘", "close"}, {"成交量", "volume"}, {"成交额", "amount"}, {"换手率", "turnover_pct"}};
const ColumnMap COLMAP_MINUTE = {{"时间", "ts"},   {"开盘", "open"},    {"最高", "high"},   {"最低", "low"},
                                 {"收盘", "close"}, {"成交量", "volume"}, {"成交额", "amount"}};
const ColumnMap COLMAP_CYQ = {{"日期", "date"},          {"获利比例", "profit_ratio"}, {"平均成本", "avg_cost"},
                              {"90成本-低", "cost90_low"}, {"90成本-高", "cost90_high"}, {"90集中度", "conc90"},
                              {"70成本-低", "cost70_low"}, {"70成本-高", "cost70_high"}, {"70集中度", "conc70"}};

namespace {

// Rows whose column `key` is present.
std::vector<std::size_t> present_rows(const Table& t, std::string_view key, std::string_view also = {}) {
  std::vector<std::size_t> keep;
  const auto& k = t.col(key);
  const Column* a = also.empty() ? nullptr : &t.col(also);
  for (std::size_t i = 0; i < t.rows(); ++i) {
    if (k.is_null(i)) continue;
    if (a && std::isnan(a->number(i))) continue;
    keep.push_back(i);
  }
  return keep;
}

void numbers_except(Table& t, const ColumnMap& map, std::string_view except) {
  for (const auto& [site, canon] : map)
    if (canon != except) t.set(data::to_num(t.col(canon)));
}

}  // namespace

Table norm_daily(const Table& raw, bool stock) {
  ColumnMap map = COLMAP_DAILY;
  if (!stock) map.pop_back();
  Table t = data::rename_and_select(raw, map);
  t.set(data::to_date_series(t.col("date")));
  numbers_except(t, map, "date");
  for (double& v : t.col("volume").f64) v *= 100;
  if (!stock) {
    Column turnover("turnover_pct", ColType::F64);
    turnover.f64.assign(t.rows(), nan_value());
    t.set(std::move(turnover));
  }
  t = t.take(present_rows(t, "date"));
  return data::ensure_columns(t, data::DAILY_COLUMNS);
}

Table norm_minute(const Table& raw) {
  Table t = data::rename_and_select(raw, COLMAP_MINUTE);
  t.set(data::local_text_to_utc(t.col("ts"), tz::Zone::Shanghai));
  numbers_except(t, COLMAP_MINUTE, "ts");
  for (double& v : t.col("volume").f64) v *= 100;
  t = t.take(present_rows(t, "ts", "close"));
  return data::ensure_columns(t, data::MINUTE_COLUMNS);
}

Table norm_cyq(const Table& raw) {
  Table t = data::rename_and_select(raw, COLMAP_CYQ);
  t.set(data::to_date_series(t.col("date")));
  numbers_except(t, COLMAP_CYQ, "date");
  t = t.take(present_rows(t, "date"));
  auto max_of = [](const std::vector<double>& v) {
    double m = nan_value();
    for (double x : v)
      if (!std::isnan(x) && (std::isnan(m) || x > m)) m = x;
    return m;
  };
  // The unit is told by the values: a ratio above 1.5 can only be percent, a
  // concentration never above 1 can only be a fraction.
  auto& profit = t.col("profit_ratio").f64;
  if (double m = max_of(profit); !std::isnan(m) && m > 1.5)
    for (double& v : profit) v /= 100;
  for (const char* name : {"conc90", "conc70"}) {
    auto& conc = t.col(name).f64;
    if (double m = max_of(conc); !std::isnan(m) && m <= 1)
      for (double& v : conc) v *= 100;
  }
  return t;
}

Table compute_cyq(const Table& bars, std::size_t days) {
  // The portal's chip model: over a window of the last 120 days, each day
  // turns over its turnover share of every older chip and lays its own volume
  // out as a triangle between low and high peaking at the day's average price;
  // the distribution is kept on 150 price steps.
  constexpr std::size_t kWindow = 120;
  constexpr int kSteps = 150;
  const auto& date = bars.col("日期");
  const auto& open = bars.col("开盘").f64;
  const auto& close = bars.col("收盘").f64;
  const auto& high = bars.col("最高").f64;
  const auto& low = bars.col("最低").f64;
  const auto& turn = bars.col("换手率").f64;
  const std::size_t n = bars.rows();

  std::vector<Column> cols;
  cols.emplace_back("日期", ColType::Text);
  for (const auto& [site, canon] : COLMAP_CYQ)
    if (site != "日期") cols.emplace_back(site, ColType::F64);
  std::vector<double> chips(kSteps);
  for (std::size_t t = n > days ? n - days : 0; t < n; ++t) {
    std::size_t start = t + 1 > kWindow ? t + 1 - kWindow : 0;
    double maxp = -INFINITY, minp = INFINITY;
    for (std::size_t k = start; k <= t; ++k) {
      if (!std::isnan(high[k])) maxp = std::max(maxp, high[k]);
      if (!std::isnan(low[k])) minp = std::min(minp, low[k]);
    }
    if (!(maxp >= minp) || std::isnan(close[t])) continue;
    const double step = std::max(0.01, (maxp - minp) / (kSteps - 1));
    std::fill(chips.begin(), chips.end(), 0.0);
    for (std::size_t k = start; k <= t; ++k) {
      double o = open[k], c = close[k], h = high[k], l = low[k];
      if (std::isnan(o) || std::isnan(c) || std::isnan(h) || std::isnan(l)) continue;
      double rate = std::isnan(turn[k]) ? 0 : std::min(1.0, turn[k] / 100);
      for (double& x : chips) x *= 1 - rate;
      double avg = (o + c + h + l) / 4;
      int lo = static_cast<int>(std::ceil((l - minp) / step - 1e-9));
      int hi = static_cast<int>(std::floor((h - minp) / step + 1e-9));
      lo = std::clamp(lo, 0, kSteps - 1);
      hi = std::clamp(hi, 0, kSteps - 1);
      if (h == l || hi <= lo) {
        int g = std::clamp(static_cast<int>(std::lround((avg - minp) / step)), 0, kSteps - 1);
        chips[g] += rate;
        continue;
      }
      double sum = 0;
      std::vector<double> w(hi - lo + 1);
      for (int j = lo; j <= hi; ++j) {
        double p = minp + step * j;
        double v = p <= avg ? (avg > l ? (p - l) / (avg - l) : 1) : (h > avg ? (h - p) / (h - avg) : 1);
        w[j - lo] = std::max(0.0, v);
        sum += w[j - lo];
      }
      if (sum <= 0) continue;
      for (int j = lo; j <= hi; ++j) chips[j] += rate * w[j - lo] / sum;
    }
    double total = 0;
    for (double x : chips) total += x;
    if (total <= 0) continue;
    auto price_at = [&](double share) {
      double acc = 0;
      for (int j = 0; j < kSteps; ++j) {
        acc += chips[j];
        if (acc >= share * total) return minp + step * j;
      }
      return minp + step * (kSteps - 1);
    };
    double below = 0;
    for (int j = 0; j < kSteps; ++j)
      if (minp + step * j <= close[t]) below += chips[j];
    double c90l = price_at(0.05), c90h = price_at(0.95), c70l = price_at(0.15), c70h = price_at(0.85);
    cols[0].push_text(std::string(date.text(t).value_or("")));
    cols[1].push(below / total);
    cols[2].push(price_at(0.5));
    cols[3].push(c90l);
    cols[4].push(c90h);
    cols[5].push(c90h + c90l > 0 ? (c90h - c90l) / (c90h + c90l) : nan_value());
    cols[6].push(c70l);
    cols[7].push(c70h);
    cols[8].push(c70h + c70l > 0 ? (c70h - c70l) / (c70h + c70l) : nan_value());
  }
  return Table(std::move(cols));
}

}  // namespace qx::em
