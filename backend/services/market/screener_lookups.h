// The screener's look-ups the watchlist and the stock views show: which
// symbols have an event coming within a week (the watchlist's earnings_soon
// and ex_div_soon tags), which hit a signal on the last session (signal_hit) and which tracked 13F filers hold a US stock. The
// screener fills them at start; until then they are empty and the views
// answer without those tags and positions.
//
// Thread-safety: filled once at start, before any request; read-only after.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/stock.h"

namespace qx {

struct Runtime;

struct ScreenerLookups {
  // The given symbols with an event of the type ("earnings", "dividend")
  // dated from `today` to today + 7 days.
  std::function<std::set<std::string>(Runtime&, const std::vector<std::string>& symbols, std::string_view type,
                                      std::int32_t today)>
      soon_symbols;
  // The given cn symbols with a money-flow signal event on the last closed
  // session (the watchlist's signal_hit tag).
  std::function<std::set<std::string>(Runtime&, const std::vector<std::string>& symbols)> hit_symbols;
  // The enabled tracked filers' plain-share positions in their latest period.
  std::function<std::vector<schemas::GuruPosition>(Runtime&, std::string_view symbol)> guru_positions;
};

ScreenerLookups& screener_lookups();

}  // namespace qx
