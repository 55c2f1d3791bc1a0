// Futures overview, day statistics and the quadrant table.
#include "services/derivatives/futures_overview.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app/runtime.h"
#include "services/derivatives/table_cells.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/db/duck.h"
#include "data/router/source_router.h"
#include "data/store/calendar.h"
#include "services/derivatives/futures_basis.h"
#include "services/market/quotes.h"

namespace qx::derivatives {
namespace {

const log::Logger olog("quibex.futures.overview");

// Snapshots of several dates of every variety in one read: variety -> date -> rows.
using Snapshots = std::map<std::string, std::map<std::int32_t, std::vector<ContractRow>>, std::less<>>;

Snapshots load_snapshots(Runtime& rt, const std::vector<std::int32_t>& dates) {
  Snapshots out;
  if (!rt.duck || dates.empty()) return out;
  std::vector<db::Value> ds;
  for (auto d : dates) ds.emplace_back(db::DateDays{d});
  Table t = rt.duck->df(
      "SELECT variety, date, contract, month, price, settle, volume, oi FROM futures_curve_daily "
      "WHERE date = ANY(?) ORDER BY rowid",
      {db::Value(std::move(ds))});
  for (std::size_t i = 0; i < t.rows(); ++i) {
    ContractRow r;
    r.contract = std::string(t.col("contract").text(i).value_or(""));
    if (auto m = t.col("month").text(i)) r.month = std::string(*m);
    r.price = cells::finite(t.col("price").number(i));
    r.settle = cells::finite(t.col("settle").number(i));
    r.volume = cells::finite(t.col("volume").number(i));
    r.oi = cells::finite(t.col("oi").number(i));
    out[std::string(t.col("variety").text(i).value_or(""))][static_cast<std::int32_t>(*t.col("date").integer(i))]
        .push_back(std::move(r));
  }
  return out;
}

const std::vector<ContractRow>& rows_at(const Snapshots& s, std::string_view variety, std::int32_t date) {
  static const std::vector<ContractRow> none;
  auto v = s.find(variety);
  if (v == s.end()) return none;
  auto d = v->second.find(date);
  return d == v->second.end() ? none : d->second;
}

QxError bad_sector() {
  std::string ids;
  for (auto s : SECTORS) ids += (ids.empty() ? "" : "、") + std::string(s);
  Json err = Json::object();
  err["path"] = "sector";
  err["message"] = ids;
  Json detail = Json::object();
  detail["errors"] = Json::array({err});
  return bad_request("板块不存在", detail);
}

std::size_t sector_rank(std::string_view sector) {
  auto it = std::find(SECTORS.begin(), SECTORS.end(), sector);
  return static_cast<std::size_t>(it - SECTORS.begin());
}

PartMeta eod_part(std::optional<std::int32_t> eod) {
  if (!eod) {
    PartMeta m;
    m.note = std::string(NO_EOD_NOTE);
    return m;
  }
  return db_meta(*eod, "cf");
}

}  // namespace

std::optional<std::string> classify(std::optional<double> price_change_pct, std::optional<double> oi_change_pct) {
  if (!price_change_pct || !oi_change_pct) return std::nullopt;
  const double p = pct_for_compare(*price_change_pct), o = pct_for_compare(*oi_change_pct);
  if (std::fabs(p) < QUADRANT_PRICE_PCT || std::fabs(o) < QUADRANT_OI_PCT) return std::nullopt;
  if (o > 0) return p > 0 ? "long_build" : "short_build";
  return p > 0 ? "short_cover" : "long_exit";
}

std::optional<EodStats> eod_stats(const std::vector<ContractRow>& day, const std::vector<ContractRow>& prev) {
  if (day.empty() || prev.empty()) return std::nullopt;
  const ContractRow* dom = &day.front();
  for (const auto& r : day)
    if (r.oi.value_or(0) > dom->oi.value_or(0)) dom = &r;
  EodStats s;
  s.dom_contract = dom->contract;
  const ContractRow* before = nullptr;
  for (const auto& r : prev)
    if (r.contract == dom->contract) before = &r;
  auto now_px = px(*dom);
  auto then_px = before ? px(*before) : std::nullopt;
  if (now_px && then_px) s.price_change_pct = (*now_px / *then_px - 1) * 100;
  double prev_oi = 0;
  for (const auto& r : day) s.oi += r.oi.value_or(0);
  for (const auto& r : prev) prev_oi += r.oi.value_or(0);
  s.oi_change = s.oi - prev_oi;
  if (prev_oi != 0) s.oi_change_pct = s.oi_change / prev_oi * 100;
  s.quadrant = classify(s.price_change_pct, s.oi_change_pct);
  return s;
}

std::optional<EodStats> variety_eod_stats(Runtime& rt, std::string_view code, std::int32_t date) {
  const std::int32_t p = prev_trading_day("cn", date);
  return eod_stats(curve_rows(rt, code, date), curve_rows(rt, code, p));
}

std::pair<std::map<std::string, SpotRow>, PartMeta> realtime_spot(Runtime& rt, const std::vector<Variety>& varieties) {
  std::map<std::string, SpotRow> out;
  std::optional<PartMeta> meta;
  int failed = 0;
  FetchOptions o;
  o.ttl_s = 30;
  auto take = [&](const Table& t, std::size_t i) {
    SpotRow r;
    r.price = cells::finite(t.col("price").number(i));
    r.change_pct = cells::finite(t.col("change_pct").number(i));
    r.volume = cells::finite(t.col("volume").number(i));
    return r;
  };
  std::vector<std::string> codes;
  std::vector<const Variety*> commodities;
  for (const auto& v : varieties)
    if (!v.is_financial()) codes.push_back(v.main_symbol.substr(3)), commodities.push_back(&v);
  if (!codes.empty()) {
    try {
      if (!rt.router) throw QxError("SOURCE_UNAVAILABLE", 503, "行情数据源未就绪");
      FetchResult r = rt.router->fetch("cf.main_spot", Json{{"codes", codes}, {"market", "CF"}}, o);
      const Table& t = *r.df;
      for (std::size_t i = 0; i < t.rows(); ++i)
        if (auto s = t.col("symbol").text(i)) out[std::string(*s)] = take(t, i);
      meta = part_meta_from(r.source, r.as_of, r.delay, r.stale);
    } catch (const QxError& e) {
      olog.info("commodity main quotes unavailable: {}", e.message());
      failed += static_cast<int>(codes.size());
    }
  }
  for (const auto& v : varieties) {
    if (!v.is_financial()) continue;
    try {
      if (!rt.router) throw QxError("SOURCE_UNAVAILABLE", 503, "行情数据源未就绪");
      FetchResult r =
          rt.router->fetch("cf.main_spot", Json{{"codes", Json::array({v.main_symbol.substr(3)})}, {"market", "FF"}}, o);
      const Table& t = *r.df;
      if (t.rows() == 0) continue;
      SpotRow row = take(t, 0);
      std::optional<double> prev = t.has("prev_settle") ? cells::finite(t.col("prev_settle").number(0)) : std::nullopt;
      if (!prev) prev = prev_settle(rt, v.main_symbol, current_session_date("cn", rt.now()));
      row.change_pct = (row.price && prev && *prev != 0) ? std::optional<double>((*row.price / *prev - 1) * 100)
                                                          : std::nullopt;
      out[v.main_symbol] = row;
      if (!meta) meta = part_meta_from(r.source, r.as_of, r.delay, r.stale);
    } catch (const QxError& e) {
      olog.info("{} quote unavailable: {}", v.main_symbol, e.message());
      ++failed;
    }
  }
  if (!meta) {
    PartMeta m;
    m.stale = true;
    m.note = std::string(NO_LIVE_NOTE);
    return {std::move(out), std::move(m)};
  }
  if (failed > 0) meta->note = std::to_string(failed) + " 个品种的实时行情获取失败";
  return {std::move(out), std::move(*meta)};
}

std::pair<std::vector<schemas::FutRow>, Meta> overview(Runtime& rt, const std::optional<std::string>& sector) {
  if (sector && std::find(SECTORS.begin(), SECTORS.end(), *sector) == SECTORS.end()) throw bad_sector();
  std::vector<Variety> vs;
  for (auto& v : load_varieties())
    if (!sector || v.sector == *sector) vs.push_back(std::move(v));
  auto [spot, spot_meta] = realtime_spot(rt, vs);
  const auto eod = last_curve_date(rt);
  std::map<std::string, double> rates;
  for (auto& [code, rate] : latest_basis_rates(rt)) rates[code] = rate;
  Snapshots snaps;
  std::int32_t prev = 0;
  if (eod) {
    prev = prev_trading_day("cn", *eod);
    snaps = load_snapshots(rt, {*eod, prev});
  }
  struct Ranked {
    schemas::FutRow row;
    std::size_t rank;
    double weight;
    std::size_t order;
  };
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < vs.size(); ++i) {
    const Variety& v = vs[i];
    schemas::FutRow r;
    r.variety = v.code;
    r.name = v.name;
    r.sector = v.sector;
    r.main_symbol = v.main_symbol;
    if (auto it = spot.find(v.main_symbol); it != spot.end()) {
      r.price = it->second.price;
      r.change_pct = it->second.change_pct;
      r.volume = it->second.volume;
    }
    if (eod) {
      const auto& today = rows_at(snaps, v.code, *eod);
      if (auto st = eod_stats(today, rows_at(snaps, v.code, prev))) {
        r.oi = st->oi;
        r.oi_change = st->oi_change;
        r.oi_change_pct = st->oi_change_pct;
        r.quadrant = st->quadrant;
        r.eod_date = IsoDate{*eod};
      }
      r.structure = curve_shape(today, *eod).structure;
    }
    if (auto it = rates.find(v.code); it != rates.end()) r.basis_pct = it->second * 100;
    const double weight =
        v.multiplier ? r.oi.value_or(0) * r.price.value_or(0) * *v.multiplier : r.oi.value_or(0);
    ranked.push_back({std::move(r), sector_rank(v.sector), weight, i});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.order < b.order;
  });
  std::vector<schemas::FutRow> rows;
  for (auto& x : ranked) rows.push_back(std::move(x.row));
  NamedMap<PartMeta> parts;
  parts.set("realtime", spot_meta);
  parts.set("eod", eod_part(eod));
  return {std::move(rows), merge_meta(parts)};
}

std::pair<std::vector<schemas::QuadrantRow>, Meta> oi_quadrant(Runtime& rt, std::optional<std::int32_t> date) {
  const auto day = date ? date : last_curve_date(rt);
  Snapshots snaps;
  std::int32_t prev = 0;
  if (day) {
    prev = prev_trading_day("cn", *day);
    snaps = load_snapshots(rt, {*day, prev});
  }
  std::vector<schemas::QuadrantRow> rows;
  for (const auto& v : load_varieties()) {
    schemas::QuadrantRow r;
    r.variety = v.code;
    r.name = v.name;
    r.sector = v.sector;
    if (day) {
      if (auto st = eod_stats(rows_at(snaps, v.code, *day), rows_at(snaps, v.code, prev))) {
        r.price_change_pct = st->price_change_pct;
        r.oi_change_pct = st->oi_change_pct;
        r.quadrant = st->quadrant;
      }
    }
    rows.push_back(std::move(r));
  }
  NamedMap<PartMeta> parts;
  parts.set("eod", eod_part(day));
  return {std::move(rows), merge_meta(parts)};
}

}  // namespace qx::derivatives
