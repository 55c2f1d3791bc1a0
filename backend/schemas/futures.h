// Records of the futures and crypto routes (/api/v1/futures, /api/v1/crypto):
// variety table, term curves, basis, spreads, overview and quadrant,
// positioning reports, international commodities and crypto funding, and
// their queries. The derivatives services build these records directly.
// Plain values; safe to share read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"

namespace qx::schemas {

// Gives futures and crypto data its answer shapes, from single rows up to nested records such as a
// FutCurve with its points and comparison curves, or a Radar with its sections and items. Measured
// numbers are mostly optional, so a gap can be answered as null instead of a false zero.
// SpreadSeries and CotSeries are stored by column, with values matched to dates by index. The
// query records carry their defaults as member initialisers and their limits in rules functions.
struct Variety {
  std::string code, name, exchange, sector;
  std::optional<double> multiplier, tick;
  std::optional<std::string> night_end;  // "HH:MM"; null without night session or unknown
  std::string main_symbol;
  bool verified = false;
};
QX_RECORD(Variety, code, name, exchange, sector, multiplier, tick, night_end, main_symbol, verified)

struct CurvePoint {
  std::string contract;
  std::string month;
  std::optional<double> price, settle, oi, volume;
  // Compares the six members in order. Two null prices are equal, null and 0 are not, and a NaN
  // price makes a point unequal even to its own copy.
  bool operator==(const CurvePoint&) const = default;
};
QX_RECORD(CurvePoint, contract, month, price, settle, oi, volume)

struct CurveCompare {
  std::string label;
  IsoDate date;
  std::vector<CurvePoint> points;
};
QX_RECORD(CurveCompare, label, date, points)

struct FutCurve {
  std::string variety, name;
  IsoDate date;
  std::vector<CurvePoint> points;
  std::optional<std::string> structure;  // contango, backwardation, flat
  std::optional<double> near_far_pct;
  // Each comparison brings its own date and points, and nothing ties its length to the main curve,
  // so match points by contract or month and not by index.
  std::vector<CurveCompare> compare;
};
QX_RECORD(FutCurve, variety, name, date, points, structure, near_far_pct, compare)

struct BasisDay {
  IsoDate date;
  std::optional<double> spot_price;
  std::optional<std::string> dom_contract;
  std::optional<double> dom_price, dom_basis, dom_basis_pct;
};
QX_RECORD(BasisDay, date, spot_price, dom_contract, dom_price, dom_basis, dom_basis_pct)

struct SpreadLeg {
  // A leg is named either by symbol or by variety and month. The record itself accepts both or
  // neither, so the code that builds a leg has to fill the pair that fits the kind of its
  // SpreadDef.
  std::optional<std::string> symbol;   // inter-commodity legs
  std::optional<std::string> variety;  // calendar legs
  std::optional<std::int64_t> month;   // calendar legs: delivery month 1-12
  // A leg built without a factor counts as 1, not 0; a negative or scaled leg must set it.
  double coef = 1;
};
QX_RECORD(SpreadLeg, symbol, variety, month, coef)

struct SpreadDef {
  std::string id, name, kind;  // kind: calendar, inter
  std::vector<SpreadLeg> legs;
  std::string unit, description;
};
QX_RECORD(SpreadDef, id, name, kind, legs, unit, description)

struct SpreadSeries {
  std::string id, name;
  std::vector<IsoDate> dates;
  // Runs in step with dates. A missing value must stay as null, not be skipped: with three dates
  // and values 12, null, 15, dropping the null would move 15 to the second date.
  std::vector<std::optional<double>> values;
  std::optional<double> mean, std, zscore, percentile_pct;
};
QX_RECORD(SpreadSeries, id, name, dates, values, mean, std, zscore, percentile_pct)

struct FutRow {
  std::string variety, name, sector, main_symbol;
  std::optional<double> price, change_pct, oi, oi_change, oi_change_pct, volume;
  std::optional<std::string> quadrant, structure;
  std::optional<double> basis_pct;
  std::optional<IsoDate> eod_date;
};
QX_RECORD(FutRow, variety, name, sector, main_symbol, price, change_pct, oi, oi_change, oi_change_pct, volume, quadrant,
          structure, basis_pct, eod_date)

struct QuadrantRow {
  std::string variety, name, sector;
  std::optional<double> price_change_pct, oi_change_pct;
  std::optional<std::string> quadrant;
};
QX_RECORD(QuadrantRow, variety, name, sector, price_change_pct, oi_change_pct, quadrant)

struct CotSeries {
  std::string market_code, name;
  std::vector<IsoDate> dates;
  // Six columns that share the index of dates; add one entry to each per date, null where there is
  // no figure, or the later rows slip.
  std::vector<std::optional<double>> oi, nc_long, nc_short, nc_net, comm_net, nc_net_oi_pct;
  // One figure for the whole series, not a column.
  std::optional<double> cot_index_pct;
};
QX_RECORD(CotSeries, market_code, name, dates, oi, nc_long, nc_short, nc_net, comm_net, nc_net_oi_pct, cot_index_pct)

struct FundingRow {
  std::string exchange, symbol;
  // Not optional, unlike mark_price: a rate that was never set is answered as 0 and looks like a
  // real zero rate, so build a row once the rate is known.
  double rate_pct = 0, annualized_pct = 0;
  std::optional<ZonedTime> next_funding_time;
  std::optional<double> mark_price;
};
QX_RECORD(FundingRow, exchange, symbol, rate_pct, annualized_pct, next_funding_time, mark_price)

struct GlobalCommodity {
  std::string symbol, name;
  std::optional<double> price, change_pct, price_cny;
  std::optional<ZonedTime> ts;
};
QX_RECORD(GlobalCommodity, symbol, name, price, change_pct, price_cny, ts)

// ---- queries -----------------------------------------------------------------

struct FutOverviewQuery {
  std::optional<std::string> sector;
  static void rules(schema::Rules<FutOverviewQuery>& r) { r(&FutOverviewQuery::sector).doc("板块"); }
};
QX_RECORD(FutOverviewQuery, sector)

struct FutQuadrantQuery {
  std::optional<IsoDate> date;
};
QX_RECORD(FutQuadrantQuery, date)

struct CotQuery {
  std::optional<std::string> codes;
  std::int64_t weeks = 156;
  static void rules(schema::Rules<CotQuery>& r) {
    r(&CotQuery::codes).doc("CFTC 代码，逗号分隔");
    // Both ends count: 4 and 520 are accepted, 3 and 521 are not. The default of 156 is 3 times 52
    // weeks, about three years, and has to stay inside the range if either is changed.
    r(&CotQuery::weeks).ge(4).le(520).with_default();
  }
};
QX_RECORD(CotQuery, codes, weeks)

struct SpreadQuery {
  std::string spread_id;
  std::int64_t days = 500;
  // The default of 500 lies inside 20 to 2000; spread_id has no rule here.
  static void rules(schema::Rules<SpreadQuery>& r) { r(&SpreadQuery::days).ge(20).le(2000).with_default(); }
};
QX_RECORD(SpreadQuery, spread_id, days)

struct CurveQuery {
  std::string variety;
  std::optional<IsoDate> date;
};
QX_RECORD(CurveQuery, variety, date)

struct BasisQuery {
  std::string variety;
  std::int64_t days = 250;
  static void rules(schema::Rules<BasisQuery>& r) { r(&BasisQuery::days).ge(5).le(1000).with_default(); }
};
QX_RECORD(BasisQuery, variety, days)

struct FundingQuery {
  // One string, not a list; splitting at the commas is left to the code that uses the query.
  std::string symbols = "BTC,ETH,SOL";
  static void rules(schema::Rules<FundingQuery>& r) { r(&FundingQuery::symbols).with_default().doc("逗号分隔"); }
};
QX_RECORD(FundingQuery, symbols)

// The opportunity radar: fixed sections of extreme signals read from stored data.
struct RadarItem {
  std::string kind, title, detail, name;
  std::optional<std::string> symbol;
  std::optional<double> value;
  bool watch = false;
  std::optional<IsoDate> day;
  std::optional<std::string> pm_id;
};
QX_RECORD(RadarItem, kind, title, detail, name, symbol, value, watch, day, pm_id)

struct RadarSection {
  std::string key, title;
  // Held apart from items, and the record does not keep the two in step, so adding an item does
  // not raise it.
  std::int64_t total = 0;
  std::vector<RadarItem> items;
};
QX_RECORD(RadarSection, key, title, total, items)

struct Radar {
  std::vector<RadarSection> sections;
  std::vector<std::string> notes;
};
QX_RECORD(Radar, sections, notes)

}  // namespace qx::schemas
