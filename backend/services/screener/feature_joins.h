// The parts of a feature row that come from tables other than the stock's own
// bars: the A-share joins (valuation and its three-year ranks, money flow,
// margin, dragon-tiger list, report periods, shareholder counts), the US
// market value carried to the day's price, and the event fields of a
// single-day run. Each table is read once per chunk, for the chunk's symbols
// as one list parameter.
//
// Internal to the feature table (features.cpp); not for other callers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "services/screener/tech_features.h"

namespace qx {
struct Runtime;
}

namespace qx::screener {

// One stock's rows of a chunk.
struct StockRows {
  std::string symbol;
  FeatureBlock block;
};

// d0 and d1: the earliest and latest date of the run.
void join_cn(Runtime& rt, std::vector<StockRows>& rows, std::int32_t d0, std::int32_t d1);
void join_us(Runtime& rt, std::vector<StockRows>& rows, std::int32_t d1);
// The event fields of the one date `today` (calendar events from that day on,
// the day's last popularity snapshot for cn).
void join_events(Runtime& rt, std::string_view market, std::vector<StockRows>& rows, std::int32_t today);

}  // namespace qx::screener
