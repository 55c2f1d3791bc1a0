#include "services/backtest/run_warnings.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace qx::backtest {

namespace {
// Python's round() of a share shown to the user: to nearest, ties to even.
std::string whole_percent(double share) { return std::to_string(static_cast<long long>(std::nearbyint(share))); }
}  // namespace

std::vector<std::string> auto_warnings(const RunFacts& f) {
  const Output& out = *f.out;
  const SimSettings& s = *f.settings;
  std::vector<std::string> w;
  if (f.data_warnings) w = *f.data_warnings;

  std::int64_t closed = 0;
  std::vector<double> gains;
  double gain_sum = 0;
  for (const auto& t : out.trades) {
    if (!t.exit_date) continue;
    ++closed;
    if (t.pnl && *t.pnl > 0) {
      gains.push_back(*t.pnl);
      gain_sum += *t.pnl;
    }
  }
  const auto trades = static_cast<std::int64_t>(out.trades.size());
  if (closed < FEW_TRADES) w.push_back("交易次数只有 " + std::to_string(closed) + " 次，统计意义有限");
  if (out.dates.size() < 252) w.emplace_back("回测区间不足一年");

  double exposure = 0;
  for (double e : out.exposure_pct) exposure += e;
  if (!out.exposure_pct.empty()) exposure /= static_cast<double>(out.exposure_pct.size());
  if (s.rebalance == "signal" && trades <= STUCK_TRADES_PER_SLOT * s.max_positions && !out.exposure_pct.empty() &&
      exposure >= STUCK_EXPOSURE_PCT) {
    w.push_back("整个区间只入场 " + std::to_string(trades) + " 次、平均仓位 " + whole_percent(exposure) +
                "%：仓位（最多 " + std::to_string(s.max_positions) +
                " 只）在开头就被占满、之后几乎不离场，结果接近一直持有这几只股票，和入场条件关系不大。"
                "可以加离场条件、止损止盈或最长持有天数，或改成每周 / 每月轮动");
  }
  w.insert(w.end(), out.warnings.begin(), out.warnings.end());

  std::int64_t refused = 0;
  for (const auto& r : out.rejected) refused += r.side == Side::entry;
  const std::int64_t attempts = trades + refused;
  if (attempts > 0 && static_cast<double>(refused) / static_cast<double>(attempts) > REJECT_RATIO) {
    w.push_back("有 " + whole_percent(static_cast<double>(refused) / static_cast<double>(attempts) * 100) +
                "% 的入场信号因涨停或停牌无法成交");
  }
  if (s.market == "cn" && f.exclude_st) w.emplace_back(ST_NOTE);
  if (gains.size() > 5) {
    std::partial_sort(gains.begin(), gains.begin() + 5, gains.end(), std::greater<>());
    double top = gains[0] + gains[1] + gains[2] + gains[3] + gains[4];
    if (top > gain_sum / 2)
      w.push_back("收益集中在少数几笔交易（前 5 笔贡献了 " + whole_percent(top / gain_sum * 100) + "%）");
  }
  if (f.mv_missing > 0)
    w.push_back("有 " + std::to_string(f.mv_missing) + " 个股票·交易日缺少总市值数据，这些天不入场");

  std::vector<std::string> unique;
  for (auto& text : w) {
    if (std::find(unique.begin(), unique.end(), text) == unique.end()) unique.push_back(std::move(text));
  }
  return unique;
}

}  // namespace qx::backtest
