// Candlestick patterns: the table of the 15 one-, two- and three-bar
// patterns, the detector of the patterns ending on one bar (each judged
// against the short trend before it and sized by the ATR of the bar before
// its last bar), and a scan over a whole frame.
//
// Callers: the candle analyzer; the backtest block language calls detect on
// every bar with the same ATR(14) and MA10 for its `pattern` condition and
// quotes the names of PATTERNS; the strategy builder offers its keys. A hit
// on bar i depends only on bars 0..i.
//
// PATTERNS is immutable; the functions are stateless and thread-safe.
#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "services/analysis/bar_frame.h"

namespace qx::analysis {

struct CandlePattern {
  std::string_view kind;
  std::string_view name;  // Chinese name
  std::string_view bias;  // bull, bear or watch
  int bars;
  std::string_view mark;  // short chart caption
};

// In table order (hammer .. bearish_harami).
extern const std::array<CandlePattern, 15> PATTERNS;
// Null for an unknown kind.
const CandlePattern* find_candle_pattern(std::string_view kind);
// Word of a trend context: +1 "上涨", -1 "下跌", 0 "横盘".
std::string_view trend_word(int context);

struct PatternHit {
  std::string_view kind;
  int context;  // trend before the pattern: -1, 0, +1
  bool operator==(const PatternHit&) const = default;
};

// Patterns whose last bar is i, in rule order (hammer/hanging man, inverted
// hammer/shooting star, doji, engulfings, piercing, dark cloud, haramis,
// stars, soldiers, crows). `atr` and `ma10` are the ATR(14) and 10-bar close
// average of the same series. Nothing when i < 1, i is beyond the arrays,
// the ATR of bar i - 1 is missing or bar i has no range. Never raises.
std::vector<PatternHit> detect(std::span<const double> open, std::span<const double> high,
                               std::span<const double> low, std::span<const double> close, std::size_t i,
                               std::span<const double> atr, std::span<const double> ma10);

struct ScanHit {
  std::size_t i;
  std::string_view kind;
  int context;
  bool operator==(const ScanHit&) const = default;
};

// detect on every bar from max(1, first) to the end (ATR(14) and MA10
// computed from the frame), bars in order. Never raises.
std::vector<ScanHit> scan(const BarFrame& frame, std::size_t first = 1);

}  // namespace qx::analysis
