// The 28 figures of one equity curve, the drawdowns and the monthly rows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "services/backtest/metrics.h"

namespace qx::backtest {
namespace {

constexpr std::int32_t kJan30 = 19752;  // 2024-01-30

std::vector<std::int32_t> daily(std::size_t n, std::int32_t from = kJan30) {
  std::vector<std::int32_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = from + static_cast<std::int32_t>(i);
  return d;
}

Json metrics_of(const std::vector<double>& equity, double initial, std::optional<std::vector<double>> bench = {},
                const std::vector<Trade>& trades = {}) {
  auto dates = daily(equity.size());
  std::vector<double> exposure(equity.size(), 50);
  MetricsInput in{dates, equity, std::nullopt, initial, trades, exposure, 0, 1, 2, 3};
  if (bench) in.bench = std::span<const double>(*bench);
  return compute_metrics(in);
}

TEST(BacktestMetrics, KeysInOrderAndFlatCurve) {
  Json m = metrics_of(std::vector<double>(30, 100), 100, std::vector<double>(30, 5));
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 28u);
  for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(keys[i], METRIC_KEYS[i]);
  EXPECT_EQ(m["days"], 30);
  EXPECT_EQ(m["total_ret_pct"], 0.0);
  EXPECT_EQ(m["ann_ret_pct"], 0.0);
  EXPECT_EQ(m["vol_ann_pct"], 0.0);
  EXPECT_EQ(m["max_dd_pct"], 0.0);
  EXPECT_EQ(m["max_dd_days"], 0);
  for (const char* k : {"sharpe", "sortino", "calmar", "beta", "alpha_ann_pct", "info_ratio", "win_ratio",
                        "profit_factor"})
    EXPECT_TRUE(m[k].is_null()) << k;
  EXPECT_EQ(m["rejected_entries"], 1);
  EXPECT_EQ(m["rejected_exits"], 2);
  EXPECT_EQ(m["large_trades"], 3);
  EXPECT_EQ(m["exposure_avg_pct"], 50.0);
  Json c = core(&m);
  EXPECT_EQ(c.size(), 8u);
  EXPECT_EQ(c.begin().key(), "total_ret_pct");
  EXPECT_TRUE(core(nullptr)["trades"].is_null());
}

TEST(BacktestMetrics, RatiosNeedTwentyDays) {
  std::vector<double> eq;
  for (int i = 0; i < 19; ++i) eq.push_back(100 + (i % 3) - (i % 2));
  Json m19 = metrics_of(eq, 100);
  EXPECT_FALSE(m19["vol_ann_pct"].is_null());
  EXPECT_TRUE(m19["sharpe"].is_null());
  eq.push_back(101);
  Json m20 = metrics_of(eq, 100);
  EXPECT_FALSE(m20["sharpe"].is_null());

  // Sortino: sample deviation of min(r, 0) around its own mean.
  std::vector<double> down;
  double prev = 100, sum = 0;
  for (double v : eq) {
    double x = v / prev - 1;
    prev = v;
    sum += x;
    down.push_back(std::min(x, 0.0));
  }
  double mean_r = sum / static_cast<double>(eq.size());
  double md = 0;
  for (double v : down) md += v;
  md /= static_cast<double>(down.size());
  double ss = 0;
  for (double v : down) ss += (v - md) * (v - md);
  double sd = std::sqrt(ss / static_cast<double>(down.size() - 1));
  EXPECT_NEAR(m20["sortino"].get<double>(), mean_r / sd * std::sqrt(252.0), 1e-9);
}

TEST(BacktestMetrics, EndingAtZeroAndAnnualising) {
  Json m = metrics_of({100, 50, 0}, 100);
  EXPECT_TRUE(m["ann_ret_pct"].is_null());
  EXPECT_EQ(m["total_ret_pct"], -100.0);
  std::vector<double> eq(252, 100);
  eq.back() = 110;
  EXPECT_NEAR(metrics_of(eq, 100)["ann_ret_pct"].get<double>(), 10, 1e-9);
  EXPECT_FALSE(ann(0, 10));
  EXPECT_FALSE(ann(1.1, 0));
}

TEST(BacktestMetrics, Drawdowns) {
  std::vector<double> eq = {100, 90, 95, 100, 80, 85};
  auto dd = drawdown_pct(eq);
  std::vector<double> want = {0, -10, -5, 0, -20, -15};
  for (std::size_t i = 0; i < eq.size(); ++i) EXPECT_NEAR(dd[i], want[i], 1e-12);
  EXPECT_EQ(max_dd_days(eq), 3);
  EXPECT_EQ(max_dd_days(std::vector<double>{100, 90, 80, 70}), 3);  // open to the last day
  EXPECT_EQ(max_dd_days(std::vector<double>{1, 2, 3}), 0);
  EXPECT_NEAR(metrics_of(eq, 100)["max_dd_pct"].get<double>(), -20, 1e-12);
}

TEST(BacktestMetrics, Trades) {
  auto trade = [](std::optional<double> pnl, double ret) {
    Trade t;
    t.pnl = pnl;
    t.ret_pct = ret;
    if (pnl) {
      t.exit_date = 1;
      t.holding_days = 4;
    }
    return t;
  };
  std::vector<double> eq(5, 100);
  Json m = metrics_of(eq, 100, {}, {trade(30, 3), trade(-10, -1), trade(0, 0), trade(std::nullopt, 0)});
  EXPECT_EQ(m["trades"], 4);
  EXPECT_NEAR(m["win_ratio"].get<double>(), 1.0 / 3, 1e-15);
  EXPECT_EQ(m["profit_factor"], 3.0);
  EXPECT_EQ(m["avg_win_pct"], 3.0);
  EXPECT_EQ(m["avg_loss_pct"], -1.0);
  EXPECT_EQ(m["avg_holding_days"], 4.0);
  Json no_loss = metrics_of(eq, 100, {}, {trade(30, 3)});
  EXPECT_TRUE(no_loss["profit_factor"].is_null());
}

TEST(BacktestMetrics, Benchmark) {
  std::vector<double> eq, bench;
  for (int i = 0; i < 40; ++i) {
    eq.push_back(100 + i + (i % 2) * 3);
    bench.push_back(50 + i * 0.5 + (i % 3));
  }
  Json ok = metrics_of(eq, 100, bench);
  for (const char* k : {"bench_total_ret_pct", "bench_ann_ret_pct", "excess_ann_ret_pct", "beta", "alpha_ann_pct",
                        "info_ratio"})
    EXPECT_FALSE(ok[k].is_null()) << k;
  bench[7] = std::numeric_limits<double>::quiet_NaN();
  Json holed = metrics_of(eq, 100, bench);
  for (const char* k : {"bench_total_ret_pct", "bench_ann_ret_pct", "excess_ann_ret_pct", "beta", "alpha_ann_pct",
                        "info_ratio"})
    EXPECT_TRUE(holed[k].is_null()) << k;
  EXPECT_FALSE(holed["sharpe"].is_null());
}

TEST(BacktestMetrics, MonthlyRows) {
  // 2024-01-30 to 2024-03-01: three rows, January against the initial cash.
  auto dates = daily(32);
  std::vector<double> eq(32);
  for (std::size_t i = 0; i < 32; ++i) eq[i] = 100 + static_cast<double>(i);
  auto rows = monthly(dates, eq, 50);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].month, 1);
  EXPECT_NEAR(rows[0].ret_pct, (101.0 / 50 - 1) * 100, 1e-12);
  EXPECT_EQ(rows[1].month, 2);
  EXPECT_NEAR(rows[1].ret_pct, (130.0 / 101 - 1) * 100, 1e-12);
  EXPECT_EQ(rows[2].month, 3);
  EXPECT_EQ(rows[2].year, 2024);
  EXPECT_NEAR(rows[2].ret_pct, (131.0 / 130 - 1) * 100, 1e-12);
}

}  // namespace
}  // namespace qx::backtest
