/*
 * Runs a strategy over a grid of parameter combinations, either across walk-forward windows or as
 * a sensitivity table over one or two parameters. Both runs check the grid before any data are
 * loaded, then prepare once and share that data and one pool among the combinations through a
 * Session. The walk_forward and sensitivity calls get a callback for the signals of a combination,
 * and the log it gathers is handed to the result at the end.
 */
#include "services/backtest/robust_run.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/base/errors.h"
#include "services/strategy_code/pool.h"

namespace qx::backtest {

namespace {

// Both bounds are allowed values.
constexpr std::size_t SENS_MIN_VALUES = 2, SENS_MAX_VALUES = 15;

QxError refuse(std::string message, std::string_view field) {
  return bad_request(std::move(message), Json{{"field", field}});
}

bool has_param(const ParamMap& params, const std::string& name) {
  return std::any_of(params.begin(), params.end(), [&](const auto& kv) { return kv.first == name; });
}

// The signals of every combination on one prepare and one pool.
struct Session {
  Prepared prepared;
  // Must stay declared after prepared: members are built in declaration order, and the pool is
  // constructed from prepared.
  PoolScope pool;
  std::vector<std::string> log;
  Session(Prepared p, std::optional<bool> choice) : prepared(std::move(p)), pool(prepared, choice) {}

  // The returned input holds a callback that captures this, so the session must stay in place and
  // outlive every use of it.
  RobustnessInput input(std::vector<ParamMap> combos, const RunOptions& options) {
    RobustnessInput in;
    in.days = prepared.data.days;
    in.bench_close = prepared.data.bench_close;
    in.settings = sim_settings(prepared.resolved);
    in.combos = std::move(combos);
    in.data_warnings = prepared.data.warnings;
    in.exclude_st = prepared.info.filters.exclude_st;
    in.check_cancelled = options.check_cancelled;
    in.progress = options.progress;
    // Log lines are appended at each call, so the session's log is complete only once the
    // robustness run has returned.
    in.signals = [this, cancel = options.check_cancelled](const ParamMap& combo) {
      Signals s = compute_signals(prepared, combo, pool.get(), cancel);
      log.insert(log.end(), s.log.begin(), s.log.end());
      return std::move(s.combo);
    };
    return in;
  }
};

RunResult result_of(RobustnessResult&& r, std::vector<std::string>&& log) {
  RunResult out;
  out.frames = frames_of(r.frames, r.symbols);
  out.metrics = std::move(r.metrics);
  out.warnings = std::move(r.warnings);
  out.log = std::move(log);
  return out;
}

}  // namespace

// Refuses a bad grid with the caller's field name and returns its combinations. The checks run
// from the cheap to the costly: names, then candidate values, then a build of each block strategy.
std::vector<ParamMap> check_grid(const strategy::StrategySpec& spec, const Grid& grid, std::string_view field) {
  if (grid.empty()) throw refuse("grid 至少需要一个参数", field);
  const strategy::StrategyInfo info = strategy::build(spec);
  std::string unknown;
  for (const auto& [name, values] : grid) {
    // A name is known if the built strategy declares it or the spec already sets it. Unknown names
    // are collected first, so that one message lists them all.
    if (has_param(info.params, name) || has_param(spec.params, name)) continue;
    unknown += (unknown.empty() ? "" : "、") + name;
  }
  if (!unknown.empty()) throw refuse("参数 " + unknown + " 不在策略的参数里", field);
  for (const auto& [name, values] : grid) {
    if (values.empty()) throw refuse("参数 " + name + " 没有候选值", field);
    // A copy is sorted to bring equal values together, which leaves the grid's own order alone: 5,
    // 10, 5 becomes 5, 5, 10 and is refused.
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      throw refuse("参数 " + name + " 的候选值有重复", field);
  }
  std::vector<ParamMap> out = combos(grid);
  // A value that makes a block strategy invalid fails now, not in the job.
  if (spec.blocks()) {
    // The built strategy is discarded; only an exception matters here.
    for (const auto& combo : out) strategy::build_blocks(with_overrides(spec, combo));
  }
  return out;
}

// The limits on parameters and values come first, so the combinations are expanded only from a
// small grid.
std::vector<ParamMap> check_sensitivity(const strategy::StrategySpec& spec, const Grid& grid) {
  constexpr std::string_view field = "grid.grid";
  if (grid.empty() || grid.size() > 2) throw refuse("参数敏感性只支持 1–2 个参数", field);
  for (const auto& [name, values] : grid) {
    if (values.size() < SENS_MIN_VALUES || values.size() > SENS_MAX_VALUES)
      throw refuse("参数 " + name + " 需要 2–15 个候选值", field);
  }
  std::vector<ParamMap> out = check_grid(spec, grid, field);
  // The limits per parameter do not bound the product tightly: two parameters with 15 values each
  // already make 225 combinations.
  if (static_cast<std::int64_t>(out.size()) > SENS_MAX)
    throw refuse("参数组合数不能超过 " + std::to_string(SENS_MAX) + "（现在 " + std::to_string(out.size()) + "）",
                 field);
  return out;
}

// The step is checked before it is used to cut the windows, and their number only afterwards,
// together with the number of combinations each window has to try.
std::vector<Window> checked_windows(std::span<const std::int32_t> days, const Resolved& resolved,
                                    const WalkForwardSpec& wf, std::size_t combinations) {
  check_step(wf);
  std::vector<Window> ws = windows(days, resolved.start, resolved.end, wf);
  check_windows(ws.size(), combinations);
  return ws;
}

RunResult run_walk_forward(db::DuckDB& duck, const strategy::StrategySpec& spec,
                           const schemas::BacktestSettings& settings, const std::vector<std::string>& universe,
                           const WalkForwardSpec& wf, const Grid& grid, const RunOptions& options) {
  std::vector<ParamMap> all = check_grid(spec, grid, "wf.grid");
  Session session(prepare(duck, spec, settings, universe, options.now), options.use_pool);
  if (options.progress) options.progress(100, "取数完成");
  // Needs the loaded days, so it cannot run before prepare. It also reads all.size(), which must
  // happen before all is moved into the input.
  std::vector<Window> ws =
      checked_windows(session.prepared.data.days, session.prepared.resolved, wf, all.size());
  RobustnessResult r = walk_forward(session.input(std::move(all), options), ws, wf.objective);
  return result_of(std::move(r), std::move(session.log));
}

RunResult run_sensitivity(db::DuckDB& duck, const strategy::StrategySpec& spec,
                          const schemas::BacktestSettings& settings, const std::vector<std::string>& universe,
                          const Grid& grid, const std::string& metric, const RunOptions& options) {
  std::vector<ParamMap> all = check_sensitivity(spec, grid);
  Session session(prepare(duck, spec, settings, universe, options.now), options.use_pool);
  if (options.progress) options.progress(100, "取数完成");
  std::vector<std::string> params;
  for (const auto& [name, values] : grid) params.push_back(name);
  // check_sensitivity has ensured one or two parameters, so grid[0] exists. With a single
  // parameter y stays empty.
  const std::vector<double>& x = grid[0].second;
  const std::vector<double> y = grid.size() > 1 ? grid[1].second : std::vector<double>{};
  RobustnessResult r = sensitivity(session.input(std::move(all), options), params, x, y, metric);
  // The log is moved only now, after sensitivity has made its last call for signals.
  return result_of(std::move(r), std::move(session.log));
}

}  // namespace qx::backtest
