// Records of the screener's market views: hot sectors, sector flows, the
// rotation chart and the popularity lists (/api/v1/screener/...), and a
// stock's popularity history (/api/v1/stock/{symbol}/heat), with their
// queries. Plain values; safe to share read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"
#include "data/symbols.h"

namespace qx::schemas {

// ---- sectors ---------------------------------------------------------------

struct SectorStock {
  std::string symbol, name;
  std::optional<double> change_pct, total_mv;
};
QX_RECORD(SectorStock, symbol, name, change_pct, total_mv)

struct SectorRow {
  std::string taxonomy, code, name;
  std::optional<double> change_pct, amount, main_net;
  std::optional<std::int64_t> up_count, down_count;
  std::optional<SectorStock> leader, anchor;
  std::int64_t strong_days = 0;
  std::int64_t rank = 0;
};
QX_RECORD(SectorRow, taxonomy, code, name, change_pct, amount, main_net, up_count, down_count, leader, anchor,
          strong_days, rank)

struct FlowPoint {
  IsoDate date;
  std::optional<double> main_net;
};
QX_RECORD(FlowPoint, date, main_net)

struct SectorFlowRow {
  std::string code, name;
  std::optional<double> main_net, main_pct, change_pct;
  std::vector<FlowPoint> history;
};
QX_RECORD(SectorFlowRow, code, name, main_net, main_pct, change_pct, history)

struct SectorsQuery {
  std::string taxonomy = "sw_l1";
  std::string period = "1d";
  static void rules(schema::Rules<SectorsQuery>& r) {
    r(&SectorsQuery::taxonomy).one_of({"sw_l1", "em_industry", "em_concept"}).with_default();
    r(&SectorsQuery::period).one_of({"1d", "5d", "20d"}).with_default();
  }
};
QX_RECORD(SectorsQuery, taxonomy, period)

struct SectorFlowsQuery {
  std::string taxonomy = "sw_l1";
  std::string period = "1d";
  static void rules(schema::Rules<SectorFlowsQuery>& r) {
    r(&SectorFlowsQuery::taxonomy).one_of({"sw_l1", "em_industry", "em_concept"}).with_default();
    r(&SectorFlowsQuery::period).one_of({"1d", "5d", "10d"}).with_default();
  }
};
QX_RECORD(SectorFlowsQuery, taxonomy, period)

struct SectorMembersQuery {
  std::string taxonomy;
  std::string code;
  std::string sort = "change_pct";
  static void rules(schema::Rules<SectorMembersQuery>& r) {
    r(&SectorMembersQuery::taxonomy).one_of({"sw_l1", "em_industry", "em_concept"});
    r(&SectorMembersQuery::sort).one_of({"change_pct", "amount", "turnover_pct", "total_mv", "price"}).with_default();
  }
};
QX_RECORD(SectorMembersQuery, taxonomy, code, sort)

// ---- rotation --------------------------------------------------------------

struct RrgPoint {
  IsoDate date;
  double rs_ratio = 0, rs_momentum = 0;
};
QX_RECORD(RrgPoint, date, rs_ratio, rs_momentum)

struct RrgSeries {
  std::string code, name;
  std::vector<RrgPoint> tail;
  std::string quadrant;
};
QX_RECORD(RrgSeries, code, name, tail, quadrant)

struct RrgData {
  std::string taxonomy, benchmark, freq;
  std::vector<RrgSeries> series;
};
QX_RECORD(RrgData, taxonomy, benchmark, freq, series)

struct RrgQuery {
  std::string taxonomy = "sw_l1";
  std::string benchmark = "SH:000300";
  std::string freq = "weekly";
  std::int64_t tail = 8;
  static void rules(schema::Rules<RrgQuery>& r) {
    r(&RrgQuery::taxonomy).one_of({"sw_l1", "us_sector_etf"}).with_default();
    // Its choices are judged by build_rrg, after a malformed code is named as such.
    r(&RrgQuery::benchmark)
        .read_as(data::read_symbol)
        .with_default()
        .doc("基准：SH:000300（默认）、SH:000001 或 SH:000905；us_sector_etf 时总是 US:SPY");
    r(&RrgQuery::freq).one_of({"weekly", "daily"}).with_default();
    r(&RrgQuery::tail).ge(1).le(52).with_default();
  }
};
QX_RECORD(RrgQuery, taxonomy, benchmark, freq, tail)

// ---- popularity ------------------------------------------------------------

struct HotRow {
  std::int64_t rank = 0;
  std::optional<std::int64_t> rank_prev, rank_change;
  std::string symbol, name;
  std::optional<double> price, change_pct, metric, metric_prev, metric_change_pct;
};
QX_RECORD(HotRow, rank, rank_prev, rank_change, symbol, name, price, change_pct, metric, metric_prev,
          metric_change_pct)

struct HotList {
  std::string source;
  ZonedTime ts;
  std::vector<HotRow> rows;
};
QX_RECORD(HotList, source, ts, rows)

struct HotQuery {
  std::string source = "ths";
  std::string sort = "rising";
  std::int64_t limit = 100;
  static void rules(schema::Rules<HotQuery>& r) {
    r(&HotQuery::source).one_of({"em", "ths", "apewisdom"}).with_default();
    r(&HotQuery::sort).one_of({"rising", "top"}).with_default();
    r(&HotQuery::limit).ge(1).le(100).with_default();
  }
};
QX_RECORD(HotQuery, source, sort, limit)

struct RankPoint {
  IsoDate date;
  std::optional<std::int64_t> rank;
};
QX_RECORD(RankPoint, date, rank)

struct CountPoint {
  IsoDate date;
  std::int64_t count = 0;
};
QX_RECORD(CountPoint, date, count)

struct HeatData {
  std::vector<RankPoint> em_rank, xq_rank, reddit;
  std::vector<CountPoint> news_count, reddit_mentions;
};
QX_RECORD(HeatData, em_rank, xq_rank, reddit, news_count, reddit_mentions)

struct StockHeatQuery {
  std::string symbol;
  std::int64_t days = 90;
  static void rules(schema::Rules<StockHeatQuery>& r) {
    r(&StockHeatQuery::symbol).read_as(data::read_symbol);
    r(&StockHeatQuery::days).ge(1).le(365).with_default();
  }
};
QX_RECORD(StockHeatQuery, symbol, days)

}  // namespace qx::schemas
