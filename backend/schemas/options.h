// Records of the option routes (/api/v1/options): chain rows and chains,
// expiries and the term structure, the IV history, the sell-put screen with
// its parameters, the sell-put pool and the wheel ledger, with the routes'
// parameter and body records. The option services build these records
// directly, so each lives here once. Volatilities and greeks are fractions.
// Plain values; safe to share read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"
#include "data/symbols.h"

namespace qx::schemas {

// Gives option data its shape on the way into and out of the option routes. Queries and request
// bodies mostly carry a rules function that bounds their fields; the answer records have none, so
// whoever builds them must fill them correctly. Answers nest: a chain holds rows, a screen result
// holds its rows and the underlyings it skipped, and a wheel cycle holds its legs and their
// summary. Throughout, an empty optional means that a figure is absent, which is not the same as
// 0.
inline constexpr std::size_t MAX_OPTION_NOTE = 500;
// What a wheel leg can hold: a price, strike or premium per share up to a
// million (the dearest shares trade below that), up to ten million contracts
// or shares, fees up to a hundred million. Their products stay far inside the
// double range, so a cycle's premium, profit and capital are always numbers.
inline constexpr double MAX_WHEEL_PRICE = 1e6;
// At both limits one leg is worth 1e6 * 1e7 = 1e13. Doubles of that size lie about 0.002 apart, so
// even there a cent still registers.
inline constexpr double MAX_WHEEL_QTY = 1e7;
inline constexpr double MAX_WHEEL_FEES = 1e8;

// ---- chains ---------------------------------------------------------------

struct OptionRow {
  std::string contract;
  std::string cp;  // "C" or "P"
  double strike = 0;
  IsoDate expiry;
  std::int64_t dte = 0;
  // An empty field means the figure is missing, while a bid or volume of 0 is a real reading. iv
  // is a fraction, so 0.25 is 25 %, but spread_pct is in percent.
  std::optional<double> bid, ask, last, mid, iv, delta, gamma, theta, vega, oi, volume, spread_pct;
  bool itm = false;
  // The 0 is only a starting value and must be replaced: a quote is per unit of the underlying, so
  // a price of 1.20 with a multiplier of 100 costs 120 per contract.
  double multiplier = 0;
  std::string greeks_source;  // "source" or "computed"
};
QX_RECORD(OptionRow, contract, cp, strike, expiry, dte, bid, ask, last, mid, iv, delta, gamma, theta, vega, oi, volume,
          spread_pct, itm, multiplier, greeks_source)

struct OptionUnderlying {
  std::string symbol;
  std::string name;
  std::string market;
  double multiplier = 0;
  std::string source;
};
QX_RECORD(OptionUnderlying, symbol, name, market, multiplier, source)

struct Expiry {
  IsoDate expiry;
  // A stored count that nothing here derives from expiry, so set the two together. It holds only
  // for the day it was worked out.
  std::int64_t dte = 0;
};
QX_RECORD(Expiry, expiry, dte)

struct TermPoint {
  IsoDate expiry;
  std::int64_t dte = 0;
  // Optional, unlike the totals below: an expiry with no trades has a volume of 0, but without
  // usable quotes it has no volatility at all.
  std::optional<double> atm_iv;
  double call_oi = 0, put_oi = 0, call_volume = 0, put_volume = 0;
};
QX_RECORD(TermPoint, expiry, dte, atm_iv, call_oi, put_oi, call_volume, put_volume)

struct TermStructure {
  std::string underlying;
  std::optional<double> underlying_price;
  std::optional<double> iv30;
  std::vector<TermPoint> points;
};
QX_RECORD(TermStructure, underlying, underlying_price, iv30, points)

struct OptionChain {
  std::string underlying;
  std::optional<double> underlying_price;
  std::optional<double> iv30;
  IsoDate expiry;
  std::vector<OptionRow> rows;
};
QX_RECORD(OptionChain, underlying, underlying_price, iv30, expiry, rows)

struct IvHistory {
  std::string underlying;
  std::vector<IsoDate> dates;
  // The elements are optional so that a day without a value keeps its place and index i means the
  // same day in dates and in each series. Dropping a gap would shift the later values onto wrong
  // dates.
  std::vector<std::optional<double>> iv30, hv20, hv60;
  std::optional<double> current_iv30, ivr, ivp;
  std::optional<std::string> note;
};
QX_RECORD(IvHistory, underlying, dates, iv30, hv20, hv60, current_iv30, ivr, ivp, note)

// ---- sell-put screen ------------------------------------------------------

struct SellPutParams {
  std::string market = "us";
  std::string pool = "both";
  std::int64_t dte_min = 30, dte_max = 45;
  // A put's delta runs from -1 to 0, while these bounds must lie in 0 to 1, so they describe its
  // size: 0.15 to 0.3 stands for deltas from -0.3 to -0.15.
  double delta_min = 0.15, delta_max = 0.3;
  double min_oi = 100;
  double min_volume = 0;
  // In percent, like OptionRow::spread_pct: 15 means 15 %, and 0.15 would shut out nearly every
  // contract.
  double max_spread_pct = 15;
  // Has no default, so leaving it out sets no floor. A floor of 0 is a different request, since a
  // row whose ivr is unknown cannot be compared with it.
  std::optional<double> min_ivr;
  std::string quality = "none";
  std::string capital_mode = "cash";
  std::string sort = "annualized";
  std::int64_t limit = 200;
  // ge and le include their bounds and gt does not: a dte_min of 0 is accepted, a max_spread_pct
  // of 0 is refused.
  static void rules(schema::Rules<SellPutParams>& r) {
    r(&SellPutParams::market).one_of({"us", "cn"}).with_default();
    r(&SellPutParams::pool).one_of({"watchlist", "pool", "both"}).with_default();
    r(&SellPutParams::dte_min).ge(0).le(365).with_default();
    r(&SellPutParams::dte_max).ge(0).le(365).with_default();
    r(&SellPutParams::delta_min).ge(0).le(1).with_default();
    r(&SellPutParams::delta_max).ge(0).le(1).with_default();
    r(&SellPutParams::min_oi).ge(0).with_default();
    r(&SellPutParams::min_volume).ge(0).with_default();
    r(&SellPutParams::max_spread_pct).gt(0).with_default();
    r(&SellPutParams::min_ivr).ge(0).le(100);
    r(&SellPutParams::quality).one_of({"none", "basic", "strict"}).with_default();
    r(&SellPutParams::capital_mode).one_of({"cash", "margin"}).with_default();
    r(&SellPutParams::sort).one_of({"annualized", "cushion", "ivr"}).with_default();
    r(&SellPutParams::limit).ge(1).le(1000).with_default();
  }
};
QX_RECORD(SellPutParams, market, pool, dte_min, dte_max, delta_min, delta_max, min_oi, min_volume, max_spread_pct,
          min_ivr, quality, capital_mode, sort, limit)

struct SupportInfo {
  double price = 0;
  double distance_pct = 0;
  double strength = 0;
};
QX_RECORD(SupportInfo, price, distance_pct, strength)

struct EventFlag {
  std::string type;  // "earnings" or "ex_dividend"
  IsoDate date;
};
QX_RECORD(EventFlag, type, date)

struct SellPutRow {
  std::string underlying;
  std::string name;
  double underlying_price = 0;
  std::string contract;
  double strike = 0;
  IsoDate expiry;
  std::int64_t dte = 0;
  std::optional<double> bid, ask;
  // premium, delta and spread_pct are plain numbers here but optional in OptionRow. A contract
  // lacking one of them cannot be shown truthfully as a row, because the gap would read as 0.
  double premium = 0;
  std::optional<double> iv, ivr;
  double delta = 0;
  std::optional<double> annualized_pct;  // null at 0 days to expiry
  std::optional<double> cushion_pct;
  double breakeven = 0;
  std::optional<double> otm_prob_ratio;
  double capital = 0;
  // Empty when there is no support level to show; a SupportInfo full of zeros would claim a
  // support at price 0.
  std::optional<SupportInfo> support;
  std::vector<EventFlag> events;
  std::optional<double> oi, volume;
  double spread_pct = 0;
  std::vector<std::string> flags;
};
QX_RECORD(SellPutRow, underlying, name, underlying_price, contract, strike, expiry, dte, bid, ask, premium, iv, ivr,
          delta, annualized_pct, cushion_pct, breakeven, otm_prob_ratio, capital, support, events, oi, volume,
          spread_pct, flags)

struct SkippedUnderlying {
  std::string underlying;
  std::string reason;
};
QX_RECORD(SkippedUnderlying, underlying, reason)

struct SellPutResult {
  ZonedTime as_of;
  std::vector<SellPutRow> rows;
  // Lists underlyings that were left out, each with its reason, so that a client can tell "not
  // examined" from "examined, but nothing matched".
  std::vector<SkippedUnderlying> skipped;
  std::string risk_note;
};
QX_RECORD(SellPutResult, as_of, rows, skipped, risk_note)

// ---- pool -------------------------------------------------------------------

struct PoolItem {
  std::string symbol;
  std::string name;
  std::optional<std::int64_t> max_contracts;
  std::optional<double> max_capital;
  std::optional<std::string> note;
  ZonedTime added_at;
};
QX_RECORD(PoolItem, symbol, name, max_contracts, max_capital, note, added_at)

struct PoolIn {
  std::string symbol;
  std::optional<std::int64_t> max_contracts;
  std::optional<double> max_capital;
  std::optional<std::string> note;
  static void rules(schema::Rules<PoolIn>& r) {
    r(&PoolIn::symbol).read_as(data::read_symbol).min_length(1).max_length(32).doc("标的代码");
    // At least 1, so a cap of 0 contracts cannot be sent; leave the field out to state no cap.
    // max_capital likewise has to be above 0.
    r(&PoolIn::max_contracts).ge(1).doc("最多张数");
    r(&PoolIn::max_capital).gt(0).doc("最多占用资金");
    r(&PoolIn::note).max_length(MAX_OPTION_NOTE).doc("备注");
  }
};
QX_RECORD(PoolIn, symbol, max_contracts, max_capital, note)

// ---- wheel ledger -----------------------------------------------------------

struct WheelLegIn {
  std::string type;
  IsoDate date;
  // contract, strike and expiry are optional because stock, dividend and fee legs have no option
  // behind them.
  std::optional<std::string> contract;
  std::optional<double> strike;
  std::optional<IsoDate> expiry;
  // Never negative: the direction comes from type. Selling two puts is "sell_put" with qty 2, not
  // -2.
  double qty = 0;
  double price = 0;
  double fees = 0;
  std::optional<std::string> note;
  // price and fees fall back to 0, which suits legs such as "put_expired" where no money changes
  // hands. type and qty have no such default, so their initial values are not offered as input
  // defaults.
  static void rules(schema::Rules<WheelLegIn>& r) {
    r(&WheelLegIn::type)
        .one_of({"sell_put", "buy_to_close_put", "put_expired", "put_assigned", "sell_call", "buy_to_close_call",
                 "call_expired", "call_assigned", "buy_stock", "sell_stock", "dividend", "fee"})
        .doc("记录类型");
    r(&WheelLegIn::contract).max_length(64);
    r(&WheelLegIn::strike).gt(0).le(MAX_WHEEL_PRICE);
    r(&WheelLegIn::qty).ge(0).le(MAX_WHEEL_QTY);
    r(&WheelLegIn::price).ge(0).le(MAX_WHEEL_PRICE).with_default();
    r(&WheelLegIn::fees).ge(0).le(MAX_WHEEL_FEES).with_default();
    r(&WheelLegIn::note).max_length(MAX_OPTION_NOTE);
  }
};
QX_RECORD(WheelLegIn, type, date, contract, strike, expiry, qty, price, fees, note)

struct WheelLeg {
  std::int64_t id = 0;
  // Ties the leg to its WheelCycle::id. Apart from this and id the members match WheelLegIn, so a
  // field added to one belongs in the other too.
  std::int64_t cycle_id = 0;
  std::string type;
  IsoDate date;
  std::optional<std::string> contract;
  std::optional<double> strike;
  std::optional<IsoDate> expiry;
  double qty = 0;
  double price = 0;
  double fees = 0;
  std::optional<std::string> note;
};
QX_RECORD(WheelLeg, id, cycle_id, type, date, contract, strike, expiry, qty, price, fees, note)

struct WheelSummary {
  double premium_collected = 0;
  double premium_paid = 0;
  double realized_pnl = 0;
  double shares_held = 0;
  std::optional<double> stock_cost_basis;
  // Starts at 1, not 0, so that a yearly rate worked out from a fresh summary does not divide by
  // zero.
  std::int64_t days = 1;
  double capital_peak = 0;
  // Empty when no rate can be given, for example with no capital to measure the profit against.
  std::optional<double> annualized_pct;
};
QX_RECORD(WheelSummary, premium_collected, premium_paid, realized_pnl, shares_held, stock_cost_basis, days,
          capital_peak, annualized_pct)

struct WheelCycle {
  std::int64_t id = 0;
  std::string symbol;
  std::string status;
  IsoDate started_at;
  std::optional<IsoDate> closed_at;
  std::optional<std::string> note;
  std::vector<WheelLeg> legs;
  // Held as plain values beside the legs, with nothing here linking the two. After a leg is added,
  // changed or removed, the summary must be worked out again.
  WheelSummary summary;
};
QX_RECORD(WheelCycle, id, symbol, status, started_at, closed_at, note, legs, summary)

struct WheelCycleIn {
  std::string symbol;
  std::optional<std::string> note;
  static void rules(schema::Rules<WheelCycleIn>& r) {
    r(&WheelCycleIn::symbol).read_as(data::read_symbol).min_length(1).max_length(32).doc("标的代码");
    r(&WheelCycleIn::note).max_length(MAX_OPTION_NOTE);
  }
};
QX_RECORD(WheelCycleIn, symbol, note)

struct WheelCyclePatch {
  std::optional<std::string> status;
  std::optional<std::string> note;  // sent as null: cleared; left out: kept
  static void rules(schema::Rules<WheelCyclePatch>& r) {
    r(&WheelCyclePatch::status).one_of({"open", "closed"});
    r(&WheelCyclePatch::note).max_length(MAX_OPTION_NOTE);
  }
};
QX_RECORD(WheelCyclePatch, status, note)

// ---- route parameters -------------------------------------------------------

struct UnderlyingsQuery {
  std::string market = "us";
  static void rules(schema::Rules<UnderlyingsQuery>& r) {
    r(&UnderlyingsQuery::market).one_of({"us", "cn"}).with_default();
  }
};
QX_RECORD(UnderlyingsQuery, market)

struct UnderlyingQuery {
  std::string underlying;
  static void rules(schema::Rules<UnderlyingQuery>& r) {
    r(&UnderlyingQuery::underlying).read_as(data::read_symbol).min_length(1).max_length(32).doc("标的代码");
  }
};
QX_RECORD(UnderlyingQuery, underlying)

struct ChainQuery {
  std::string underlying;
  // When left out, the expiry nearest to 30 days is used: with expiries 24 and 38 days away, the
  // distances are 6 and 8, so the first is taken.
  std::optional<IsoDate> expiry;
  // The query says "put" or "call" while OptionRow::cp holds "P" or "C", so a filter has to
  // translate between them and not compare the texts directly.
  std::string cp = "both";
  static void rules(schema::Rules<ChainQuery>& r) {
    r(&ChainQuery::underlying).read_as(data::read_symbol).min_length(1).max_length(32).doc("标的代码");
    r(&ChainQuery::expiry).years_ahead(3).doc("到期日（默认最接近 30 天的到期日）");
    r(&ChainQuery::cp).one_of({"put", "call", "both"}).with_default();
  }
};
QX_RECORD(ChainQuery, underlying, expiry, cp)

struct IvQuery {
  std::string underlying;
  std::int64_t days = 365;
  static void rules(schema::Rules<IvQuery>& r) {
    r(&IvQuery::underlying).read_as(data::read_symbol).min_length(1).max_length(32);
    // The upper bound is five years of 365 days.
    r(&IvQuery::days).ge(1).le(1825).with_default();
  }
};
QX_RECORD(IvQuery, underlying, days)

struct SnapshotRefreshIn {
  // Leaving this out selects the default set, the US range and five Shanghai-listed ETFs. An empty
  // list is a different value, so test the optional itself and not only the list's size.
  std::optional<std::vector<std::string>> underlyings;
  static void rules(schema::Rules<SnapshotRefreshIn>& r) {
    r(&SnapshotRefreshIn::underlyings)
        .read_as(data::read_symbol)
        .max_length(200)
        .doc("要刷新的标的（默认美股范围和 5 只上交所 ETF）");
  }
};
QX_RECORD(SnapshotRefreshIn, underlyings)

struct PoolPath {
  std::string symbol;
  // Reads the code the same way as PoolIn::symbol, so that a path finds the item under the symbol
  // it was added with.
  static void rules(schema::Rules<PoolPath>& r) { r(&PoolPath::symbol).read_as(data::read_symbol); }
};
QX_RECORD(PoolPath, symbol)

struct WheelListQuery {
  // No default: leaving it out asks for no particular status, which differs from asking for
  // "open".
  std::optional<std::string> status;
  static void rules(schema::Rules<WheelListQuery>& r) { r(&WheelListQuery::status).one_of({"open", "closed"}); }
};
QX_RECORD(WheelListQuery, status)

struct CyclePath {
  std::int64_t cycle_id = 0;
};
QX_RECORD(CyclePath, cycle_id)

struct LegPath {
  std::int64_t cycle_id = 0;
  // Comes with cycle_id so that the leg can be matched against its own WheelLeg::cycle_id as well
  // as found by id.
  std::int64_t leg_id = 0;
};
QX_RECORD(LegPath, cycle_id, leg_id)

}  // namespace qx::schemas
