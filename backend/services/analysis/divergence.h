// Divergences between price pivots and a momentum line: a higher price high
// that MACD's DIF (or RSI12) fails to confirm (top), or a lower price low
// with a higher reading (bottom). Price pivots are the fractal pivots with k
// bars on each side, so a divergence becomes known k bars after its second
// pivot (`confirmed_i`, which may lie beyond the last bar).
//
// Callers: the divergence analyzer, the indicator states (MACD and RSI
// states), the screener's nightly features and the backtest block language.
// The divergences of bars[0..m] are exactly those of the full series with
// confirmed_i <= m.
//
// Stateless; safe to call from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "services/analysis/bar_frame.h"
#include "services/analysis/indicators.h"

namespace qx::analysis {

struct Divergence {
  std::string_view kind;       // "top" or "bottom"
  std::string_view indicator;  // "MACD" or "RSI"
  indicators::Pivot p1, p2;    // earlier and later price pivot
  std::size_t ind_i1 = 0;      // indicator extreme next to p1
  double ind_v1 = 0;
  std::size_t ind_i2 = 0;  // indicator extreme next to p2
  double ind_v2 = 0;
  std::size_t confirmed_i = 0;  // p2.i + k
};

// Chart spec, compared line and Chinese kind name.
std::string_view divergence_spec(std::string_view indicator);  // "MACD(12,26,9)", "RSI(6,12,24)"
std::string_view divergence_line(std::string_view indicator);  // "DIF", "RSI12"
std::string_view divergence_kind_name(std::string_view kind);  // "顶背离", "底背离"
inline constexpr int HISTORY_DEDUPE = 10;

// Divergences of the frame (high, low, close, optionally ts) against
// "MACD" (DIF of MACD(12,26,9)) or "RSI" (RSI12), ordered by p2's bar, then
// bottom before top. Only second pivots at or after `start` are searched.
// Raises BAD_REQUEST for another indicator name, k < 1 or min_gap > max_gap.
std::vector<Divergence> find_divergences(const BarFrame& frame, std::string_view indicator, long k = 5,
                                         long min_gap = 10, long max_gap = 60, long start = 0);

}  // namespace qx::analysis
