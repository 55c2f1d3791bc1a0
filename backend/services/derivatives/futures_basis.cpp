// Basis rows, the cf_basis job and its series; spread definitions and series.
#include "services/derivatives/futures_basis.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "services/derivatives/table_cells.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/tz.h"
#include "core/db/duck.h"
#include "core/jobs/job.h"
#include "data/store/calendar.h"
#include "data/store/sync_state_repo.h"
#include "data/sync/common.h"
#include "data/sync/eod_util.h"
#include "services/derivatives/futures_daily.h"

namespace qx::derivatives {

const char* futures_spreads_text();

namespace {

const log::Logger blog("quibex.futures.basis");

void push(Column& c, const std::optional<double>& v) { v ? c.push(*v) : c.push_null(); }
void push(Column& c, const std::optional<std::string>& v) { v ? c.push_text(*v) : c.push_null(); }

std::string join(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) out += (out.empty() ? "" : "；") + n;
  return out;
}

}  // namespace

// ---- basis -------------------------------------------------------------------------

Table compute_rows(const Table& spot, const std::set<std::string>& known) {
  Column variety("variety", ColType::Text), date("date", ColType::Date), spot_price("spot_price", ColType::F64),
      near_contract("near_contract", ColType::Text), near_price("near_price", ColType::F64),
      dom_contract("dom_contract", ColType::Text), dom_price("dom_price", ColType::F64),
      near_basis("near_basis", ColType::F64), dom_basis("dom_basis", ColType::F64),
      near_rate("near_basis_rate", ColType::F64), dom_rate("dom_basis_rate", ColType::F64);
  for (std::size_t i = 0; i < spot.rows(); ++i) {
    auto code = cells::text(spot, "variety", i);
    auto day = spot.has("date") ? spot.col("date").integer(i) : std::nullopt;
    if (!code || !day || !known.count(*code)) continue;
    auto s = cells::number(spot, "spot_price", i), np = cells::number(spot, "near_price", i), dp = cells::number(spot, "dom_price", i);
    std::optional<double> nb, db, nr, dr;
    if (s && *s != 0) {
      if (np) nb = *s - *np, nr = *nb / *s;
      if (dp) db = *s - *dp, dr = *db / *s;
    }
    if (dr && std::fabs(pct_for_compare(*dr)) > BASIS_UNIT_LIMIT) {
      blog.warning("basis of {} on {}: spot and futures quoted in different units, basis left out", *code,
                   iso_date(static_cast<std::int32_t>(*day)));
      nb.reset(), db.reset(), nr.reset(), dr.reset();
    }
    variety.push_text(*code);
    date.push_int(*day);
    push(spot_price, s);
    push(near_contract, cells::text(spot, "near_contract", i));
    push(near_price, np);
    push(dom_contract, cells::text(spot, "dom_contract", i));
    push(dom_price, dp);
    push(near_basis, nb);
    push(dom_basis, db);
    push(near_rate, nr);
    push(dom_rate, dr);
  }
  return Table({std::move(variety), std::move(date), std::move(spot_price), std::move(near_contract),
                std::move(near_price), std::move(dom_contract), std::move(dom_price), std::move(near_basis),
                std::move(dom_basis), std::move(near_rate), std::move(dom_rate)});
}

std::int64_t fetch_basis_day(Runtime& rt, std::int32_t date) {
  FetchResult r = sync::eod::fetch_nocache(rt, "cf.basis", Json{{"date", iso_date(date)}});
  std::set<std::string> known;
  for (const auto& v : load_varieties()) known.insert(v.code);
  Table rows = compute_rows(*r.df, known);
  if (rows.empty()) return 0;
  return rt.duck->upsert_df("futures_basis_daily", rows);
}

std::vector<std::int32_t> basis_days(Runtime& rt) {
  const std::int32_t today = tz::china_date(rt.now());
  const std::int32_t last = last_session_date("cn", rt.now());
  if (!rt.sync_state->has_success(CF_BASIS_TASK, BASIS_BACKFILL_SCOPE)) {
    const std::int32_t first = prev_trading_day("cn", last, BASIS_BACKFILL_DAYS - 1);
    std::set<std::int32_t> have;
    for (const auto& row : rt.duck->rows("SELECT DISTINCT date FROM futures_basis_daily WHERE date >= ?",
                                         {db::DateDays{first}}))
      have.insert(static_cast<std::int32_t>(row[0].as_int()));
    std::vector<std::int32_t> out;
    for (auto d : trading_days("cn", first, last))
      if (!have.count(d)) out.push_back(d);
    return out;
  }
  if (is_trading_day("cn", today) && today == last) return {today};
  return {};
}

Json run_cf_basis(Runtime& rt, jobs::JobContext& ctx) {
  sync::eod::require_store(rt);
  const bool backfilled = rt.sync_state->has_success(CF_BASIS_TASK, BASIS_BACKFILL_SCOPE);
  const auto days = basis_days(rt);
  std::int64_t written = 0, failed = 0, ok = 0;
  for (std::size_t i = 0; i < days.size(); ++i) {
    ctx.check_cancelled();
    ctx.progress(static_cast<double>(i), static_cast<double>(days.size()), iso_date(days[i]));
    try {
      written += fetch_basis_day(rt, days[i]);
      ++ok;
    } catch (const QxError& e) {
      blog.warning("cf_basis {}: {}", iso_date(days[i]), e.message());
      ++failed;
    }
  }
  if (!backfilled && failed == 0) rt.sync_state->mark_success(CF_BASIS_TASK, BASIS_BACKFILL_SCOPE);
  if (ok > 0 || days.empty()) rt.sync_state->mark_success(CF_BASIS_TASK);
  std::string msg = "基差 " + std::to_string(days.size()) + " 天，写入 " + std::to_string(written) + " 行";
  if (failed > 0) msg += "，" + std::to_string(failed) + " 天失败";
  sync::notify_done(rt, CF_BASIS_TASK, failed == 0, msg);
  Json out = Json::object();
  out["days"] = static_cast<std::int64_t>(days.size());
  out["written"] = written;
  out["failed"] = failed;
  return out;
}

std::pair<std::vector<schemas::BasisDay>, PartMeta> basis_series(Runtime& rt, std::string_view code, int days) {
  const Variety v = variety_or_404(code);
  Table t = rt.duck->df(
      "SELECT * FROM (SELECT date, spot_price, dom_contract, dom_price, dom_basis, dom_basis_rate FROM "
      "futures_basis_daily WHERE variety = ? ORDER BY date DESC LIMIT ?) ORDER BY date",
      {v.code, static_cast<std::int64_t>(days)});
  std::vector<schemas::BasisDay> out;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    schemas::BasisDay d;
    d.date = IsoDate{static_cast<std::int32_t>(*t.col("date").integer(i))};
    d.spot_price = cells::number(t, "spot_price", i);
    d.dom_contract = cells::text(t, "dom_contract", i);
    d.dom_price = cells::number(t, "dom_price", i);
    d.dom_basis = cells::number(t, "dom_basis", i);
    if (auto r = cells::number(t, "dom_basis_rate", i)) d.dom_basis_pct = *r * 100;
    out.push_back(std::move(d));
  }
  std::vector<std::string> notes{std::string(BASIS_EXPLAIN)};
  if (!out.empty() && out.back().spot_price && out.back().dom_price && !out.back().dom_basis)
    notes.emplace_back(UNIT_NOTE);
  if (out.empty()) notes.emplace_back(NO_BASIS_NOTE);
  std::optional<std::int32_t> last;
  if (!out.empty()) last = out.back().date.days;
  return {std::move(out), db_meta(last, "cf", join(notes))};
}

std::vector<std::pair<std::string, double>> latest_basis_rates(Runtime& rt) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& row : rt.duck->rows(
           "SELECT variety, arg_max(dom_basis_rate, date) FROM futures_basis_daily GROUP BY variety")) {
    if (!row[1].is_null()) out.emplace_back(row[0].as_text(), row[1].as_double());
  }
  return out;
}

// ---- spreads -----------------------------------------------------------------------

std::vector<schemas::SpreadDef> parse_spread_defs(std::string_view text) {
  Json doc = parse_json_or_throw(text, "futures_spreads");
  if (!doc.is_array()) throw std::runtime_error("futures_spreads: not a list");
  std::vector<schemas::SpreadDef> out;
  for (const auto& d : doc) {
    schemas::SpreadDef def;
    def.id = d.at("id").get<std::string>();
    def.name = d.at("name").get<std::string>();
    def.kind = d.at("kind").get<std::string>();
    def.unit = d.value("unit", "");
    def.description = d.value("description", "");
    for (const auto& l : d.at("legs")) {
      schemas::SpreadLeg leg;
      if (l.contains("symbol")) leg.symbol = l.at("symbol").get<std::string>();
      if (l.contains("variety")) leg.variety = l.at("variety").get<std::string>();
      if (l.contains("month")) leg.month = l.at("month").get<std::int64_t>();
      leg.coef = l.value("coef", 1.0);
      def.legs.push_back(std::move(leg));
    }
    out.push_back(std::move(def));
  }
  return out;
}

const std::vector<schemas::SpreadDef>& spread_defs() {
  static const std::vector<schemas::SpreadDef> defs = parse_spread_defs(futures_spreads_text());
  return defs;
}

schemas::SpreadDef get_def(std::string_view id) {
  for (const auto& d : spread_defs())
    if (d.id == id) return d;
  throw not_found("价差", std::string(id));
}

std::optional<Contract> pick_contract(const std::vector<Contract>& contracts, int month, std::string_view after) {
  const Contract* best = nullptr;
  for (const auto& c : contracts) {
    if (c.month.size() != 7 || std::atoi(c.month.c_str() + 5) != month) continue;
    if (!(c.month > after)) continue;
    if (!best || c.month < best->month || (c.month == best->month && c.contract < best->contract)) best = &c;
  }
  return best ? std::optional<Contract>(*best) : std::nullopt;
}

SpreadStats spread_stats(const std::vector<std::optional<double>>& values) {
  std::vector<double> v;
  for (const auto& x : values)
    if (x) v.push_back(*x);
  SpreadStats s;
  if (static_cast<int>(v.size()) < SPREAD_MIN_VALUES) return s;
  const double last = v.back();
  double sum = 0;
  for (double x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  double ss = 0;
  for (double x : v) ss += (x - mean) * (x - mean);
  const double sd = std::sqrt(ss / static_cast<double>(v.size() - 1));
  std::size_t at_or_below = 0;
  for (double x : v) at_or_below += x <= last;
  s.mean = mean;
  s.std = sd;
  if (sd > 0) s.zscore = (last - mean) / sd;
  s.percentile_pct = static_cast<double>(at_or_below) / static_cast<double>(v.size()) * 100;
  return s;
}

SpreadPoints inter_series(Runtime& rt, const schemas::SpreadDef& def, int days) {
  std::map<std::int32_t, double> sum;
  std::map<std::int32_t, std::size_t> legs_seen;
  for (const auto& leg : def.legs) {
    Table t = rt.duck->df(
        "SELECT date, COALESCE(NULLIF(settle, 0), close) AS p FROM futures_daily WHERE symbol = ? ORDER BY date DESC "
        "LIMIT ?",
        {leg.symbol.value_or(""), static_cast<std::int64_t>(days)});
    for (std::size_t i = 0; i < t.rows(); ++i) {
      auto p = cells::number(t, "p", i);
      if (!p || *p == 0) continue;
      const auto d = static_cast<std::int32_t>(*t.col("date").integer(i));
      sum[d] += leg.coef * *p;
      ++legs_seen[d];
    }
  }
  SpreadPoints out;
  for (const auto& [d, v] : sum) {
    if (legs_seen[d] != def.legs.size()) continue;
    out.dates.push_back(d);
    out.values.push_back(v);
  }
  if (out.dates.size() > static_cast<std::size_t>(days)) {
    const auto drop = static_cast<std::ptrdiff_t>(out.dates.size() - static_cast<std::size_t>(days));
    out.dates.erase(out.dates.begin(), out.dates.begin() + drop);
    out.values.erase(out.values.begin(), out.values.begin() + drop);
  }
  return out;
}

SpreadPoints calendar_series(Runtime& rt, const schemas::SpreadDef& def, int days) {
  SpreadPoints out;
  if (def.legs.size() < 2 || !def.legs[0].variety) return out;
  const std::string variety = *def.legs[0].variety;
  Table t = rt.duck->df(
      "SELECT date, contract, month, COALESCE(NULLIF(settle, 0), NULLIF(price, 0)) AS p FROM futures_curve_daily "
      "WHERE variety = ? AND date IN (SELECT DISTINCT date FROM futures_curve_daily WHERE variety = ? ORDER BY date "
      "DESC LIMIT ?) ORDER BY date, rowid",
      {variety, variety, static_cast<std::int64_t>(days)});
  std::map<std::int32_t, std::vector<std::pair<Contract, std::optional<double>>>> by_date;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    const auto d = static_cast<std::int32_t>(*t.col("date").integer(i));
    auto& list = by_date[d];
    auto contract = cells::text(t, "contract", i).value_or("");
    auto month = cells::text(t, "month", i);
    if (!month) month = contract_month(contract, d);
    if (!month) continue;
    list.push_back({Contract{contract, *month}, cells::number(t, "p", i)});
  }
  const auto& l1 = def.legs[0];
  const auto& l2 = def.legs[1];
  for (const auto& [d, list] : by_date) {
    std::vector<Contract> contracts;
    for (const auto& [c, p] : list) contracts.push_back(c);
    int y = 0;
    unsigned m = 0, dd = 0;
    civil_from_days(d, y, m, dd);
    char ym[16];
    std::snprintf(ym, sizeof ym, "%04d-%02u", y, m);
    auto price_of = [&](const Contract& c) -> std::optional<double> {
      for (const auto& [cc, p] : list)
        if (cc.contract == c.contract) return p;
      return std::nullopt;
    };
    std::optional<double> value;
    auto first = pick_contract(contracts, static_cast<int>(l1.month.value_or(0)), ym);
    if (first) {
      auto second = pick_contract(contracts, static_cast<int>(l2.month.value_or(0)), first->month);
      if (second) {
        auto p1 = price_of(*first), p2 = price_of(*second);
        if (p1 && p2) value = l1.coef * *p1 + l2.coef * *p2;
      }
    }
    out.dates.push_back(d);
    out.values.push_back(value);
  }
  return out;
}

std::pair<schemas::SpreadSeries, PartMeta> get_spread_series(Runtime& rt, std::string_view id, int days) {
  const schemas::SpreadDef def = get_def(id);
  const bool inter = def.kind == "inter";
  SpreadPoints pts = inter ? inter_series(rt, def, days) : calendar_series(rt, def, days);
  SpreadStats st = spread_stats(pts.values);
  schemas::SpreadSeries s;
  s.id = def.id;
  s.name = def.name;
  for (auto d : pts.dates) s.dates.push_back(IsoDate{d});
  s.values = std::move(pts.values);
  s.mean = st.mean;
  s.std = st.std;
  s.zscore = st.zscore;
  s.percentile_pct = st.percentile_pct;
  std::vector<std::string> notes{std::string(inter ? INTER_NOTE : CAL_NOTE)};
  if (!st.mean) notes.push_back("历史数据不足 " + std::to_string(SPREAD_MIN_VALUES) + " 天");
  std::optional<std::int32_t> last;
  if (!pts.dates.empty()) last = pts.dates.back();
  return {std::move(s), db_meta(last, "cf", join(notes))};
}

}  // namespace qx::derivatives
