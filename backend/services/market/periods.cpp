#include "services/market/periods.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "core/app/runtime.h"
#include "core/base/errors.h"
#include "core/base/time.h"
#include "core/db/duck.h"
#include "data/router/source_router.h"
#include "data/store/bars_repo.h"
#include "data/store/calendar.h"
#include "services/market/market_common.h"

namespace qx {

std::int32_t base_date(std::string_view market, std::string_view period, std::int32_t ref) {
  std::string_view cal = (market == "us" || market == "hk") ? market : std::string_view("cn");
  if (period == "ytd") {
    int y;
    unsigned m, d;
    civil_from_days(ref, y, m, d);
    return prev_trading_day(cal, days_from_civil(y, 1, 1));
  }
  if (period == "5d") return prev_trading_day(cal, ref, PERIOD_BARS_5D);
  if (period == "1m") return prev_trading_day(cal, ref, PERIOD_BARS_1M);
  throw std::invalid_argument("base_date: no base for period " + std::string(period));
}

std::map<std::string, double> factors_at(const Table& factors, const std::map<std::string, std::int32_t>& dates) {
  std::map<std::string, double> out;
  for (const auto& [sym, _] : dates) out[sym] = 1.0;
  if (factors.empty()) return out;
  const Column& s = factors.col("symbol");
  const Column& ex = factors.col("ex_date");
  std::vector<double> f = market::numbers(factors, "hfq_factor");
  std::size_t i = 0, n = factors.rows();
  while (i < n) {
    std::size_t j = i;
    std::string sym(s.text(i).value_or(""));
    while (j < n && s.text(j).value_or("") == sym) ++j;
    auto it = dates.find(sym);
    if (it != dates.end()) {
      double v = f[i];  // before the first ex-date: the first factor
      for (std::size_t k = i; k < j; ++k) {
        auto d = ex.integer(k);
        if (d && *d <= it->second) v = f[k];
        else break;
      }
      out[sym] = std::isfinite(v) ? v : 1.0;
    }
    i = j;
  }
  return out;
}

std::vector<double> period_returns(Runtime& rt, const std::vector<std::string>& symbols,
                                   const std::vector<double>& prices, std::int32_t base, bool adjusted,
                                   std::int32_t today) {
  std::vector<double> out(symbols.size(), nan_value());
  if (symbols.empty() || !rt.bars_repo) return out;
  Table closes = rt.bars_repo->closes_asof(symbols, base);
  if (closes.empty()) return out;
  std::unordered_map<std::string, std::pair<double, std::int32_t>> base_close;
  {
    const Column& s = closes.col("symbol");
    const Column& d = closes.col("date");
    std::vector<double> c = market::numbers(closes, "close");
    base_close.reserve(closes.rows());
    for (std::size_t r = 0; r < closes.rows(); ++r) {
      base_close[std::string(s.text(r).value_or(""))] = {c[r], static_cast<std::int32_t>(d.integer(r).value_or(0))};
    }
  }
  std::map<std::string, double> f_base, f_now;
  bool use_factors = false;
  if (adjusted) {
    Table factors = rt.bars_repo->factors_many(symbols);
    if (!factors.empty()) {
      use_factors = true;
      std::map<std::string, std::int32_t> at_base, at_now;
      for (const auto& [sym, v] : base_close) at_base[sym] = v.second;
      for (const auto& sym : symbols) at_now[sym] = today;
      f_base = factors_at(factors, at_base);
      f_now = factors_at(factors, at_now);
    }
  }
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    auto it = base_close.find(symbols[i]);
    if (it == base_close.end()) continue;
    double p = i < prices.size() ? prices[i] : nan_value();
    double c = it->second.first;
    if (!std::isfinite(p) || !std::isfinite(c) || c == 0) continue;
    if (use_factors) {
      out[i] = (p * f_now[symbols[i]] / (c * f_base[symbols[i]]) - 1) * 100;
    } else {
      out[i] = (p / c - 1) * 100;
    }
  }
  return out;
}

MainNetMap main_net_map(Runtime& rt, const std::vector<std::string>& symbols, int period, std::int32_t ref) {
  MainNetMap out;
  out.values.assign(symbols.size(), nan_value());
  if (period <= 1) {
    FetchResult r = rt.router->fetch("cn.fund_flow_rank", Json{{"indicator", "今日"}});
    out.part = market::part_of(r);
    if (!r.df) return out;
    std::vector<std::string> s = market::texts(*r.df, "symbol");
    std::vector<double> v = market::numbers(*r.df, "main_net");
    std::unordered_map<std::string, double> by;
    by.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) by.emplace(s[i], v[i]);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (auto it = by.find(symbols[i]); it != by.end()) out.values[i] = it->second;
    }
    return out;
  }
  std::int32_t start = prev_trading_day("cn", ref, period - 1);
  Table t = rt.duck->df(
      "SELECT symbol, sum(main_net) AS main_net, count(*) AS n FROM fund_flow_daily "
      "WHERE date BETWEEN ? AND ? GROUP BY symbol",
      {db::DateDays{start}, db::DateDays{ref}});
  if (t.empty()) throw data_not_ready("资金流历史还没有积累", Json(nullptr), Json(nullptr));
  std::unordered_map<std::string, double> by;
  {
    std::vector<std::string> s = market::texts(t, "symbol");
    std::vector<double> v = market::numbers(t, "main_net");
    std::vector<double> n = market::numbers(t, "n");
    by.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (n[i] >= period) by.emplace(s[i], v[i]);
    }
  }
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (auto it = by.find(symbols[i]); it != by.end()) out.values[i] = it->second;
  }
  out.part = db_meta(ref, "cn");
  return out;
}

}  // namespace qx
