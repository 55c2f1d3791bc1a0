/*
 * Runs a saved strategy through the backtest's preparation and signal steps, but without
 * simulating trades, and reads only the last day of the resulting matrices. Settings are settled
 * first and their dates replaced by a short window ending at the last session; the strategy is
 * then checked, its universe resolved and its signals computed. The entries of the last day are
 * ranked, counted, cut to the limit and given names and closes. Row and column indices of the
 * matrices link these steps, so they must all refer to the same combined matrices.
 */
#include "services/backtest/hits.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/config/settings.h"
#include "core/db/sqlite.h"
#include "data/store/calendar.h"
#include "data/store/securities_repo.h"
#include "services/backtest/job.h"
#include "services/backtest/runner.h"
#include "services/backtest/strategies.h"

namespace qx::backtest {

namespace {

// The saved settings, else the default setting, else an empty record; a
// record that no longer passes gives the defaults.
schemas::BacktestSettings hits_settings(Runtime& rt, std::int64_t strategy_id) {
  Json raw = Json::object();
  if (rt.sqlite) {
    auto row = rt.sqlite->one("SELECT settings FROM strategies WHERE id = ?", {strategy_id});
    if (row && !(*row)[0].is_null()) raw = parse_json((*row)[0].as_text());
  }
  // An empty saved object counts as no settings, so it too falls back to the stored default.
  if ((!raw.is_object() || raw.empty()) && rt.settings) raw = rt.settings->get("backtest.defaults");
  if (!raw.is_object()) raw = Json::object();
  try {
    return schema::from_json<schemas::BacktestSettings>(raw, "settings");
  } catch (const std::exception&) {
    return schemas::BacktestSettings{};
  }
}

}  // namespace

std::string universe_text(const schemas::UniverseSpec& u) {
  if (u.kind == "index") return "指数成分（" + u.index.value_or("") + "）";
  if (u.kind == "watchlist") return "自选";
  if (u.kind == "list") return "自定义列表";
  return "全部股票";
}

schemas::StrategyHits today_hits(Runtime& rt, std::int64_t strategy_id, std::size_t limit) {
  if (!rt.duck) throw internal_error();
  const schemas::Strategy s = StrategyService(rt).get(strategy_id);
  schemas::BacktestSettings settings = hits_settings(rt, strategy_id);
  const std::string market = settings.market;
  const std::int32_t last = last_session_date(market, rt.now());
  // The saved start and end are overwritten before validation, so a strategy saved with a long or
  // old range is still checked and run on the recent window.
  settings.start = IsoDate{prev_trading_day(market, last, HITS_LOOKBACK_DAYS)};
  settings.end = IsoDate{last};

  const Json& definition = s.definition.get();
  try {
    ensure_valid(s.mode, definition.is_null() ? nullptr : &definition, s.code, settings);
  } catch (const QxError& e) {
    // The check's own message is kept behind a prefix that says why no stocks can be picked.
    throw bad_request("策略还不完整，无法选股：" + e.message());
  }
  strategy::StrategySpec spec;
  spec.mode = s.mode;
  if (!definition.is_null()) spec.definition = std::make_shared<const Json>(definition);
  spec.code = s.code;
  spec.params = settings.params.items;

  const std::vector<std::string> symbols = universe(*rt.duck, settings, universe_sources(rt));
  Prepared p = prepare(*rt.duck, spec, settings, symbols, rt.now(), HITS_MIN_DAYS);
  Signals sig;
  {
    PoolScope pool(p, std::nullopt);
    sig = compute_signals(p, {}, pool.get());
  }
  const Matrices& m = sig.combo.m;

  schemas::StrategyHits out;
  out.strategy_id = s.id;
  out.name = s.name;
  out.market = market;
  out.universe = universe_text(settings.universe);
  out.checked = static_cast<std::int64_t>(m.cols);
  // Must come before the subtraction below: with zero days the unsigned index would wrap to a huge
  // value.
  if (m.days == 0) return out;
  const std::size_t d = m.days - 1;
  // Taken from the matrices' last row rather than from the requested session, so the date shown is
  // the one the signals belong to even where the loaded days end earlier.
  out.date = IsoDate{p.data.days[d]};
  std::vector<std::size_t> hits;
  for (std::int32_t j : m.entries(d)) hits.push_back(static_cast<std::size_t>(j));
  // NaN compares false with everything, which would break the ordering the sort needs; mapping it
  // to minus infinity puts unranked hits last.
  auto rank_of = [&](std::size_t j) {
    const double r = m.R(d, j);
    return std::isfinite(r) ? r : -std::numeric_limits<double>::infinity();
  };
  // Highest rank first; the stable sort keeps equal or unranked hits in the order the entries came
  // in.
  std::stable_sort(hits.begin(), hits.end(), [&](std::size_t a, std::size_t b) { return rank_of(a) > rank_of(b); });
  // Counted before the cut: 250 hits with a limit of 200 give a total of 250 and 200 rows.
  out.total = static_cast<std::int64_t>(hits.size());
  if (hits.size() > limit) hits.resize(limit);
  std::vector<std::string> hit_symbols;
  for (auto j : hits) hit_symbols.push_back(m.symbols[j]);
  std::map<std::string, std::string> names;
  if (rt.securities && !hit_symbols.empty()) names = rt.securities->names(hit_symbols);
  for (auto j : hits) {
    schemas::StrategyHit h;
    h.symbol = m.symbols[j];
    auto it = names.find(h.symbol);
    h.name = it == names.end() ? h.symbol : it->second;
    // Close and rank stay unset when there is no finite value, so NaN never reaches the result.
    if (m.HAS(d, j) && std::isfinite(m.C(d, j))) h.close = m.C(d, j);
    if (std::isfinite(m.R(d, j))) h.rank = m.R(d, j);
    out.rows.push_back(std::move(h));
  }
  return out;
}

}  // namespace qx::backtest
