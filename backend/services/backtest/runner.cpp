#include "services/backtest/runner.h"

#include <nlohmann/json.hpp>

#include "services/backtest/metrics.h"
#include "services/backtest/run_warnings.h"
#include "services/strategy_code/pool.h"

namespace qx::backtest {

namespace {
std::string joined(const std::vector<std::string>& texts, const char* fallback) {
  if (texts.empty()) return fallback;
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "，" : "") + texts[i];
  return out;
}

void report(const RunOptions& o, double low, double high, std::size_t done, std::size_t total) {
  if (!o.progress) return;
  o.progress(static_cast<int>((low + (high - low) * static_cast<double>(done) /
                                          static_cast<double>(std::max<std::size_t>(total, 1))) *
                              1000),
             "");
}
}  // namespace

RunResult run_single(db::DuckDB& duck, const strategy::StrategySpec& spec, const schemas::BacktestSettings& settings,
                     const std::vector<std::string>& universe, const RunOptions& options) {
  strategy::StrategyInfo info = strategy::build(spec);
  Resolved resolved = resolve(settings, options.now);
  BacktestData data = load(duck, resolved, universe, info.filters.total_mv.has_value());
  if (options.progress) options.progress(100, "取数完成");

  // Payloads: the raw columns with day numbers.
  std::vector<std::vector<std::int64_t>> ords;
  std::vector<strategy::SymbolInput> inputs;
  ords.reserve(data.symbols.size());
  for (const auto& s : data.symbols) {
    ords.push_back(strategy::ordinals(std::vector<std::int64_t>(s.date.begin(), s.date.end())));
    strategy::SymbolInput in;
    in.symbol = s.symbol;
    in.ords = ords.back();
    in.open = s.open;
    in.high = s.high;
    in.low = s.low;
    in.close = s.close;
    in.volume = s.volume;
    in.amount = s.amount;
    in.turnover_pct = s.turnover_pct;
    in.f = s.f;
    in.list_base = s.list_base;
    in.is_st = s.is_st;
    if (s.total_mv) in.total_mv = std::span<const double>(*s.total_mv);
    inputs.push_back(in);
  }
  const auto day_ords = strategy::ordinals(std::vector<std::int64_t>(data.days.begin(), data.days.end()));
  strategy::PayloadSet payloads = strategy::payloads_of(inputs);
  const bool pooled = options.use_pool.value_or(strategy::wants_pool(spec, data.symbols.size()));
  std::unique_ptr<strategy::Pool> pool = pooled ? strategy::make_pool(spec.mode) : nullptr;
  strategy::RunOptions ro;
  ro.pool = pool.get();
  ro.cancel_check = options.check_cancelled;
  ro.progress = [&](std::size_t done, std::size_t total) { report(options, 0.1, 0.6, done, total); };
  strategy::SignalsAnswer answer = strategy::run_signals(spec, payloads, day_ords, info.filters, ro);
  if (pool) pool->stop();

  std::vector<SymbolBars> bars;
  std::vector<SymbolSignals> sigs;
  std::int64_t mv_missing = 0;
  for (std::size_t k = 0; k < data.symbols.size(); ++k) {
    const auto& s = data.symbols[k];
    const auto& r = answer.results[k];
    bars.push_back({s.symbol, s.date, s.open, s.close, s.amount, s.f, limit_pct_of(data.market, s)});
    SymbolSignals sig{r.idx, r.pos, r.entry, r.exit, std::nullopt, r.skipped};
    if (r.rank) sig.rank = std::span<const double>(*r.rank);
    sigs.push_back(sig);
    mv_missing += r.mv_missing;
  }
  Matrices m = build_matrices(data.days.size(), bars, sigs);

  SimInput sim;
  sim.m = &m;
  sim.days = data.days;
  sim.bench_close = data.bench_close;
  sim.settings = sim_settings(resolved);
  sim.risk = info.risk;
  sim.entry_reason = joined(info.entry_reason, CODE_ENTRY_REASON);
  sim.exit_reason = joined(info.exit_reason, CODE_EXIT_REASON);
  sim.check_cancelled = options.check_cancelled;
  sim.progress = [&](std::size_t done, std::size_t total) { report(options, 0.6, 0.95, done, total); };
  Output out = simulate(sim);

  RunResult result;
  result.metrics = output_metrics(out, sim.settings.initial_cash);
  result.warnings = auto_warnings({&data.warnings, &out, &sim.settings, info.filters.exclude_st, mv_missing});
  result.log = std::move(answer.log);
  result.frames = frames_of(out, m.symbols);
  return result;
}

}  // namespace qx::backtest
