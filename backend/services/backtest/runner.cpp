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

std::vector<std::int64_t> ords_of(std::span<const std::int32_t> days) {
  return strategy::ordinals(std::vector<std::int64_t>(days.begin(), days.end()));
}
}  // namespace

Prepared prepare(db::DuckDB& duck, const strategy::StrategySpec& spec, const schemas::BacktestSettings& settings,
                 const std::vector<std::string>& universe, std::optional<SysTime> now, int min_days) {
  Prepared p;
  p.spec = spec;
  p.info = strategy::build(spec);
  p.resolved = resolve(settings, now);
  p.data = load(duck, p.resolved, universe, p.info.filters.total_mv.has_value(), min_days);
  p.day_ords = ords_of(p.data.days);

  // Payloads: the raw columns with day numbers (copied into the payload set).
  // The day numbers of every symbol go in one block of large pages, as the
  // bars do: they are only needed until the copy.
  std::size_t bars = 0;
  for (const auto& s : p.data.symbols) bars += s.date.size();
  const BarBlock ords(bars * sizeof(std::int64_t));
  auto* ord = reinterpret_cast<std::int64_t*>(ords.data());
  std::vector<strategy::SymbolInput> inputs;
  inputs.reserve(p.data.symbols.size());
  for (const auto& s : p.data.symbols) {
    for (std::size_t i = 0; i < s.date.size(); ++i) ord[i] = s.date[i] + strategy::kUnixEpochOrdinal;
    strategy::SymbolInput in;
    in.symbol = s.symbol;
    in.ords = std::span<const std::int64_t>(ord, s.date.size());
    ord += s.date.size();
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
  p.payloads.emplace(strategy::payloads_of(inputs));
  return p;
}

bool wants_pool(const Prepared& prepared, std::optional<bool> choice) {
  return choice.value_or(strategy::wants_pool(prepared.spec, prepared.data.symbols.size()));
}

PoolScope::PoolScope(const Prepared& prepared, std::optional<bool> choice, strategy::Pool* existing) {
  if (existing) {
    pool_ = existing;
  } else if (wants_pool(prepared, choice)) {
    owned_ = strategy::make_pool(prepared.spec.mode);
    pool_ = owned_.get();
  }
}

PoolScope::~PoolScope() {
  if (owned_) owned_->stop();
}

strategy::StrategySpec with_overrides(strategy::StrategySpec spec, const ParamMap& overrides) {
  for (const auto& [name, value] : overrides) {
    auto it = std::find_if(spec.params.begin(), spec.params.end(), [&](const auto& kv) { return kv.first == name; });
    if (it == spec.params.end()) spec.params.emplace_back(name, value);
    else it->second = value;
  }
  return spec;
}

Signals compute_signals(const Prepared& prepared, const ParamMap& overrides, strategy::Pool* pool,
                        const std::function<void()>& check_cancelled,
                        const std::function<void(std::size_t, std::size_t)>& progress) {
  const strategy::StrategySpec spec = with_overrides(prepared.spec, overrides);
  // A block strategy's risk rules and reasons may name its parameters, so it
  // is built again with these; a code strategy has neither.
  strategy::StrategyInfo info = spec.blocks() && !overrides.empty() ? strategy::build(spec) : prepared.info;

  strategy::RunOptions ro;
  ro.pool = pool;
  ro.cancel_check = check_cancelled;
  ro.progress = progress;
  strategy::SignalsAnswer answer =
      strategy::run_signals(spec, *prepared.payloads, prepared.day_ords, prepared.info.filters, ro);

  // The matrices view the loaded bars (which outlive them in the prepared
  // run) and the signal results, which they keep.
  const BacktestData& data = prepared.data;
  auto results = std::make_shared<const std::vector<strategy::Result>>(std::move(answer.results));
  std::vector<SymbolBars> bars;
  std::vector<SymbolSignals> sigs;
  bars.reserve(data.symbols.size());
  sigs.reserve(data.symbols.size());
  Signals out;
  for (std::size_t k = 0; k < data.symbols.size(); ++k) {
    const auto& s = data.symbols[k];
    const auto& r = (*results)[k];
    bars.push_back({s.symbol, s.date, s.open, s.close, s.amount, s.f, limit_pct_of(data.market, s)});
    SymbolSignals sig{r.idx, r.pos, r.entry, r.exit, std::nullopt, r.skipped};
    if (r.rank) sig.rank = std::span<const double>(*r.rank);
    sigs.push_back(sig);
    out.combo.mv_missing += r.mv_missing;
  }
  out.combo.m = build_matrices(data.days.size(), bars, sigs, results);
  out.combo.risk = info.risk;
  out.combo.entry_reason = joined(info.entry_reason, CODE_ENTRY_REASON);
  out.combo.exit_reason = joined(info.exit_reason, CODE_EXIT_REASON);
  out.log = std::move(answer.log);
  return out;
}

SimInput sim_input(const Prepared& prepared, const Signals& signals) {
  SimInput sim;
  sim.m = &signals.combo.m;
  sim.days = prepared.data.days;
  sim.bench_close = prepared.data.bench_close;
  sim.settings = sim_settings(prepared.resolved);
  sim.risk = signals.combo.risk;
  sim.entry_reason = signals.combo.entry_reason;
  sim.exit_reason = signals.combo.exit_reason;
  return sim;
}

RunResult run_single(db::DuckDB& duck, const strategy::StrategySpec& spec, const schemas::BacktestSettings& settings,
                     const std::vector<std::string>& universe, const RunOptions& options) {
  Prepared p = prepare(duck, spec, settings, universe, options.now);
  if (options.progress) options.progress(100, "取数完成");

  Signals sig;
  {
    PoolScope pool(p, options.use_pool);
    sig = compute_signals(p, {}, pool.get(), options.check_cancelled,
                          [&](std::size_t done, std::size_t total) { report(options, 0.1, 0.6, done, total); });
  }
  p.payloads.reset();

  SimInput sim = sim_input(p, sig);
  sim.check_cancelled = options.check_cancelled;
  sim.progress = [&](std::size_t done, std::size_t total) { report(options, 0.6, 0.95, done, total); };
  Output out = simulate(sim);

  RunResult result;
  result.metrics = output_metrics(out, sim.settings.initial_cash);
  result.warnings =
      auto_warnings({&p.data.warnings, &out, &sim.settings, p.info.filters.exclude_st, sig.combo.mv_missing});
  result.log = std::move(sig.log);
  result.frames = frames_of(out, sig.combo.m.symbols);
  return result;
}

}  // namespace qx::backtest
