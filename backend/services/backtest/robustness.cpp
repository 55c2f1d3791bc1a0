/*
 * Scores parameter combinations by simulating each one's signals over slices of the same trading
 * days, either per training window or over the whole range. In the walk-forward path, the windows
 * and the grid's combinations are built first, a training pass picks a winner per window, and a
 * second pass trades the winners in time order while equity carries from one test window to the
 * next. The sensitivity path runs each combination once, fills a table of scores and judges how
 * far the best cell stands out from its surroundings. Both rely on the order of the combinations,
 * because ties go to the earlier one and table positions follow from the index.
 */
#include "services/backtest/robustness.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "core/base/errors.h"
#include "core/base/time.h"
#include "services/backtest/day_math.h"
#include "services/backtest/metrics.h"
#include "services/backtest/run_warnings.h"

namespace qx::backtest {

namespace {

QxError refuse(std::string message, std::string_view field) {
  return bad_request(std::move(message), Json{{"field", field}});
}

// A key that is absent, null or not a number gives no value, so a combination without a usable
// metric can lose the comparison instead of failing the run.
std::optional<double> read_objective(const Json& metrics, std::string_view key) {
  auto it = metrics.find(std::string(key));
  if (it == metrics.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A later value replaces the best only when it exists and the best does not,
// or when it is strictly greater: ties keep the earlier combination.
bool better(const std::optional<double>& candidate, const std::optional<double>& best) {
  if (!candidate) return false;
  return !best || *candidate > *best;
}

Json params_json(const ParamMap& p) {
  Json out = Json::object();
  for (const auto& [k, v] : p) out[k] = v;
  return out;
}

// NaN and infinity become null as well, since JSON has no form for them.
Json opt_json(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(); }

// Missing values are left out of both the sum and the count: {1.2, none, 0.8} gives 1.0, not 0.67.
// With no value at all there is no mean, which also avoids a division by zero.
std::optional<double> mean_of(const std::vector<std::optional<double>>& values) {
  double sum = 0;
  int n = 0;
  for (const auto& v : values) {
    if (v) {
      sum += *v;
      ++n;
    }
  }
  return n ? std::optional<double>(sum / n) : std::nullopt;
}

// Runs the days [first, last) on the full-length matrices, so the indices must come from the same
// in.days. The settings are copied so that the starting cash can differ per slice. The input
// points at s.m, so s has to live until simulate returns.
Output simulate_slice(const RobustnessInput& in, const ComboSignals& s, std::size_t first, std::size_t last,
                      double cash) {
  SimInput sim;
  sim.m = &s.m;
  sim.days = in.days;
  sim.bench_close = in.bench_close;
  sim.settings = in.settings;
  sim.settings.initial_cash = cash;
  sim.risk = s.risk;
  sim.entry_reason = s.entry_reason;
  sim.exit_reason = s.exit_reason;
  sim.check_cancelled = in.check_cancelled;
  sim.first = first;
  sim.last = last;
  return simulate(sim);
}

// Maps the finished steps onto 100 to 950 of the progress scale: 12 of 20 steps give 100 + 850 *
// 12 / 20 = 610. The division is in integers, and max keeps it defined when there are no steps.
void report(const RobustnessInput& in, std::size_t done, std::size_t all, const std::string& message) {
  if (in.progress) in.progress(100 + static_cast<int>(850 * done / std::max<std::size_t>(all, 1)), message);
}

// The column of a symbol in the chained result, added when new.
std::int32_t column_of(std::vector<std::string>& symbols, const std::string& symbol) {
  auto it = std::find(symbols.begin(), symbols.end(), symbol);
  if (it != symbols.end()) return static_cast<std::int32_t>(it - symbols.begin());
  symbols.push_back(symbol);
  return static_cast<std::int32_t>(symbols.size() - 1);
}

// Appends a test window's simulation to the chained curve; its holdings and
// refusals refer to the columns of its own matrices (part_symbols) and are
// mapped onto the chained columns by symbol.
void chain(RobustnessResult& into_result, Output&& part, const std::vector<std::string>& part_symbols) {
  Output& into = into_result.frames;
  // cols[i] is the chained column of the window's column i. With chained symbols {B, C} and a
  // window laid out as {A, B}, A is appended as column 2 and B is found at 0, so cols is {2, 0}.
  std::vector<std::int32_t> cols;
  cols.reserve(part_symbols.size());
  for (const auto& sym : part_symbols) cols.push_back(column_of(into_result.symbols, sym));
  // at() throws for a column outside the window's own symbols rather than attaching the row to a
  // wrong stock.
  for (auto& h : part.holdings) h.col = cols.at(static_cast<std::size_t>(h.col));
  for (auto& r : part.rejected) r.col = cols.at(static_cast<std::size_t>(r.col));
  auto append = [](auto& a, auto& b) { a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end())); };
  append(into.dates, part.dates);
  append(into.equity, part.equity);
  append(into.cash, part.cash);
  append(into.exposure_pct, part.exposure_pct);
  append(into.positions, part.positions);
  append(into.trades, part.trades);
  append(into.holdings, part.holdings);
  append(into.rejected, part.rejected);
  // Totals add up across windows. The benchmark is not appended here, because walk_forward
  // rebuilds it over all test days at once.
  into.turnover += part.turnover;
  into.large_trades += part.large_trades;
}

}  // namespace

// Starts from one empty combination and extends every partial one by each candidate of the next
// parameter. For a = {1, 2} and b = {10, 20} the result is (1,10), (1,20), (2,10), (2,20). A
// parameter without candidates empties the whole product.
std::vector<ParamMap> combos(const Grid& grid) {
  std::vector<ParamMap> out{{}};
  for (const auto& [name, values] : grid) {
    std::vector<ParamMap> next;
    for (const auto& partial : out) {
      for (double v : values) {
        ParamMap p = partial;
        p.emplace_back(name, v);
        next.push_back(std::move(p));
      }
    }
    out = std::move(next);
  }
  // Without this, an empty grid would return the single empty combination it started from.
  if (grid.empty()) out.clear();
  return out;
}

std::optional<std::string_view> objective_key(std::string_view objective) {
  if (objective == "sharpe") return "sharpe";
  if (objective == "ann_ret") return "ann_ret_pct";
  if (objective == "calmar") return "calmar";
  return std::nullopt;
}

void check_step(const WalkForwardSpec& spec) {
  // A step equal to the test length puts the test windows back to back, as does leaving it unset;
  // a longer one leaves untested days between them.
  if (spec.step_months && *spec.step_months < spec.test_months)
    throw refuse("step_months 不能小于 test_months（样本外窗口会重叠）", "wf.step_months");
}

std::vector<Window> windows(std::span<const std::int32_t> days, std::int32_t start, std::int32_t end,
                            const WalkForwardSpec& spec) {
  const int step = spec.step_months.value_or(spec.test_months);
  auto index = [&](std::int32_t day) {
    // The first trading day on or after the given day, so a boundary on a weekend or holiday moves
    // to the next trading day. A day past the last one gives days.size(), which still works as an
    // exclusive end.
    return static_cast<std::size_t>(std::lower_bound(days.begin(), days.end(), day) - days.begin());
  };
  std::vector<Window> out;
  // The loop ends only because s moves forward, so the step has to be at least one month.
  for (std::int32_t s = start;; s = add_months(s, step)) {
    std::int32_t train_end = add_months(s, spec.train_months);
    std::int32_t test_end = add_months(s, spec.train_months + spec.test_months);
    // test_end is exclusive while end is the last day included. With 24 and 6 months from
    // 2020-01-01, test_end is 2022-07-01, and a range ending on 2022-06-30 still holds the window.
    if (test_end - 1 > end) break;
    Window w{index(s), index(train_end), index(test_end)};
    // A window with too few trading days is skipped and the search goes on, so the windows kept
    // need not be evenly spaced.
    if (w.test - w.train >= 20 && w.end - w.test >= 5) out.push_back(w);
  }
  return out;
}

Stability stability(const std::vector<std::optional<double>>& values, std::size_t rows, std::size_t cols,
                    std::size_t best) {
  Stability out;
  // Without a best value there is nothing to compare with: the ratio stays empty and the peak is
  // not called isolated.
  if (best >= values.size() || !values[best]) return out;
  double v = *values[best];
  // A share of the best value only makes sense above zero; for a negative best, 0.8 * v would be
  // higher than v itself.
  if (v > 0) {
    std::size_t near = 0;
    // The best cell counts itself, and cells without a value count only in the total. For {0.5,
    // 2.0, 1.7, 1.0} the limit is 1.6, two cells pass and the ratio is 0.5.
    for (const auto& x : values) near += x && *x >= 0.8 * v;
    out.ratio = static_cast<double>(near) / static_cast<double>(values.size());
  }
  // Cells are stored row by row, so the cell above or below is cols away and the one beside it is
  // 1 away. The bounds checks stop a neighbour from wrapping into another row; diagonals are not
  // counted.
  std::size_t r = best / cols, c = best % cols;
  std::vector<std::size_t> around;
  if (rows == 1) {
    if (c > 0) around.push_back(best - 1);
    if (c + 1 < cols) around.push_back(best + 1);
  } else {
    if (r > 0) around.push_back(best - cols);
    if (r + 1 < rows) around.push_back(best + cols);
    if (c > 0) around.push_back(best - 1);
    if (c + 1 < cols) around.push_back(best + 1);
  }
  double sum = 0;
  int n = 0;
  for (std::size_t k : around) {
    if (values[k]) {
      sum += *values[k];
      ++n;
    }
  }
  // Isolated means that the neighbours with a value average less than half the best. For a best of
  // 2.0 with neighbours 0.6 and 1.0 the mean is 0.8, below 1.0, so it is flagged.
  out.isolated_peak = v > 0 && n > 0 && sum / n < 0.5 * v;
  return out;
}

void check_windows(std::size_t windows, std::size_t combinations) {
  if (windows < 2) throw refuse("区间太短，至少需要 2 个窗口", "wf");
  const auto runs = static_cast<std::int64_t>(combinations * windows);
  // The limit itself is allowed: 30 combinations over 10 windows make 300 runs and pass, 31 make
  // 310 and are refused.
  if (runs > WF_MAX_RUNS)
    throw refuse("参数组合数 × 窗口数不能超过 " + std::to_string(WF_MAX_RUNS) + "（现在 " + std::to_string(runs) + "）",
                 "wf.grid");
}

// Training goes combination by combination rather than window by window, so that each
// combination's signals are computed once and reused for every window. The test pass then follows
// the windows in order, because each one starts with the money the previous one ended with.
RobustnessResult walk_forward(const RobustnessInput& in, const std::vector<Window>& ws, const std::string& objective) {
  check_windows(ws.size(), in.combos.size());
  const std::string_view key = objective_key(objective).value_or("sharpe");
  const double cash = in.settings.initial_cash;
  const std::size_t steps = in.combos.size() + ws.size();

  std::vector<std::size_t> best(ws.size(), 0);
  std::vector<std::optional<double>> best_obj(ws.size());
  std::vector<std::optional<double>> best_ann(ws.size());
  std::map<std::size_t, std::shared_ptr<const ComboSignals>> kept;
  for (std::size_t k = 0; k < in.combos.size(); ++k) {
    auto signals = std::make_shared<const ComboSignals>(in.signals(in.combos[k]));
    for (std::size_t w = 0; w < ws.size(); ++w) {
      Json m = output_metrics(simulate_slice(in, *signals, ws[w].train, ws[w].test, cash), cash);
      auto obj = read_objective(m, key);
      // The first combination is taken even without an objective, so that every window has a
      // winner; any later one with a value then replaces it.
      if (k == 0 || better(obj, best_obj[w])) {
        best[w] = k;
        best_obj[w] = obj;
        best_ann[w] = read_objective(m, "ann_ret_pct");
      }
    }
    kept[k] = signals;
    // Drops signals that no window currently prefers, which bounds memory by the number of windows
    // instead of the grid size. A dropped combination can't be needed again, since a winner only
    // ever changes to the combination just tested.
    for (auto it = kept.begin(); it != kept.end();) {
      bool used = std::find(best.begin(), best.end(), it->first) != best.end();
      it = used ? std::next(it) : kept.erase(it);
    }
    report(in, k + 1, steps, "参数组合 " + std::to_string(k + 1) + "/" + std::to_string(in.combos.size()));
  }

  RobustnessResult result;
  Output& oos = result.frames;
  double running = cash;
  Json rows = Json::array();
  std::vector<std::optional<double>> test_obj(ws.size());
  std::vector<double> bench;
  for (std::size_t w = 0; w < ws.size(); ++w) {
    const ComboSignals& s = *kept.at(best[w]);
    // The window trades with the equity carried over, so returns compound: if 100000 grows to
    // 110000, the next window starts with 110000. Its metrics are measured against that same
    // amount, which makes test_ret_pct the window's own return.
    Output part = simulate_slice(in, s, ws[w].test, ws[w].end, running);
    Json m = output_metrics(part, running);
    test_obj[w] = read_objective(m, key);
    if (!part.equity.empty()) running = part.equity.back();
    for (std::size_t d = ws[w].test; d < ws[w].end; ++d) bench.push_back(in.bench_close[d]);
    Json row = Json::object();
    // The window's ends are exclusive indices, so 1 is subtracted to report the last day that was
    // really used.
    row["train"] = Json::array({iso_date(in.days[ws[w].train]), iso_date(in.days[ws[w].test - 1])});
    row["test"] = Json::array({iso_date(in.days[ws[w].test]), iso_date(in.days[ws[w].end - 1])});
    row["best_params"] = params_json(in.combos[best[w]]);
    row["train_objective"] = opt_json(best_obj[w]);
    row["test_objective"] = opt_json(test_obj[w]);
    row["train_ann_ret_pct"] = opt_json(best_ann[w]);
    row["test_ret_pct"] = m["total_ret_pct"];
    rows.push_back(std::move(row));
    // This moves the simulation's contents away, so the metrics and the closing equity must have
    // been read before.
    chain(result, std::move(part), s.m.symbols);
    report(in, in.combos.size() + w + 1, steps, "样本外窗口 " + std::to_string(w + 1) + "/" + std::to_string(ws.size()));
  }
  // One continuous benchmark over the concatenated closes.
  oos.benchmark.assign(bench.size(), std::numeric_limits<double>::quiet_NaN());
  // Scaled to start at the initial cash: closes 4000 and 4200 with 100000 give 100000 and 105000.
  // If the first close is missing or not positive, the whole benchmark stays NaN.
  if (!bench.empty() && bench[0] > 0) {
    for (std::size_t i = 0; i < bench.size(); ++i) oos.benchmark[i] = bench[i] / bench[0] * cash;
  }
  Json all = output_metrics(oos, cash);
  Json oos_json = Json::object();
  for (const char* k : {"total_ret_pct", "ann_ret_pct", "max_dd_pct", "sharpe", "calmar", "trades"}) oos_json[k] = all[k];

  auto is_avg = mean_of(best_obj);
  auto oos_avg = mean_of(test_obj);
  auto train_ann = mean_of(best_ann);
  std::optional<double> efficiency;
  // Out-of-sample annual return per unit of mean training return: 8 % after a training mean of 20
  // % gives 0.4, which raises the warning below 0.5. It stays empty when the training mean is not
  // positive, as the quotient would mislead.
  if (train_ann && *train_ann > 0 && all["ann_ret_pct"].is_number())
    efficiency = all["ann_ret_pct"].get<double>() / *train_ann;

  Json& metrics = result.metrics = Json::object();
  metrics["windows"] = std::move(rows);
  metrics["oos"] = std::move(oos_json);
  metrics["is_avg_objective"] = opt_json(is_avg);
  metrics["oos_avg_objective"] = opt_json(oos_avg);
  metrics["efficiency"] = opt_json(efficiency);
  metrics["objective"] = objective;

  result.warnings = in.data_warnings;
  if (efficiency && *efficiency < 0.5) result.warnings.emplace_back(WARN_EFFICIENCY);
  std::map<std::size_t, std::size_t> chosen;
  std::size_t mode = 0;
  for (std::size_t b : best) mode = std::max(mode, ++chosen[b]);
  // Warns when more than half of the windows chose something other than the most frequent
  // combination. For winners {0, 0, 1, 2, 3} the mode is 2 and 2 * 3 > 5 warns; for {0, 0, 1, 2} 4
  // > 4 does not.
  if (2 * (best.size() - mode) > best.size()) result.warnings.emplace_back(WARN_UNSTABLE);
  return result;
}

// Expects in.combos in the order of combos(), with x as the first parameter and y as the second; y
// is empty when only one parameter varies.
RobustnessResult sensitivity(const RobustnessInput& in, const std::vector<std::string>& params,
                             const std::vector<double>& x, const std::vector<double>& y, const std::string& metric) {
  const std::string_view key = objective_key(metric).value_or("sharpe");
  const double cash = in.settings.initial_cash;
  const std::size_t cols = y.empty() ? 1 : y.size();
  std::vector<std::optional<double>> cells(in.combos.size());
  std::size_t best = 0;
  Json best_metrics;
  Output best_out;
  std::vector<std::string> best_symbols;
  std::int64_t best_mv_missing = 0;
  for (std::size_t k = 0; k < in.combos.size(); ++k) {
    ComboSignals s = in.signals(in.combos[k]);
    Output out = simulate_slice(in, s, 0, in.days.size(), cash);
    Json m = output_metrics(out, cash);
    cells[k] = read_objective(m, key);
    // Only the best run so far keeps its output and symbols; the others are freed at each turn.
    // The cell is read before m is moved away.
    if (k == 0 || better(cells[k], cells[best])) {
      best = k;
      best_metrics = std::move(m);
      best_out = std::move(out);
      best_symbols = std::move(s.m.symbols);
      best_mv_missing = s.mv_missing;
    }
    report(in, k + 1, in.combos.size(), "参数组合 " + std::to_string(k + 1) + "/" + std::to_string(in.combos.size()));
  }
  Stability st;
  if (std::any_of(cells.begin(), cells.end(), [](const auto& c) { return c.has_value(); }))
    st = y.empty() ? stability(cells, 1, x.size(), best) : stability(cells, x.size(), cols, best);

  RobustnessResult result;
  Json& metrics = result.metrics = Json::object();
  metrics["params"] = params;
  metrics["x"] = x;
  metrics["y"] = y;
  metrics["metric"] = metric;
  Json values = Json::array();
  for (std::size_t r = 0; r < x.size(); ++r) {
    if (y.empty()) {
      values.push_back(opt_json(cells[r]));
      continue;
    }
    Json row = Json::array();
    // The second parameter varies fastest, so combination r * cols + c belongs to x[r] and y[c].
    // With 4 values in y, combination 7 is row 1, column 3.
    for (std::size_t c = 0; c < cols; ++c) row.push_back(opt_json(cells[r * cols + c]));
    values.push_back(std::move(row));
  }
  metrics["values"] = std::move(values);
  Json best_json = params_json(in.combos.empty() ? ParamMap{} : in.combos[best]);
  best_json["value"] = cells.empty() ? Json() : opt_json(cells[best]);
  metrics["best"] = std::move(best_json);
  metrics["stability_ratio"] = opt_json(st.ratio);
  metrics["isolated_peak"] = st.isolated_peak;
  metrics["best_metrics"] = best_metrics;
  SimSettings settings = in.settings;
  settings.initial_cash = cash;
  // Takes pointers to best_out and the settings, so it has to run before best_out is moved into
  // the result.
  result.warnings = auto_warnings({&in.data_warnings, &best_out, &settings, in.exclude_st, best_mv_missing});
  if (st.isolated_peak) result.warnings.emplace_back(WARN_ISOLATED);
  result.frames = std::move(best_out);
  result.symbols = std::move(best_symbols);
  return result;
}

}  // namespace qx::backtest
