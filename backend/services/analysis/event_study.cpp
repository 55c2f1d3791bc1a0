#include "services/analysis/event_study.h"

#include <algorithm>
#include <cmath>

#include "core/base/numbers.h"
#include "services/analysis/format.h"

namespace qx::analysis {

namespace {

constexpr const char* kNoSignal = "这只股票上没有出现过这个信号";

schemas::HorizonStat stat_of(int h, std::vector<double>& returns) {
  schemas::HorizonStat s;
  s.days = h;
  // Dropped: missing closes, and a zero close (the ratio is not a return).
  std::erase_if(returns, [](double r) { return !std::isfinite(r); });
  s.n = static_cast<std::int64_t>(returns.size());
  if (returns.empty()) return s;
  std::size_t wins = 0;
  double sum = 0;
  for (double r : returns) {
    if (r > 0) ++wins;
    sum += r;
  }
  const std::size_t n = returns.size();
  auto mid = returns.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(returns.begin(), mid, returns.end());
  double median = *mid;
  if (n % 2 == 0) median = (median + *std::max_element(returns.begin(), mid)) / 2;
  s.win_ratio = round_half_even(static_cast<double>(wins) / static_cast<double>(n), 6);
  s.mean_ret_pct = round_half_even(sum / static_cast<double>(n) * 100, 6);
  s.median_ret_pct = round_half_even(median * 100, 6);
  return s;
}

}  // namespace

schemas::HistoryStats event_study(const BarFrame* daily, std::span<const std::int32_t> event_dates, std::string signal,
                                  std::span<const int> horizons, int dedupe_bars, int max_years) {
  schemas::HistoryStats out;
  out.signal = std::move(signal);
  const std::size_t rows = daily ? std::min(daily->size, daily->close.size()) : 0;
  if (rows == 0 || daily->ts.size() < rows) {
    for (int h : horizons) {
      out.horizons.push_back(schemas::HorizonStat{h, 0, {}, {}, {}});
      out.baseline.push_back(schemas::HorizonStat{h, 0, {}, {}, {}});
    }
    out.note = kNoSignal;
    return out;
  }
  std::vector<std::int32_t> dates(rows);
  for (std::size_t i = 0; i < rows; ++i) dates[i] = day_of(daily->ts[i]);
  const std::int32_t last = dates.back();
  const auto span_days = static_cast<std::int32_t>(365.25 * max_years);
  const std::size_t first =
      static_cast<std::size_t>(std::lower_bound(dates.begin(), dates.end(), last - span_days) - dates.begin());
  const double years = std::ceil(static_cast<double>(last - dates[first]) / 365.25);
  out.lookback_years = static_cast<std::int64_t>(std::clamp(years, 1.0, static_cast<double>(std::max(max_years, 1))));

  std::vector<std::int32_t> wanted(event_dates.begin(), event_dates.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::size_t> kept;
  for (std::int32_t d : wanted) {
    auto it = std::lower_bound(dates.begin() + static_cast<std::ptrdiff_t>(first), dates.end(), d);
    if (it == dates.end() || *it != d) continue;
    auto row = static_cast<std::size_t>(it - dates.begin());
    if (kept.empty() || row >= kept.back() + static_cast<std::size_t>(std::max(dedupe_bars, 0))) kept.push_back(row);
  }

  std::span<const double> close = daily->close;
  std::vector<double> buf;
  for (int h : horizons) {
    const auto hh = static_cast<std::size_t>(std::max(h, 0));
    buf.clear();
    for (std::size_t i : kept) {
      if (i + hh < rows) buf.push_back(close[i + hh] / close[i] - 1);
    }
    out.horizons.push_back(stat_of(h, buf));
    buf.clear();
    for (std::size_t i = first; i + hh < rows; ++i) buf.push_back(close[i + hh] / close[i] - 1);
    out.baseline.push_back(stat_of(h, buf));
  }
  const std::int64_t n0 = out.horizons.empty() ? 0 : out.horizons.front().n;
  if (n0 == 0) {
    out.note = kNoSignal;
  } else if (n0 < 10) {
    out.note = "样本太少（" + std::to_string(n0) + " 次），仅供参考";
  }
  return out;
}

std::vector<std::int32_t> week_end_dates(const AnalysisContext& ctx, std::span<const std::size_t> indices) {
  std::vector<std::int32_t> out;
  const BarFrame& bars = ctx.bars;
  const std::size_t n = std::min(bars.size, bars.ts.size());
  if (ctx.period != "1w" || !ctx.daily) {
    for (std::size_t i : indices) {
      if (i < n) out.push_back(day_of(bars.ts[i]));
    }
    return out;
  }
  const BarFrame& daily = *ctx.daily;
  const std::size_t dn = std::min(daily.size, daily.ts.size());
  std::vector<std::int32_t> ddates(dn);
  for (std::size_t i = 0; i < dn; ++i) ddates[i] = day_of(daily.ts[i]);
  for (std::size_t i : indices) {
    if (i >= n || dn == 0) continue;
    if (i + 1 == n) {
      out.push_back(ddates.back());
      continue;
    }
    const std::int32_t start = day_of(bars.ts[i]);
    const std::int32_t next = day_of(bars.ts[i + 1]);
    // The last daily date before the next week's start, if it is in this week.
    auto it = std::lower_bound(ddates.begin(), ddates.end(), next);
    if (it == ddates.begin()) continue;
    --it;
    if (*it >= start) out.push_back(*it);
  }
  return out;
}

}  // namespace qx::analysis
