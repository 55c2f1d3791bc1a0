// A US stock's statements and dividends from Yahoo Finance
// (fin_yahoo_client.h). A class-share code with a point (US:BRK.B) is sent in
// the ticker form Yahoo uses (BRK-B).
#include <cmath>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "data/normalize.h"
#include "data/providers/fin_yahoo_client.h"
#include "data/providers/flow_util.h"
#include "data/router/registration.h"
#include "data/symbols.h"

namespace qx::prov {

namespace {

constexpr std::string_view kFin = "yahoo.financials";
constexpr std::string_view kDiv = "yahoo.dividends";

bool quarterly(const Json& params) {
  auto f = text_param(params, "freq");
  return !f || *f == "quarter";
}

RawAnswer fetch_fin(const Json& params, const FetchContext& ctx) {
  auto ticker = data::to_yahoo(us_symbol_param(kFin, params));
  return yahoo_statements(kFin, ticker, quarterly(params), ctx);
}

constexpr OutCol kFinOut[] = {{"period", Out::Date},       {"revenue", Out::Num},          {"gross_profit", Out::Num},
                              {"net_profit", Out::Num},    {"eps", Out::Num},              {"total_assets", Out::Num},
                              {"total_liabilities", Out::Num}, {"equity", Out::Num},       {"ocf", Out::Num},
                              {"shares", Out::Num}};

std::optional<Table> normalize_fin(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  if (t.empty()) return empty_of(kFinOut);
  const auto& stmt = t.col("statement");
  const auto& item = t.col("item");
  std::vector<Column> cols;
  for (const auto& oc : kFinOut)
    cols.emplace_back(std::string(oc.name), oc.kind == Out::Date ? ColType::Date : ColType::F64);
  // Period columns are the ISO-named ones, already ascending.
  for (const auto& pc : t.columns()) {
    auto day = parse_iso_date(pc.name);
    if (!day) continue;
    cols[0].push_int(*day);
    for (std::size_t f = 0; f < std::size(US_ROWS); ++f) {
      double v = nan_value();
      for (std::size_t r = 0; r < t.rows(); ++r)
        if (stmt.text(r) == US_ROWS[f].statement && item.text(r) == US_ROWS[f].item) v = pc.number(r);
      cols[f + 1].push(v);
    }
  }
  Table out(std::move(cols));
  std::vector<std::size_t> keep;
  const auto& rev = out.col("revenue");
  const auto& np = out.col("net_profit");
  for (std::size_t i = 0; i < out.rows(); ++i)
    if (!std::isnan(rev.f64[i]) || !std::isnan(np.f64[i])) keep.push_back(i);
  return sort_by(out.take(keep), "period");
}

RawAnswer fetch_div(const Json& params, const FetchContext& ctx) {
  auto ticker = data::to_yahoo(us_symbol_param(kDiv, params));
  return yahoo_dividends(kDiv, ticker, ctx);
}

std::optional<Table> normalize_div(const RawAnswer& raw, const Json&) {
  const auto& t = std::get<Table>(raw);
  constexpr OutCol out[] = {{"ex_date", Out::Date}, {"cash_per_share", Out::Num}};
  if (t.empty()) return empty_of(out);
  auto renamed = data::rename_and_select(t, {{"ex_date", "ex_date"}, {"amount", "cash_per_share"}});
  return typed(renamed, out);
}

}  // namespace

void bind_fin_yahoo() {
  bind_impl(kFin, fetch_fin, normalize_fin);
  bind_impl(kDiv, fetch_div, normalize_div);
}

}  // namespace qx::prov
