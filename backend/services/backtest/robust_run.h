// The walk-forward and sensitivity tests as runs: the grid checks a
// submission makes before queuing (and the run makes again), and the runs
// themselves on one prepare, one worker pool and one signal computation per
// parameter combination, giving the run result the job wrapper stores.
//
// Failures are QxError: BAD_REQUEST with detail.field for grids and windows,
// the strategy's own (DSL_INVALID, CODE_*) and those of prepare.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "services/backtest/robustness.h"
#include "services/backtest/runner.h"

namespace qx::backtest {

// The combinations of a grid over a strategy's parameters (those of the
// strategy after the specification's params are laid over them), field
// names the grid in refusals. Loads a code strategy once (in a worker) to
// learn its parameters; compiles a block strategy once per combination.
std::vector<ParamMap> check_grid(const strategy::StrategySpec& spec, const Grid& grid, std::string_view field);

// One or two parameters of 2 to 15 candidates, at most SENS_MAX
// combinations, then check_grid (field grid.grid).
std::vector<ParamMap> check_sensitivity(const strategy::StrategySpec& spec, const Grid& grid);

// The walk-forward windows of a resolved range over its trading days,
// refused (field wf, wf.grid) when fewer than 2 or when combinations times
// windows exceed WF_MAX_RUNS.
std::vector<Window> checked_windows(std::span<const std::int32_t> days, const Resolved& resolved,
                                    const WalkForwardSpec& wf, std::size_t combinations);

RunResult run_walk_forward(db::DuckDB& duck, const strategy::StrategySpec& spec,
                           const schemas::BacktestSettings& settings, const std::vector<std::string>& universe,
                           const WalkForwardSpec& wf, const Grid& grid, const RunOptions& options = {});

RunResult run_sensitivity(db::DuckDB& duck, const strategy::StrategySpec& spec,
                          const schemas::BacktestSettings& settings, const std::vector<std::string>& universe,
                          const Grid& grid, const std::string& metric, const RunOptions& options = {});

}  // namespace qx::backtest
