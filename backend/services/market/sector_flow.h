// Sector flow: where money goes between sectors. A-shares list the outside
// sector money-flow ranking by net inflow; Hong Kong, the US, Japan and Korea
// list each heat-map group's share of turnover with its change, taken from
// the shared heat-map cache (the cached board is never changed).
//
// Callers: GET /market/sector-flow. Thread-safety: stateless; request threads.
#pragma once
#include <string_view>

#include "core/app/envelope.h"
#include "schemas/market.h"

namespace qx {
struct Runtime;
}

namespace qx::market {

inline constexpr std::string_view CN_NOTE = "同花顺口径：按成交单方向估算的流入、流出，只描述资金分布";
inline constexpr std::string_view AMOUNT_NOTE =
    "这个市场没有公开的板块资金净流入数据，这里是各板块成交额占比和涨跌（方块范围同热力图）";

struct SectorFlowAnswer {
  schemas::SectorFlow data;
  Meta meta;
};
// Raises QxError 400 for a market, kind or period outside each market's
// sets (the messages name the allowed values); the source's or the heat
// map's QxError passes through.
SectorFlowAnswer build_sector_flow(Runtime& rt, std::string_view market = "cn", std::string_view kind = "industry",
                                   std::string_view period = "1d");

}  // namespace qx::market
