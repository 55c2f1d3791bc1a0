#include "data/providers/spot_fill.h"

#include <unordered_map>

#include "data/normalize.h"

namespace qx::data {

Table fill_from_shares(const Table& spot, const ProviderContext& ctx, SysTime now) {
  Table t = ensure_columns(spot, SPOT_COLUMNS);
  t.as_of_us = std::nullopt;
  const auto& ts = t.col("ts");
  for (std::size_t i = 0; i < ts.size(); ++i)
    if (auto v = ts.integer(i); v && (!t.as_of_us || *v > *t.as_of_us)) t.as_of_us = *v;
  if (!t.as_of_us) t.as_of_us = to_micros(now);
  if (t.empty()) return t;

  const auto& sym = t.col("symbol");
  std::vector<std::string> symbols;
  symbols.reserve(sym.size());
  for (std::size_t i = 0; i < sym.size(); ++i)
    if (auto s = sym.text(i)) symbols.emplace_back(*s);
  Table shares = ctx.shares(symbols);
  const auto* s_sym = shares.find("symbol");
  const auto* s_total = shares.find("total_shares");
  const auto* s_float = shares.find("float_shares");
  if (shares.empty() || !s_sym || !s_total || !s_float) return t;

  struct Counts {
    double total, flt;
  };
  std::unordered_map<std::string_view, Counts> by_symbol;
  by_symbol.reserve(shares.rows());
  for (std::size_t i = 0; i < shares.rows(); ++i)
    if (auto s = s_sym->text(i)) by_symbol.emplace(*s, Counts{s_total->number(i), s_float->number(i)});

  auto& price = t.col("price").f64;
  auto& volume = t.col("volume").f64;
  auto& total_mv = t.col("total_mv").f64;
  auto& float_mv = t.col("float_mv").f64;
  auto& turnover = t.col("turnover_pct").f64;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    auto s = sym.text(i);
    if (!s) continue;
    auto it = by_symbol.find(*s);
    if (it == by_symbol.end()) continue;
    const auto& c = it->second;
    if (std::isnan(total_mv[i])) total_mv[i] = price[i] * c.total;
    if (std::isnan(float_mv[i])) float_mv[i] = price[i] * c.flt;
    if (std::isnan(turnover[i]) && c.flt > 0) turnover[i] = volume[i] / c.flt * 100.0;
  }
  return t;
}

Table fill_from_shares(const Table& spot) { return fill_from_shares(spot, provider_context(), now_utc()); }

void add_amplitude(Table& spot) {
  if (!spot.has("amplitude_pct")) spot.add("amplitude_pct", ColType::F64);
  auto& amp = spot.col("amplitude_pct");
  const auto& high = spot.col("high");
  const auto& low = spot.col("low");
  const auto& prev = spot.col("prev_close");
  for (std::size_t i = 0; i < spot.rows(); ++i) {
    double p = prev.number(i);
    amp.f64[i] = (p == 0 || std::isnan(p)) ? nan_value() : (high.number(i) - low.number(i)) / p * 100.0;
  }
}

}  // namespace qx::data
