// Price-level tools: the volume profile (volume per price bin with point of
// control, value area and high/low-volume nodes), volume-weighted average
// prices, the support and resistance finder, and the two analyzers built on
// them ("vpvr" and "sr").
//
// Callers: the analyzer registry; the stock detail's volume-profile view
// (volume_profile, vwap, anchored_vwap); the sell-put screen (find_levels on
// stored daily bars without ts, keeping supports).
// Pure functions and stateless analyzers; thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/analysis/analyzer.h"
#include "services/analysis/bar_frame.h"

namespace qx::analysis {

struct ProfileResult {
  std::vector<double> edges;  // bins + 1, lowest low to highest high
  std::vector<double> volume, up, down;  // per bin; volume = up + down
  std::size_t poc_idx = 0;
  double poc = 0;  // midpoint of the point of control's bin
  double va_low = 0, va_high = 0;
  std::vector<std::size_t> hvn, lvn;  // ascending bin indices
};

// The volume profile of a frame (open, high, low, close, volume; missing
// volumes count 0; bars without high or low add nothing). A flat frame uses
// [p, 1.001 p]; a frame without any price (or with zero prices only) uses
// [p, p + 1] so that bins never have zero width. The point of control is the
// fullest bin nearest the last close (lower bin on a tie); the value area
// grows from it by the larger neighbour (upper on a tie, a missing side
// counting -1) until `value_area` of the volume. bins >= 1.
ProfileResult volume_profile(const BarFrame& frame, std::size_t bins = 50, double value_area = 0.7,
                             double hvn_mult = 1.2);

// Running volume-weighted typical price ((h + l + c) / 3) from `anchor` on:
// missing before the anchor and while no volume has traded; an anchor at or
// beyond the end gives all missing. Missing volumes count 0, and so does the
// volume of a bar whose typical price is missing. Values for bars [0, k] do
// not change when bars are appended.
std::vector<double> anchored_vwap(const BarFrame& frame, std::size_t anchor);
std::vector<double> vwap(const BarFrame& frame);

struct Level {
  double price = 0;
  std::string kind;  // "support" (at or below the last close) or "resistance"
  double strength = 0;  // [0, 1], 2 decimals
  std::int64_t touches = 0;
  std::optional<std::int64_t> last_touch_ts;  // ts, or bar number in the window without ts
  double distance_pct = 0;
  bool testing = false;  // within 0.3 % of the last close
};

// Support and resistance over the last `lookback` bars: fractal pivots
// (pivot_k bars each side) and 50-bin volume peaks clustered within
// tol_atr x ATR(14) (1 % of the last close without ATR), each cluster scored
// from its touches, recency and volume share. By price ascending. Raises
// BAD_REQUEST for pivot_k < 1.
std::vector<Level> find_levels(const BarFrame& frame, std::size_t lookback = 250, long pivot_k = 5,
                               double tol_atr = 0.5);

class VpvrAnalyzer final : public Analyzer {
 public:
  VpvrAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
};

class SrAnalyzer final : public Analyzer {
 public:
  SrAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
};

}  // namespace qx::analysis
