// Month arithmetic, walk-forward windows, combinations, stability and the
// walk-forward and sensitivity runs over hand-built matrices.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "core/base/errors.h"
#include "services/backtest/day_math.h"
#include "services/backtest/frames.h"
#include "services/backtest/robustness.h"

namespace qx::backtest {
namespace {

std::int32_t D(int y, unsigned m, unsigned d) { return days_from_civil(y, m, d); }

std::vector<std::int32_t> weekdays_between(std::int32_t from, std::int32_t to) {
  std::vector<std::int32_t> out;
  for (std::int32_t d = from; d <= to; ++d) {
    if (((d % 7) + 7 + 3) % 7 < 5) out.push_back(d);
  }
  return out;
}

TEST(BacktestRobustness, MonthArithmetic) {
  EXPECT_EQ(add_months(D(2023, 1, 31), 1), D(2023, 2, 28));
  EXPECT_EQ(add_months(D(2020, 2, 29), 12), D(2021, 2, 28));
  EXPECT_EQ(add_months(D(2020, 1, 31), -2), D(2019, 11, 30));
  // A day capped at a month's end stays capped when stepping from the previous start.
  std::int32_t s = D(2020, 3, 31);
  std::vector<std::int32_t> starts{s};
  for (int i = 0; i < 3; ++i) starts.push_back(s = add_months(s, 1));
  EXPECT_EQ(starts, (std::vector<std::int32_t>{D(2020, 3, 31), D(2020, 4, 30), D(2020, 5, 30), D(2020, 6, 30)}));
  Civil c = civil(D(2024, 2, 29));
  EXPECT_EQ(c.y, 2024);
  EXPECT_EQ(c.m, 2u);
  EXPECT_EQ(c.d, 29u);
}

TEST(BacktestRobustness, Windows) {
  auto days = weekdays_between(D(2020, 1, 1), D(2024, 6, 30));
  WalkForwardSpec spec;  // 24 + 6, step 6
  auto ws = windows(days, D(2020, 1, 31), D(2023, 12, 31), spec);
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(days[ws[0].train], D(2020, 1, 31));
  EXPECT_EQ(days[ws[1].train], D(2020, 7, 31));
  EXPECT_EQ(days[ws[2].train], D(2021, 2, 1));  // 2021-01-31 is a Sunday
  EXPECT_EQ(days[ws[0].test], D(2022, 1, 31));
  EXPECT_EQ(days[ws[0].end], D(2022, 8, 1));

  // A training window of 19 days is dropped, so is a test window of 4.
  WalkForwardSpec small{6, 1, 1, "sharpe"};
  std::vector<std::int32_t> sparse;
  for (auto d : weekdays_between(D(2020, 1, 1), D(2021, 12, 31))) {
    bool in_first_train = d >= D(2020, 1, 1) && d < D(2020, 7, 1);
    if (!in_first_train || sparse.size() < 19) sparse.push_back(d);
  }
  auto sw = windows(sparse, D(2020, 1, 1), D(2021, 6, 30), small);
  ASSERT_FALSE(sw.empty());
  EXPECT_EQ(sparse[sw[0].train], D(2020, 7, 1));  // the window from 2020-01-01 had 19 training days
  std::vector<std::int32_t> gap;
  for (auto d : weekdays_between(D(2020, 1, 1), D(2020, 12, 31))) {
    bool july = d >= D(2020, 7, 1) && d < D(2020, 8, 1);
    if (!july || d < D(2020, 7, 7)) gap.push_back(d);  // four July days
  }
  auto gw = windows(gap, D(2020, 1, 1), D(2020, 12, 31), small);
  ASSERT_FALSE(gw.empty());
  EXPECT_EQ(gap[gw[0].train], D(2020, 2, 3));

  EXPECT_NO_THROW(check_step({24, 6, 6, "sharpe"}));
  try {
    check_step({24, 6, 3, "sharpe"});
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ(e.http_status(), 400);
    EXPECT_EQ((*e.detail())["field"], "wf.step_months");
  }
}

TEST(BacktestRobustness, CombosAndStability) {
  auto c = combos({{"a", {1, 2}}, {"b", {10, 20, 30}}});
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[1], (ParamMap{{"a", 1}, {"b", 20}}));
  EXPECT_EQ(c[3], (ParamMap{{"a", 2}, {"b", 10}}));
  EXPECT_TRUE(combos({}).empty());

  Stability s = stability({0.5, 2.0, 0.8, std::nullopt}, 1, 4, 1);
  EXPECT_TRUE(s.isolated_peak);  // neighbours' mean 0.65 < 1.0
  EXPECT_DOUBLE_EQ(*s.ratio, 0.25);
  Stability flat = stability({1.0, 1.0, 0.9}, 1, 3, 0);
  EXPECT_FALSE(flat.isolated_peak);
  EXPECT_DOUBLE_EQ(*flat.ratio, 1.0);
  Stability neg = stability({-1.0, -2.0}, 1, 2, 0);
  EXPECT_FALSE(neg.ratio);
  EXPECT_FALSE(neg.isolated_peak);
  // Two parameters: above, below, left and right.
  Stability two = stability({0, 1, 0, 1, 4, 1, 0, 1, 0}, 3, 3, 4);
  EXPECT_TRUE(two.isolated_peak);
}

// Flat prices, one symbol that enters on every day when the parameter asks
// for it: without trades the curve never moves and its Sharpe ratio is null;
// with them the costs give it one (negative) value, which beats null.
TEST(BacktestRobustness, WalkForwardAndSensitivityRuns) {
  auto days = weekdays_between(D(2020, 1, 1), D(2021, 12, 31));
  const std::size_t n = days.size();
  std::vector<double> bench(n, 100), flat(n + 1, 10), amount(n + 1, 1e9), f(n + 1, 1);
  std::vector<std::int32_t> dates{days[0] - 3}, idx, pos;
  for (std::size_t d = 0; d < n; ++d) {
    dates.push_back(days[d]);
    idx.push_back(static_cast<std::int32_t>(d));
    pos.push_back(static_cast<std::int32_t>(d + 1));
  }
  int calls = 0;
  RobustnessInput in;
  in.days = days;
  in.bench_close = bench;
  in.combos = combos({{"p", {0, 1}}});
  std::vector<std::uint8_t> none(n, 0), all(n, 1);
  in.signals = [&](const ParamMap& p) {
    ++calls;
    SymbolBars bars{"SZ:000001", dates, flat, flat, amount, f, 10.0};
    SymbolSignals sig{idx, pos, p[0].second > 0 ? all : none, none, std::nullopt, false};
    ComboSignals out;
    out.m = build_matrices(n, std::span(&bars, 1), std::span(&sig, 1));
    out.entry_reason = "入场";
    out.exit_reason = "离场";
    return out;
  };
  in.data_warnings = {"数据提示"};
  std::vector<int> progress;
  in.progress = [&](int p, const std::string&) { progress.push_back(p); };

  WalkForwardSpec spec{6, 3, std::nullopt, "sharpe"};
  auto ws = windows(days, days.front(), days.back(), spec);
  ASSERT_GE(ws.size(), 2u);
  RobustnessResult wf = walk_forward(in, ws, "sharpe");
  EXPECT_EQ(calls, 2);  // signals once per combination
  EXPECT_EQ(wf.metrics["windows"].size(), ws.size());
  for (const auto& w : wf.metrics["windows"]) {
    EXPECT_EQ(w["best_params"]["p"], 1.0);
    EXPECT_LT(w["train_objective"].get<double>(), 0);
  }
  EXPECT_EQ(wf.metrics["objective"], "sharpe");
  EXPECT_TRUE(wf.metrics["efficiency"].is_null());
  EXPECT_EQ(wf.warnings, (std::vector<std::string>{"数据提示"}));
  std::size_t test_days = 0;
  for (const auto& w : ws) test_days += w.end - w.test;
  EXPECT_EQ(wf.frames.dates.size(), test_days);
  EXPECT_LT(wf.frames.equity.back(), 1000000);
  EXPECT_GT(wf.frames.equity.back(), 990000);
  EXPECT_EQ(wf.metrics["oos"].size(), 6u);
  EXPECT_EQ(progress.back(), 950);

  // Refusals before any signal is computed.
  calls = 0;
  EXPECT_THROW(walk_forward(in, {ws[0]}, "sharpe"), QxError);
  in.combos = combos({{"p", std::vector<double>(151, 0)}});
  try {
    walk_forward(in, ws, "sharpe");
    FAIL();
  } catch (const QxError& e) {
    EXPECT_EQ((*e.detail())["field"], "wf.grid");
  }
  EXPECT_EQ(calls, 0);

  in.combos = combos({{"p", {0, 1, 2}}});
  RobustnessResult sens = sensitivity(in, {"p"}, {0, 1, 2}, {}, "ann_ret");
  EXPECT_EQ(sens.metrics["values"].size(), 3u);
  EXPECT_EQ(sens.metrics["best"]["p"], 0.0);
  ASSERT_TRUE(sens.metrics["values"][1].is_number());  // costs make p = 1 lose a little
  EXPECT_LT(sens.metrics["values"][1].get<double>(), 0);
  EXPECT_EQ(sens.metrics["best_metrics"].size(), 28u);
  EXPECT_EQ(sens.metrics["y"], Json::array());
}

// The combinations lay out different columns: p = 0 skips the first symbol
// and holds the second (column 0 of its matrices) from 2021 on, p = 1 holds
// the first (column 0 of its own) in 2020 only. The chained holdings name
// each window's symbols, not the first window's columns.
TEST(BacktestRobustness, ChainedHoldingsKeepTheirSymbols) {
  auto days = weekdays_between(D(2020, 1, 1), D(2021, 12, 31));
  const std::size_t n = days.size();
  const std::int32_t mid = D(2021, 1, 1);
  std::vector<double> bench(n, 100), flat(n + 1, 10), amount(n + 1, 1e9), f(n + 1, 1);
  std::vector<std::int32_t> dates{days[0] - 3}, idx, pos;
  std::vector<std::uint8_t> early(n), late(n), none(n, 0);
  for (std::size_t d = 0; d < n; ++d) {
    dates.push_back(days[d]);
    idx.push_back(static_cast<std::int32_t>(d));
    pos.push_back(static_cast<std::int32_t>(d + 1));
    early[d] = days[d] < mid;
    late[d] = days[d] >= mid;
  }
  RobustnessInput in;
  in.days = days;
  in.bench_close = bench;
  in.combos = combos({{"p", {0, 1}}});
  in.signals = [&](const ParamMap& p) {
    const bool one = p[0].second > 0;
    std::vector<SymbolBars> bars{{"SZ:000001", dates, flat, flat, amount, f, 10.0},
                                 {"SZ:000002", dates, flat, flat, amount, f, 10.0}};
    std::vector<SymbolSignals> sig{{idx, pos, one ? early : none, one ? late : none, std::nullopt, !one},
                                   {idx, pos, one ? none : late, none, std::nullopt, one}};
    ComboSignals out;
    out.m = build_matrices(n, bars, sig);
    return out;
  };
  auto ws = windows(days, days.front(), days.back(), {6, 3, std::nullopt, "sharpe"});
  RobustnessResult wf = walk_forward(in, ws, "sharpe");
  Frames fr = frames_of(wf.frames, wf.symbols);
  std::set<std::string> seen;
  const Column &date = fr.holdings.col("date"), &symbol = fr.holdings.col("symbol");
  for (std::size_t i = 0; i < fr.holdings.rows(); ++i) {
    const auto day = static_cast<std::int32_t>(date.i64[i] / (86400LL * 1000000));
    const std::string sym(*symbol.text(i));
    seen.insert(sym);
    if (sym == "SZ:000001") EXPECT_LT(day, mid + 7);
    else EXPECT_GE(day, mid) << sym;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"SZ:000001", "SZ:000002"}));
}

}  // namespace
}  // namespace qx::backtest
