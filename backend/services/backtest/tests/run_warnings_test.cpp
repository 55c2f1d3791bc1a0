// The automatic warnings of a single backtest, each rule at its threshold.
#include <gtest/gtest.h>

#include <algorithm>

#include "services/backtest/run_warnings.h"

namespace qx::backtest {
namespace {

// A trade with an exit date and a profit or loss, everything else at its default.
Trade closed_trade(double pnl) {
  Trade t;
  t.exit_date = 1;
  t.pnl = pnl;
  return t;
}

// Holds the inputs of auto_warnings(). run() passes pointers to the members, so a test can change
// data, out or s between two calls and see the effect.
struct Fixture {
  Output out;
  SimSettings s;
  std::vector<std::string> data;
  Fixture(std::size_t days, std::size_t closed, double exposure) {
    out.dates.assign(days, 0);
    out.exposure_pct.assign(days, exposure);
    // Losses and gains of 1 alternate so that no few trades dominate: with 30 trades there are 15
    // equal gains, and the top five hold a third of them.
    for (std::size_t i = 0; i < closed; ++i) out.trades.push_back(closed_trade(i % 2 ? 1 : -1));
  }
  std::vector<std::string> run(bool exclude_st = false, std::int64_t mv_missing = 0) {
    return auto_warnings({&data, &out, &s, exclude_st, mv_missing});
  }
};

bool has_prefix(const std::vector<std::string>& w, std::string_view p) {
  return std::any_of(w.begin(), w.end(), [&](const std::string& x) { return x.starts_with(p); });
}

TEST(BacktestWarnings, Thresholds) {
  // Both limits are tested from each side: 29 trades warn and 30 do not, 251 days warn and 252 do
  // not.
  Fixture few(252, 29, 50);
  EXPECT_EQ(few.run(), (std::vector<std::string>{"交易次数只有 29 次，统计意义有限"}));
  Fixture enough(252, 30, 50);
  EXPECT_TRUE(enough.run().empty());
  Fixture short_range(251, 30, 50);
  EXPECT_EQ(short_range.run(), (std::vector<std::string>{"回测区间不足一年"}));

  // 10 positions, 20 trades, 95 % exposure: stuck in signal mode only.
  Fixture stuck(300, 20, 95);
  // Twenty trades are also below 30, so the trade count warning comes first and the stuck one
  // second. Weekly rebalancing removes only the second.
  auto w = stuck.run();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[1].starts_with("整个区间只入场 20 次、平均仓位 95%：仓位（最多 10 只）")) << w[1];
  stuck.s.rebalance = "weekly";
  EXPECT_EQ(stuck.run().size(), 1u);

  // 10 trades and 2 refused entries: 17 %.
  Fixture refused(300, 30, 50);
  refused.out.trades.resize(10);
  for (auto& t : refused.out.trades) t = closed_trade(1);
  // Only refused entries count: 2 of 10 + 2 attempts is 16.7 %, shown as 17 %. The refused exit
  // stays out of the sum.
  refused.out.rejected = {{0, 0, Side::entry, R_LIMIT_UP}, {0, 0, Side::entry, R_SUSPEND}, {0, 0, Side::exit, R_SUSPEND}};
  EXPECT_TRUE(has_prefix(refused.run(), "有 17% 的入场信号因涨停或停牌无法成交"));
}

TEST(BacktestWarnings, OrderRepeatsAndNotes) {
  Fixture f(300, 40, 50);
  // The same text stands in data and in the simulation's warnings, and the expected list has it
  // once, at its first place.
  f.data = {"股票池不含已退市股票，指数成分用的是当前名单，结果偏乐观", "重复"};
  f.out.warnings = {"重复", std::string(CLOSE_NOTE)};
  // Six gains: 100 and five of 1, the top five hold 104 of 105.
  f.out.trades.clear();
  for (double p : {100.0, 1.0, 1.0, 1.0, 1.0, 1.0}) f.out.trades.push_back(closed_trade(p));
  // The thirty losses bring the count to 36, which keeps the trade count warning away. They do not
  // enter the share of gains, which stays at 104 / 105, or 99 %.
  for (int i = 0; i < 30; ++i) f.out.trades.push_back(closed_trade(-0.5));
  auto w = f.run(true, 7);
  EXPECT_EQ(w, (std::vector<std::string>{"股票池不含已退市股票，指数成分用的是当前名单，结果偏乐观", "重复",
                                         std::string(CLOSE_NOTE), "ST 状态按当前名单判断",
                                         "收益集中在少数几笔交易（前 5 笔贡献了 99%）",
                                         "有 7 个股票·交易日缺少总市值数据，这些天不入场"}));
  // The ST note belongs to the cn market, so the same flag gives none for us.
  f.s.market = "us";
  EXPECT_FALSE(has_prefix(f.run(true), "ST"));
}

}  // namespace
}  // namespace qx::backtest
