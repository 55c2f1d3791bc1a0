// Tests against over-fitting on one load of the data: the walk-forward test
// (per rolling training window the best parameter combination of a grid,
// traded on the following test window, the test windows chained into one
// out-of-sample curve) and the sensitivity test (every combination of one
// or two parameters over the whole range, with the stability of the best).
//
// The signals of a combination come from a caller's function (the signal
// step, in process or through a worker pool); the simulations run here on
// slices of the same matrices. Failures are QxError BAD_REQUEST with
// detail.field. Stateless; safe from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "services/backtest/engine.h"

namespace qx::backtest {

inline constexpr std::int64_t WF_MAX_RUNS = 300;
inline constexpr std::int64_t SENS_MAX = 100;
inline constexpr std::string_view WARN_EFFICIENCY = "样本外表现明显不如样本内，参数可能过拟合";
inline constexpr std::string_view WARN_UNSTABLE = "最优参数在不同时期变化很大，策略可能不稳定";
inline constexpr std::string_view WARN_ISOLATED = "最优参数是孤立的高点，附近的参数表现差很多，可能只是巧合";

// A grid: parameter name to candidates, in the given order.
using Grid = std::vector<std::pair<std::string, std::vector<double>>>;

// The cartesian product in grid order, the last parameter fastest.
std::vector<ParamMap> combos(const Grid& grid);

// The metric key of an objective name (sharpe, ann_ret, calmar); none for another.
std::optional<std::string_view> objective_key(std::string_view objective);

struct WalkForwardSpec {
  int train_months = 24;
  int test_months = 6;
  std::optional<int> step_months;
  std::string objective = "sharpe";
};

// Refuses a step shorter than the test window (field "wf.step_months"):
// overlapping test windows would count days twice in the chained curve.
void check_step(const WalkForwardSpec& spec);

struct Window {
  std::size_t train, test, end;  // day indices; [train, test) and [test, end)
};

// The windows over the trading days (ascending day numbers) from the
// resolved start to end: month arithmetic from each previous start, kept
// with at least 20 training and 5 test days.
std::vector<Window> windows(std::span<const std::int32_t> days, std::int32_t start, std::int32_t end,
                            const WalkForwardSpec& spec);

// Stability of the best cell of a table (rows x cols; one row for one
// parameter): the share of cells within 80 % of the best, and whether the
// best stands isolated above its neighbours.
struct Stability {
  std::optional<double> ratio;
  bool isolated_peak = false;
};
Stability stability(const std::vector<std::optional<double>>& values, std::size_t rows, std::size_t cols,
                    std::size_t best);

// One combination's signals over the backtest days, with its risk rules and
// reason texts.
struct ComboSignals {
  Matrices m;
  RiskValues risk;
  std::string entry_reason, exit_reason;
  std::int64_t mv_missing = 0;  // stock-days without market value under a band filter
};
using SignalsFn = std::function<ComboSignals(const ParamMap&)>;

struct RobustnessInput {
  std::span<const std::int32_t> days;
  std::span<const double> bench_close;
  SimSettings settings;
  std::vector<ParamMap> combos;
  SignalsFn signals;
  std::vector<std::string> data_warnings;
  bool exclude_st = true;  // the strategy's entry filter (for the warnings)
  std::function<void()> check_cancelled;
  // progress on the 1000 scale and its message
  std::function<void(int, const std::string&)> progress;
};

struct RobustnessResult {
  Json metrics;
  std::vector<std::string> warnings;
  Output frames;  // the chained test windows, or the best combination's run
  // The columns that frames' holdings and refusals refer to: every window's
  // matrices may lay out other symbols, so chained rows are mapped by symbol.
  std::vector<std::string> symbols;
};

// Refuses fewer than 2 windows (field wf) and more than WF_MAX_RUNS
// combinations x windows (field wf.grid).
void check_windows(std::size_t windows, std::size_t combinations);

// Fails as check_windows before any signal is computed.
RobustnessResult walk_forward(const RobustnessInput& in, const std::vector<Window>& windows,
                              const std::string& objective);

// params: the grid's names (one or two); x and y their candidates.
RobustnessResult sensitivity(const RobustnessInput& in, const std::vector<std::string>& params,
                             const std::vector<double>& x, const std::vector<double>& y, const std::string& metric);

}  // namespace qx::backtest
