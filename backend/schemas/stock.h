// Records of the stock detail routes (/api/v1/stock/{symbol}/...): chips and
// volume profile, money flows and southbound holdings, dragon-tiger list,
// margin and holders, fundamentals, peers and valuation history, the summary
// blocks, the overview with indicator states, and US ownership; with the
// routes' parameter records. The services in services/market build these
// records directly, so each lives here once.
// Plain values; safe to share read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"
#include "data/symbols.h"
#include "schemas/analysis.h"
#include "schemas/securities.h"
#include "services/market/quotes.h"

namespace qx::schemas {

// ---- parameters ------------------------------------------------------------

struct StockPath {
  // Kept as text after data::read_symbol has handled the raw parameter, so code receiving this
  // record does not parse the symbol again.
  std::string symbol;
  static void rules(schema::Rules<StockPath>& r) {
    // min_length(1) rules out an empty symbol in addition to whatever read_symbol checks; the
    // query records below that carry a symbol use the same pair.
    r(&StockPath::symbol).read_as(data::read_symbol).min_length(1).doc("证券代码");
  }
};
QX_RECORD(StockPath, symbol)

struct ChipsQuery {
  std::string symbol;
  // Left null when the caller gives no date, so the choice of the latest trading day is up to the
  // code that handles the query.
  std::optional<IsoDate> date;
  std::int64_t lookback = 250;
  static void rules(schema::Rules<ChipsQuery>& r) {
    r(&ChipsQuery::symbol).read_as(data::read_symbol).min_length(1);
    r(&ChipsQuery::date).doc("分布的日期（默认最近交易日）");
    // Both ends are allowed: 20 and 1000 pass, 19 and 1001 do not. The default of 250 must stay
    // inside the range if either is changed.
    r(&ChipsQuery::lookback).ge(20).le(1000).with_default();
  }
};
QX_RECORD(ChipsQuery, symbol, date, lookback)

struct ChipFramesQuery {
  std::string symbol;
  std::int64_t days = 60;
  std::int64_t step = 5;
  static void rules(schema::Rules<ChipFramesQuery>& r) {
    r(&ChipFramesQuery::symbol).read_as(data::read_symbol).min_length(1);
    // days and step are limited separately and nothing compares them, so days=5 with step=250
    // meets both rules. Code that walks the window must cope with a step longer than the window.
    r(&ChipFramesQuery::days).ge(1).le(250).with_default();
    r(&ChipFramesQuery::step).ge(1).le(250).with_default();
  }
};
QX_RECORD(ChipFramesQuery, symbol, days, step)

struct VolumeProfileQuery {
  std::string symbol;
  std::int64_t days = 120;
  // Null means no anchor was asked for; the matching part of the answer,
  // VolumeProfile::anchored_vwap, can be null as well.
  std::optional<IsoDate> anchor;
  static void rules(schema::Rules<VolumeProfileQuery>& r) {
    r(&VolumeProfileQuery::symbol).read_as(data::read_symbol).min_length(1);
    r(&VolumeProfileQuery::days).ge(5).le(1000).with_default();
    r(&VolumeProfileQuery::anchor).doc("锚定 VWAP 的起始日期");
  }
};
QX_RECORD(VolumeProfileQuery, symbol, days, anchor)

// days with a range per route: flows 1-250, southbound 5-1000, lhb 1-1100, margin 1-500.
struct StockFlowsQuery {
  std::string symbol;
  std::int64_t days = 60;
  static void rules(schema::Rules<StockFlowsQuery>& r) {
    r(&StockFlowsQuery::symbol).read_as(data::read_symbol).min_length(1);
    // The limits are fixed per record type, which is why the routes do not share one query record
    // although their members are the same.
    r(&StockFlowsQuery::days).ge(1).le(250).with_default();
  }
};
QX_RECORD(StockFlowsQuery, symbol, days)

struct SouthboundQuery {
  std::string symbol;
  std::int64_t days = 250;
  static void rules(schema::Rules<SouthboundQuery>& r) {
    r(&SouthboundQuery::symbol).read_as(data::read_symbol).min_length(1);
    // The floor is 5 here, so days=4 is refused for southbound holdings while the flows query
    // above would take it.
    r(&SouthboundQuery::days).ge(5).le(1000).with_default();
  }
};
QX_RECORD(SouthboundQuery, symbol, days)

struct LhbQuery {
  std::string symbol;
  std::int64_t days = 365;
  static void rules(schema::Rules<LhbQuery>& r) {
    r(&LhbQuery::symbol).read_as(data::read_symbol).min_length(1);
    r(&LhbQuery::days).ge(1).le(1100).with_default();
  }
};
QX_RECORD(LhbQuery, symbol, days)

struct LhbSeatsPath {
  std::string symbol;
  // Only symbol needs a rule. The day is parsed through its IsoDate type and has no default, since
  // it is a part of the path.
  static void rules(schema::Rules<LhbSeatsPath>& r) { r(&LhbSeatsPath::symbol).read_as(data::read_symbol); }
  IsoDate day;
};
QX_RECORD(LhbSeatsPath, symbol, day)

struct MarginQuery {
  std::string symbol;
  std::int64_t days = 120;
  static void rules(schema::Rules<MarginQuery>& r) {
    r(&MarginQuery::symbol).read_as(data::read_symbol).min_length(1);
    r(&MarginQuery::days).ge(1).le(500).with_default();
  }
};
QX_RECORD(MarginQuery, symbol, days)

struct FundamentalsQuery {
  std::string symbol;
  std::string mode = "report";
  static void rules(schema::Rules<FundamentalsQuery>& r) {
    r(&FundamentalsQuery::symbol).read_as(data::read_symbol).min_length(1);
    // The member's initial value "report" has to remain one of the listed words, and
    // Fundamentals::mode starts from the same word.
    r(&FundamentalsQuery::mode).one_of({"report", "quarter"}).with_default();
  }
};
QX_RECORD(FundamentalsQuery, symbol, mode)

struct PeersQuery {
  std::string symbol;
  std::int64_t limit = 20;
  static void rules(schema::Rules<PeersQuery>& r) {
    r(&PeersQuery::symbol).read_as(data::read_symbol).min_length(1);
    r(&PeersQuery::limit).ge(1).le(100).with_default();
  }
};
QX_RECORD(PeersQuery, symbol, limit)

struct ValuationHistoryQuery {
  std::string symbol;
  std::string metric = "pe_ttm";
  std::int64_t years = 5;
  static void rules(schema::Rules<ValuationHistoryQuery>& r) {
    r(&ValuationHistoryQuery::symbol).read_as(data::read_symbol).min_length(1);
    // The three words are spelled like the ValuationNow members of the same names; renaming a
    // metric means changing the default above and this list together.
    r(&ValuationHistoryQuery::metric).one_of({"pe_ttm", "pb", "ps_ttm"}).with_default();
    r(&ValuationHistoryQuery::years).ge(1).le(20).with_default();
  }
};
QX_RECORD(ValuationHistoryQuery, symbol, metric, years)

struct IndicatorStatesQuery {
  std::string symbol;
  // An enum, so no one_of list is needed. IndicatorStates::period in the answer is plain text
  // instead, so the service has to convert it.
  Period period = Period::d1;
  static void rules(schema::Rules<IndicatorStatesQuery>& r) {
    r(&IndicatorStatesQuery::symbol).read_as(data::read_symbol).min_length(1);
    r(&IndicatorStatesQuery::period).with_default();
  }
};
QX_RECORD(IndicatorStatesQuery, symbol, period)

// ---- chips and volume profile ------------------------------------------------

struct ChipBin {
  // Both numbers are plain doubles, so a bin cannot express a missing value. The same type serves
  // the full distribution and the list of peaks.
  double price = 0;
  double ratio = 0;
};
QX_RECORD(ChipBin, price, ratio)

struct CostRange {
  double low = 0, high = 0;
  // Only the concentration can be null. low and high start at 0, so a range nobody filled in looks
  // like one running from 0 to 0.
  std::optional<double> concentration_pct;
};
QX_RECORD(CostRange, low, high, concentration_pct)

struct ChipHistoryPoint {
  IsoDate date;
  std::optional<double> profit_ratio, avg_cost, conc90_pct;
};
QX_RECORD(ChipHistoryPoint, date, profit_ratio, avg_cost, conc90_pct)

struct EmChips {
  // Holds its own date next to the figures, because the compared set need not be for the same day
  // as the ChipsData that contains it. The cost range is flattened into two nullable members,
  // unlike CostRange.
  IsoDate date;
  std::optional<double> profit_ratio, avg_cost, cost90_low, cost90_high, conc90_pct;
};
QX_RECORD(EmChips, date, profit_ratio, avg_cost, cost90_low, cost90_high, conc90_pct)

struct ChipsData {
  std::string symbol;
  IsoDate date;
  std::optional<double> price;
  std::vector<ChipBin> bins;
  // The ratio and the average can be null while the two cost ranges below are always present, so
  // check these before reading meaning into zeros in the ranges.
  std::optional<double> profit_ratio;
  std::optional<double> avg_cost;
  CostRange cost90, cost70;
  std::vector<ChipBin> peaks;
  std::string shape;
  std::string shape_text;
  std::vector<ChipHistoryPoint> history;
  // Null when there is nothing to compare with; the rest of the record stands without it.
  std::optional<EmChips> em_compare;
  std::string method_note;
};
QX_RECORD(ChipsData, symbol, date, price, bins, profit_ratio, avg_cost, cost90, cost70, peaks, shape, shape_text,
          history, em_compare, method_note)

struct ChipFrame {
  IsoDate date;
  std::optional<double> price;
  std::vector<ChipBin> bins;
};
QX_RECORD(ChipFrame, date, price, bins)

struct VolumeBin {
  double price_low = 0, price_high = 0;
  // The record does not tie the three volumes together: up_volume and down_volume are separate
  // values, and whoever fills the bin is responsible for how they relate to volume.
  double volume = 0, up_volume = 0, down_volume = 0;
};
QX_RECORD(VolumeBin, price_low, price_high, volume, up_volume, down_volume)

struct VolumeProfile {
  std::string symbol;
  IsoDate start, end;
  std::vector<VolumeBin> bins;
  // Each of the three levels can be null on its own, so having bins is no guarantee of a value
  // area.
  std::optional<double> poc, value_area_low, value_area_high;
  // Pairs [bar timestamp in ms, value].
  std::vector<schema::AnyJson> vwap;
  // Null and an empty list are different answers: the outer optional can say that there is no
  // anchored line at all, which an empty list would blur.
  std::optional<std::vector<schema::AnyJson>> anchored_vwap;
};
QX_RECORD(VolumeProfile, symbol, start, end, bins, poc, value_area_low, value_area_high, vwap, anchored_vwap)

// ---- money flows and southbound -----------------------------------------------

struct FlowDay {
  IsoDate date;
  // Null means the figure is not known and must not be read as a zero flow. As each member is
  // optional, a day that has only a close can still be listed.
  std::optional<double> main_net, xl_net, l_net, m_net, s_net, retail_net, main_pct, close, change_pct;
};
QX_RECORD(FlowDay, date, main_net, xl_net, l_net, m_net, s_net, retail_net, main_pct, close, change_pct)

struct FlowSum {
  // The length of the window the sums cover, so entries for several windows can stand side by side
  // in FlowsData::sums and be told apart by this number.
  std::int64_t days = 1;
  std::optional<double> main_net, retail_net;
};
QX_RECORD(FlowSum, days, main_net, retail_net)

struct FlowsData {
  std::string symbol;
  // Kept apart from history and nullable, so the past days can be returned when there is no row
  // for the current one.
  std::optional<FlowDay> today;
  std::vector<FlowSum> sums;
  std::vector<FlowDay> history;
  std::string caliber_note;
};
QX_RECORD(FlowsData, symbol, today, sums, history, caliber_note)

struct SouthboundRow {
  IsoDate date;
  std::optional<double> close, hold_shares, hold_value, hold_pct, net_est;
};
QX_RECORD(SouthboundRow, date, close, hold_shares, hold_value, hold_pct, net_est)

// ---- dragon-tiger list, margin, holders ------------------------------------------

struct LhbRecord {
  IsoDate date;
  std::string reason;
  std::optional<std::string> interpretation;
  // Amounts and ratio are stored independently; the record does not compute net_buy from
  // buy_amount and sell_amount, so the builder must set each of them.
  std::optional<double> net_buy, buy_amount, sell_amount, net_buy_ratio_pct, inst_net;
  std::optional<std::int64_t> inst_buy_count, inst_sell_count;
  // Returns measured after the listing day. A recent listing has not seen ten days yet, so its
  // longer returns can be null while the one-day return is set.
  std::optional<double> ret_after_1d_pct, ret_after_5d_pct, ret_after_10d_pct;
};
QX_RECORD(LhbRecord, date, reason, interpretation, net_buy, buy_amount, sell_amount, net_buy_ratio_pct, inst_net,
          inst_buy_count, inst_sell_count, ret_after_1d_pct, ret_after_5d_pct, ret_after_10d_pct)

struct LhbSeat {
  std::string side;
  std::int64_t rank = 0;
  std::string seat_name;
  // The type used when the builder sets nothing; a seat of another type has to be given its own
  // value explicitly.
  std::string seat_type = "branch";
  std::optional<double> buy_amount, sell_amount, net;
};
QX_RECORD(LhbSeat, side, rank, seat_name, seat_type, buy_amount, sell_amount, net)

struct MarginDay {
  IsoDate date;
  // rz_net is a member of its own beside rz_buy and rz_repay and is not derived here. A null in
  // one of them does not make the others null.
  std::optional<double> rz_balance, rz_buy, rz_repay, rz_net, rq_balance_shares, rzrq_balance;
};
QX_RECORD(MarginDay, date, rz_balance, rz_buy, rz_repay, rz_net, rq_balance_shares, rzrq_balance)

struct HolderCount {
  IsoDate end_date;
  std::optional<std::int64_t> holders;
  std::optional<double> change_pct, avg_shares, avg_mv;
  // The count refers to end_date, while this is the day it was announced. Work that must not use
  // figures before they were known needs this date, and has to handle null.
  std::optional<IsoDate> announce_date;
};
QX_RECORD(HolderCount, end_date, holders, change_pct, avg_shares, avg_mv, announce_date)

struct FloatHolder {
  IsoDate report_date;
  std::string holder_name;
  std::optional<std::string> holder_type;
  std::optional<double> shares, change_shares;
  std::optional<std::string> change_type;
  std::optional<double> float_mv;
};
QX_RECORD(FloatHolder, report_date, holder_name, holder_type, shares, change_shares, change_type, float_mv)

struct HoldersData {
  std::vector<HolderCount> counts;
  std::vector<FloatHolder> top_float;
  // Null when there is no report to name, so an empty top_float list needs no made-up date.
  std::optional<IsoDate> latest_report;
};
QX_RECORD(HoldersData, counts, top_float, latest_report)

// ---- fundamentals, peers, valuation ---------------------------------------------

struct FinPeriod {
  IsoDate period;
  std::optional<double> revenue, revenue_yoy_pct, net_profit, net_profit_yoy_pct, deducted_net_profit,
      gross_margin_pct, net_margin_pct, roe_pct, debt_ratio_pct, eps, bvps, ocfps;
};
QX_RECORD(FinPeriod, period, revenue, revenue_yoy_pct, net_profit, net_profit_yoy_pct, deducted_net_profit,
          gross_margin_pct, net_margin_pct, roe_pct, debt_ratio_pct, eps, bvps, ocfps)

struct Dividend {
  // Text and not a number, so code that sorts or compares years must not expect an integer.
  std::string year;
  std::optional<std::string> plan;
  std::optional<IsoDate> ex_date;
  std::optional<double> cash_per_share, dividend_yield_pct;
};
QX_RECORD(Dividend, year, plan, ex_date, cash_per_share, dividend_yield_pct)

struct Fundamentals {
  std::string symbol;
  std::string mode = "report";
  std::string currency;
  std::vector<FinPeriod> periods;
  std::vector<Dividend> dividends;
};
QX_RECORD(Fundamentals, symbol, mode, currency, periods, dividends)

struct PeerRow {
  std::string symbol;
  std::string name;
  std::optional<double> total_mv, pe_ttm, pb, roe_pct, revenue_yoy_pct, net_profit_yoy_pct, gross_margin_pct,
      chg_ytd_pct;
  // Marks the row of the security that was asked about, so it can stand among its peers in the
  // same list without a separate member.
  bool is_self = false;
};
QX_RECORD(PeerRow, symbol, name, total_mv, pe_ttm, pb, roe_pct, revenue_yoy_pct, net_profit_yoy_pct,
          gross_margin_pct, chg_ytd_pct, is_self)

struct Peers {
  std::string taxonomy;
  std::string group_code;
  std::string group_name;
  std::vector<PeerRow> rows;
  // Reuses the row type so that the medians line up with the columns of rows. It is not a
  // security: symbol and name can stay empty and is_self stays false.
  PeerRow median;
};
QX_RECORD(Peers, taxonomy, group_code, group_name, rows, median)

struct ValuationHistory {
  std::string metric;
  std::vector<IsoDate> dates;
  // Runs parallel to dates: values[i] belongs to dates[i]. A day without a value must be entered
  // as null and not skipped, because one missing entry would shift each later value to the wrong
  // day.
  std::vector<std::optional<double>> values;
  NamedMap<double> bands;
  std::optional<double> current;
  std::optional<double> current_rank_pct;
};
QX_RECORD(ValuationHistory, metric, dates, values, bands, current, current_rank_pct)

// ---- summary --------------------------------------------------------------------

struct SummaryItem {
  std::string label;
  schema::AnyJson value;  // number, text or null
  // Tells the reader how to show value, whose JSON type alone does not say it. An item left at the
  // default is treated as a number, so text values should set their own format.
  std::string fmt = "num";
  std::optional<std::string> hint;
};
QX_RECORD(SummaryItem, label, value, fmt, hint)

struct SummaryPoint {
  IsoDate date;
  std::optional<double> value;
};
QX_RECORD(SummaryPoint, date, value)

struct SummaryBlock {
  std::string key;
  std::string title;
  std::vector<SummaryItem> items;
  std::vector<SummaryPoint> series;
  std::optional<std::string> series_label;
  // The series starts out as "money" while single items start out as "num"; a block whose series
  // is not an amount has to change this.
  std::string series_fmt = "money";
  std::optional<std::string> text;
  std::optional<std::string> note;
};
QX_RECORD(SummaryBlock, key, title, items, series, series_label, series_fmt, text, note)

struct StockSummary {
  std::string symbol;
  std::vector<SummaryBlock> blocks;
};
QX_RECORD(StockSummary, symbol, blocks)

// ---- overview and indicator states ------------------------------------------------

struct ValuationNow {
  // rank_years is a floating-point number like the rest, so a history shorter than a whole number
  // of years can be given as, say, 2.5.
  std::optional<double> pe_ttm, pe_static, pe_dynamic, pb, ps_ttm, pe_ttm_rank_pct, pb_rank_pct, ps_ttm_rank_pct,
      rank_years;
};
QX_RECORD(ValuationNow, pe_ttm, pe_static, pe_dynamic, pb, ps_ttm, pe_ttm_rank_pct, pb_rank_pct, ps_ttm_rank_pct,
          rank_years)

struct Range52w {
  std::optional<double> high, low;
  // Each extreme has its own date, as the high and the low usually fall on different days; all
  // four can be null.
  std::optional<IsoDate> high_date, low_date;
  std::optional<double> position_pct;
};
QX_RECORD(Range52w, high, low, high_date, low_date, position_pct)

struct AiOneliner {
  std::string text;
  ZonedTime generated_at;
  std::string model;
};
QX_RECORD(AiOneliner, text, generated_at, model)

struct StockOverview {
  // Security, quote, valuation, range and rating are held by value and so are always present in
  // the answer; missing data shows as nulls inside them. Only the AI line can be null as a whole.
  Security security;
  Quote quote;
  ValuationNow valuation;
  Range52w range_52w;
  // Security has an industry member too. The two are independent, so setting one does not fill the
  // other.
  std::optional<std::string> industry;
  std::vector<std::string> concepts;
  Rating rating;
  std::optional<AiOneliner> ai_oneliner;
  std::vector<std::string> tags;
};
QX_RECORD(StockOverview, security, quote, valuation, range_52w, industry, concepts, rating, ai_oneliner, tags)

struct IndicatorState {
  std::string id;
  std::string name;
  std::string category;
  // A value can be null while its key stays in the map, so an indicator can list the same outputs
  // even when one of them has no number.
  NamedMap<std::optional<double>> values;
  std::string state;
  std::string state_label;
  std::string bias;
  std::string text;
};
QX_RECORD(IndicatorState, id, name, category, values, state, state_label, bias, text)

struct IndicatorCategoryBlock {
  std::string category;
  std::string name;
  std::vector<IndicatorState> items;
};
QX_RECORD(IndicatorCategoryBlock, category, name, items)

struct IndicatorStates {
  std::string symbol;
  std::string period;
  IsoDate date;
  // Whole-number totals by name for the entire answer, beside the per-category lists; nothing here
  // keeps them in agreement with those lists.
  NamedMap<std::int64_t> summary;
  std::vector<IndicatorCategoryBlock> categories;
};
QX_RECORD(IndicatorStates, symbol, period, date, summary, categories)

// ---- US ownership --------------------------------------------------------------

struct Institution {
  std::string holder;
  std::optional<double> shares, value, pct_held_ratio;
  std::optional<IsoDate> date_reported;
};
QX_RECORD(Institution, holder, shares, value, pct_held_ratio, date_reported)

struct InsiderTx {
  IsoDate date;
  std::string insider;
  std::optional<std::string> position;
  std::string transaction;
  std::optional<double> shares, value;
};
QX_RECORD(InsiderTx, date, insider, position, transaction, shares, value)

struct ShortInfo {
  std::optional<double> short_pct_float, short_ratio_days, shares_short;
  std::optional<IsoDate> as_of;
};
QX_RECORD(ShortInfo, short_pct_float, short_ratio_days, shares_short, as_of)

struct GuruPosition {
  std::string guru;
  IsoDate period;
  std::optional<double> shares, value;
  std::string change_type;
};
QX_RECORD(GuruPosition, guru, period, shares, value, change_type)

struct UnusualOption {
  std::string contract;
  std::string cp;
  double strike = 0;
  IsoDate expiry;
  // The ratio can be null on its own: with oi at 0 there is no valid quotient, and null says so
  // where a number would mislead.
  std::optional<double> volume, oi, vol_oi_ratio, iv;
};
QX_RECORD(UnusualOption, contract, cp, strike, expiry, volume, oi, vol_oi_ratio, iv)

struct UsOwnership {
  std::vector<Institution> institutions;
  std::vector<InsiderTx> insider;
  // The trailing underscore is needed because short is a C++ keyword. The name() rule below
  // restores the key "short" in the JSON, while C++ code and the QX_RECORD list use short_.
  std::optional<ShortInfo> short_;
  std::vector<GuruPosition> gurus;
  std::optional<double> put_call_oi_ratio, put_call_volume_ratio;
  std::vector<UnusualOption> unusual_options;
  static void rules(schema::Rules<UsOwnership>& r) { r(&UsOwnership::short_).name("short"); }
};
QX_RECORD(UsOwnership, institutions, insider, short_, gurus, put_call_oi_ratio, put_call_volume_ratio,
          unusual_options)

}  // namespace qx::schemas
