// Futures routes (/api/v1/futures): international commodities, the variety
// table, overview and quadrant, positioning reports, spreads, term curves
// and basis. Thin: read the query, call the service, shape the envelope.
// Order matters: /spreads/{spread_id} is declared before /{variety}/curve.
#include <string>
#include <vector>

#include "api/common.h"
#include "api/routers.h"
#include "schemas/futures.h"
#include "services/derivatives/cot.h"
#include "services/derivatives/funding.h"
#include "services/derivatives/futures_basis.h"
#include "services/derivatives/futures_daily.h"
#include "services/derivatives/futures_overview.h"

namespace qx::api {
namespace {

// Comma-separated codes, each trimmed, empty ones dropped; none -> nullopt.
std::optional<std::vector<std::string>> split_codes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text->size()) {
    std::size_t end = text->find(',', start);
    if (end == std::string::npos) end = text->size();
    std::string s = text->substr(start, end - start);
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    if (!s.empty()) out.push_back(std::move(s));
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

schemas::Variety variety_model(const derivatives::Variety& v) {
  schemas::Variety m;
  m.code = v.code;
  m.name = v.name;
  m.exchange = v.exchange;
  m.sector = v.sector;
  m.multiplier = v.multiplier;
  m.tick = v.tick;
  if (v.night_end && *v.night_end != "none") m.night_end = v.night_end;
  m.main_symbol = v.main_symbol;
  m.verified = v.verified;
  return m;
}

}  // namespace

void add_futures_routes(RouteGroup& g) {
  g.get("/global", [](const Call& call) {
     auto [rows, meta] = derivatives::global_commodities(call.rt);
     return envelope(std::move(rows), std::move(meta));
   }).summary("国际大宗");

  g.get("/varieties", [](const Call&) {
     std::vector<schemas::Variety> rows;
     for (const auto& v : derivatives::load_varieties()) rows.push_back(variety_model(v));
     return envelope(std::move(rows), Meta{});
   }).summary("品种表");

  g.get("/overview", [](const Call& call, const schemas::FutOverviewQuery& q) {
     auto [rows, meta] = derivatives::overview(call.rt, q.sector);
     return envelope(std::move(rows), std::move(meta));
   }).summary("国内期货总览");

  g.get("/oi-quadrant", [](const Call& call, const schemas::FutQuadrantQuery& q) {
     std::optional<std::int32_t> date;
     if (q.date) date = q.date->days;
     auto [rows, meta] = derivatives::oi_quadrant(call.rt, date);
     return envelope(std::move(rows), std::move(meta));
   }).summary("价格–持仓四象限");

  g.get("/cot", [](const Call& call, const schemas::CotQuery& q) {
     auto [rows, part] = derivatives::cot_series(call.rt, split_codes(q.codes), static_cast<int>(q.weeks));
     return envelope(std::move(rows), meta_of(part));
   }).summary("CFTC 持仓报告");

  g.get("/spreads", [](const Call&) {
     return envelope(derivatives::spread_defs(), Meta{});
   }).summary("预设价差");

  g.get("/spreads/{spread_id}", [](const Call& call, const schemas::SpreadQuery& q) {
     auto [series, part] = derivatives::get_spread_series(call.rt, q.spread_id, static_cast<int>(q.days));
     return envelope(std::move(series), meta_of(part));
   }).summary("价差序列与统计");

  g.get("/{variety}/curve", [](const Call& call, const schemas::CurveQuery& q) {
     std::optional<std::int32_t> date;
     if (q.date) date = q.date->days;
     auto [curve, part] = derivatives::get_curve(call.rt, q.variety, date);
     return envelope(std::move(curve), meta_of(part));
   }).summary("期限结构");

  g.get("/{variety}/basis", [](const Call& call, const schemas::BasisQuery& q) {
     auto [rows, part] = derivatives::basis_series(call.rt, q.variety, static_cast<int>(q.days));
     return envelope(std::move(rows), meta_of(part));
   }).summary("基差");
}

}  // namespace qx::api
