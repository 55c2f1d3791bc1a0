// Records of the market-overview routes (/api/v1/market): breadth, heat
// map, sentiment, sector flow, index and index-futures cards, mini K-lines,
// and their queries. The services build these
// records directly, so they live here once. Plain values; safe to share
// read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"
#include "data/symbols.h"

namespace qx::schemas {

// ---- breadth -------------------------------------------------------------

struct HistBin {
  std::string label;
  // An edge is left empty when the bin has no bound on that side; 0 would be a real edge between
  // falls and rises.
  std::optional<double> lo, hi;
  std::int64_t count = 0;
  // Compares member by member, doubles exactly. An empty lo equals only another empty lo, never 0,
  // and a bin holding NaN is not even equal to itself.
  bool operator==(const HistBin&) const = default;
};
QX_RECORD(HistBin, label, lo, hi, count)

struct Breadth {
  std::string market = "cn";
  IsoDate date;
  Phase phase = Phase::closed;
  std::int64_t up = 0, down = 0, flat = 0;
  // Empty means the figure does not apply or is not known, as in a market without daily price
  // limits. A 0 says that it was counted and no stock was there, so do not fill gaps with 0.
  std::optional<std::int64_t> limit_up, limit_down, broken;
  std::vector<HistBin> histogram;
  double amount = 0;
  std::optional<double> amount_prev, amount_est;
};
// The macro sees only the members named here, so a field added to the struct must be added to this
// list too.
QX_RECORD(Breadth, market, date, phase, up, down, flat, limit_up, limit_down, broken, histogram, amount, amount_prev,
          amount_est)

struct BreadthQuery {
  std::string market = "cn";
  static void rules(schema::Rules<BreadthQuery>& r) {
    // Each query has its own market list, because the routes cover different markets: "jp" passes
    // here but not in SentimentQuery, and "crypto" passes only in HeatmapQuery. Extend a list only
    // together with the service behind it.
    r(&BreadthQuery::market).one_of({"cn", "us", "hk", "jp", "kr"}).with_default().doc("市场");
  }
};
QX_RECORD(BreadthQuery, market)

// ---- heat map ------------------------------------------------------------

struct ColorScale {
  std::string kind = "diverging";
  double min = 0, max = 0;
  // Empty for a scale with no middle point. On a scale from -10 to 10 a mid of 0 is a real value,
  // so 0 cannot stand for "none".
  std::optional<double> mid;
  bool log = false;
  bool operator==(const ColorScale&) const = default;
};
QX_RECORD(ColorScale, kind, min, max, mid, log)

struct HeatLeaf {
  std::string symbol;
  std::string name;
  double size = 0;
  std::optional<double> value, change_pct, price;
  // Three cases stay apart here: no map at all, a map without a given key, and a key whose value
  // is null. Code reading an extra figure has to handle each.
  std::optional<NamedMap<std::optional<double>>> extra;
};
QX_RECORD(HeatLeaf, symbol, name, size, value, change_pct, price, extra)

struct HeatGroup {
  std::string code;
  std::string name;
  double size = 0;
  std::optional<double> value;
  std::int64_t count = 0;
  std::vector<HeatLeaf> leaves;
};
QX_RECORD(HeatGroup, code, name, size, value, count, leaves)

struct HeatmapData {
  std::string market;
  std::string universe;
  std::string period = "1d";
  std::string metric = "change";
  // Optional in the answer although HeatmapQuery fills in a taxonomy by default, so a map that is
  // not grouped by one can say so.
  std::optional<std::string> taxonomy;
  std::string unit = "pct";
  ColorScale color_scale;
  std::vector<HeatGroup> groups;
  std::int64_t total_count = 0;
  std::int64_t missing_size_count = 0;
  std::vector<std::string> unavailable_metrics;
  IsoDate as_of_date;
};
QX_RECORD(HeatmapData, market, universe, period, metric, taxonomy, unit, color_scale, groups, total_count,
          missing_size_count, unavailable_metrics, as_of_date)

struct HeatmapQuery {
  std::string market = "cn";
  std::string universe = "hs300";
  std::string period = "1d";
  std::string metric = "change";
  std::string taxonomy = "sw_l1";
  static void rules(schema::Rules<HeatmapQuery>& r) {
    r(&HeatmapQuery::market)
        .one_of({"cn", "hk", "us", "commodity", "etf", "crypto", "jp", "kr"})
        .with_default()
        .doc("市场");
    // Not held to a fixed list like the other fields: the doc names the choices for cn only. Any
    // string gets past this rule, so the code using it must handle an unknown universe.
    r(&HeatmapQuery::universe).with_default().doc("cn：hs300、zz500、all");
    r(&HeatmapQuery::period).one_of({"1d", "5d", "1m", "ytd"}).with_default();
    r(&HeatmapQuery::metric).one_of({"change", "amount", "main_net", "turnover"}).with_default();
    r(&HeatmapQuery::taxonomy).one_of({"sw_l1", "em_industry"}).with_default();
  }
};
QX_RECORD(HeatmapQuery, market, universe, period, metric, taxonomy)

// ---- sentiment -----------------------------------------------------------

struct SentimentComponent {
  std::string key;
  std::string name;
  // Both can be empty while weight is a plain number, so a component without data still appears
  // with its weight. Check score before using it in a weighted sum.
  std::optional<double> raw, score;
  double weight = 0;
  bool operator==(const SentimentComponent&) const = default;
};
QX_RECORD(SentimentComponent, key, name, raw, score, weight)

struct SentimentPoint {
  IsoDate date;
  double temperature = 0;
  bool operator==(const SentimentPoint&) const = default;
};
QX_RECORD(SentimentPoint, date, temperature)

struct Sentiment {
  std::string market = "cn";
  IsoDate date;
  // Can be empty for the current reading, while SentimentPoint::temperature cannot. A day without
  // a temperature therefore has to be left out of history, not entered as 0, which would read as a
  // real value.
  std::optional<double> temperature;
  std::optional<std::string> level;
  std::vector<SentimentComponent> components;
  std::vector<SentimentPoint> history;
};
QX_RECORD(Sentiment, market, date, temperature, level, components, history)

struct SentimentQuery {
  std::string market = "cn";
  std::int64_t days = 60;
  static void rules(schema::Rules<SentimentQuery>& r) {
    r(&SentimentQuery::market).one_of({"cn", "us", "hk"}).with_default().doc("市场");
    r(&SentimentQuery::days).ge(1).le(500).with_default();
  }
};
QX_RECORD(SentimentQuery, market, days)

// ---- sector flow ---------------------------------------------------------

struct SectorFlowItem {
  std::string name;
  // Which figures are filled depends on the market: net, in yuan, is empty for Hong Kong and US
  // stocks, and amount is empty for A shares. Read SectorFlow::basis first to know which one the
  // items are ranked or sized by.
  std::optional<double> change_pct, net, inflow, outflow, amount, share_pct;
  std::optional<std::int64_t> count;
  std::optional<std::string> leader;
  std::optional<double> leader_change_pct;
  static void rules(schema::Rules<SectorFlowItem>& r) {
    r(&SectorFlowItem::net).doc("净流入（元）；港美股为空");
    r(&SectorFlowItem::amount).doc("成交额；A 股为空");
    r(&SectorFlowItem::share_pct).doc("成交额占比 %");
  }
};
QX_RECORD(SectorFlowItem, name, change_pct, net, inflow, outflow, amount, share_pct, count, leader, leader_change_pct)

struct SectorFlow {
  std::string market = "cn";
  std::string kind = "industry";
  std::string period = "1d";
  // The defaults of market, basis and currency describe one case together: cn, net inflow, CNY. A
  // record for another market must set all three, or its amounts would carry the wrong meaning or
  // unit.
  std::string basis = "net";
  std::string currency = "CNY";
  std::vector<SectorFlowItem> items;
  std::optional<double> total_net;
  static void rules(schema::Rules<SectorFlow>& r) {
    r(&SectorFlow::basis).doc("net：按资金净流入；amount：按成交额占比");
  }
};
QX_RECORD(SectorFlow, market, kind, period, basis, currency, items, total_net)

struct SectorFlowQuery {
  std::string market = "cn";
  std::string kind = "industry";
  std::string period = "1d";
  static void rules(schema::Rules<SectorFlowQuery>& r) {
    r(&SectorFlowQuery::market).one_of({"cn", "hk", "us", "jp", "kr"}).with_default();
    r(&SectorFlowQuery::kind).one_of({"industry", "concept"}).with_default();
    // These periods differ from the heat map's: "20d" passes here and fails there, while "ytd"
    // does the reverse. A client cannot carry one period over to both.
    r(&SectorFlowQuery::period).one_of({"1d", "3d", "5d", "10d", "20d"}).with_default();
  }
};
QX_RECORD(SectorFlowQuery, market, kind, period)

// ---- index cards, index futures, mini K-lines ------------------------------

struct IndexCard {
  std::string symbol;
  std::string name;
  Market market = Market::cn;
  std::optional<double> price, change, change_pct;
  // Closes run from old to new. During trading the current price is appended, so 20 closes become
  // 21 points; do not assume a fixed length.
  std::vector<double> spark;
  Phase phase = Phase::closed;
  static void rules(schema::Rules<IndexCard>& r) {
    r(&IndexCard::spark).doc("最近 20 个交易日收盘价（旧到新），交易中追加现价");
  }
};
QX_RECORD(IndexCard, symbol, name, market, price, change, change_pct, spark, phase)

struct FutureCard {
  std::string symbol;
  std::string name;
  std::optional<double> price, change_pct;
  std::optional<std::string> underlying;
  // basis is the futures price minus the index price, so a future at 3950 on an index at 4000
  // gives -50, a discount. Government bond futures leave it empty.
  std::optional<double> underlying_price, basis, basis_pct, oi;
  static void rules(schema::Rules<FutureCard>& r) {
    // Measured against the previous settlement price, not the previous close, so it can differ
    // from a change worked out from closing prices.
    r(&FutureCard::change_pct).doc("相对前结算价的涨跌幅 %");
    r(&FutureCard::basis).doc("期货价 − 标的指数价；国债期货为空");
  }
};
QX_RECORD(FutureCard, symbol, name, price, change_pct, underlying, underlying_price, basis, basis_pct, oi)

struct MiniKline {
  std::string symbol;
  std::string name;
  // dates and closes run in parallel: closes[i] belongs to dates[i]. Add to or trim both together,
  // since neither vector can mark a gap.
  std::vector<IsoDate> dates;
  std::vector<double> closes;
  std::optional<double> change_pct;
  static void rules(schema::Rules<MiniKline>& r) { r(&MiniKline::closes).doc("收盘价（A 股前复权），与 dates 等长"); }
};
QX_RECORD(MiniKline, symbol, name, dates, closes, change_pct)

struct IndexCardsQuery {
  std::string market = "all";
  static void rules(schema::Rules<IndexCardsQuery>& r) {
    r(&IndexCardsQuery::market).one_of({"all", "cn", "hk", "us", "jp", "kr"}).with_default().doc("市场");
  }
};
QX_RECORD(IndexCardsQuery, market)

struct MiniKlineQuery {
  std::string symbol;
  std::int64_t days = 30;
  static void rules(schema::Rules<MiniKlineQuery>& r) {
    r(&MiniKlineQuery::symbol).read_as(data::read_symbol).min_length(1).doc("证券代码");
    // The lower bound is 2 because a single close gives neither a line nor a change.
    r(&MiniKlineQuery::days).ge(2).le(120).with_default();
  }
};
QX_RECORD(MiniKlineQuery, symbol, days)

}  // namespace qx::schemas
