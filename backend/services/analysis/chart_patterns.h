// Classic chart patterns on the swing pivots of the price: double top and
// bottom, head and shoulders top and bottom, ascending, descending and
// symmetric triangles, bull and bear flags, each with a status (forming,
// confirmed by a breakout, failed), its neckline or lines and, where the
// pattern defines one, a measured target.
//
// Callers: the pattern analyzer.
// Stateless; safe to call from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "services/analysis/bar_frame.h"
#include "services/analysis/indicators.h"

namespace qx::analysis {

// Chinese names of the pattern kinds and words of the statuses.
std::string_view chart_pattern_name(std::string_view kind);
std::string_view chart_status_word(std::string_view status);

inline constexpr long TRI_BARS = 120;
inline constexpr std::size_t TRI_PIVOTS = 6;
inline constexpr double TRI_FLAT = 1.0;
inline constexpr double TRI_FIT = 0.02;
inline constexpr double TRI_SHRINK = 0.7;

struct PatternLine {
  std::int64_t i1;
  double p1;
  std::int64_t i2;
  double p2;
  // Price 1 when both bars are equal, else the line through both points
  // (also beyond them).
  double at(double t) const;
};

struct PatternZone {
  std::int64_t first, last;
  double top, bottom;
};

struct ChartPattern {
  std::string_view kind, name;
  std::string_view bias;    // bull, bear or watch
  std::string_view status;  // forming, confirmed or failed
  std::vector<indicators::Pivot> points;
  std::optional<PatternLine> neckline;
  std::optional<std::int64_t> confirm_i;
  std::optional<double> target;
  std::vector<PatternLine> lines;  // empty: none
  std::optional<PatternZone> zone;
  std::int64_t at = 0;  // confirm_i when set, else the last point's bar
};

struct PatternParams {
  long lookback = 250;
  std::optional<double> pct;  // zigzag fraction; none: default_zigzag_pct
  double peak_tol = 0.03;
  double shoulder_tol = 0.05;
  double head_min = 0.03;
  double break_buf = 0.01;
};

// All doubles, all head and shoulders, then at most one triangle, one bull
// flag and one bear flag, sorted by (at, first point's bar). `period` picks
// the default zigzag bounds ("1w" has its own). Never raises.
std::vector<ChartPattern> find_patterns(const BarFrame& frame, const PatternParams& params = {},
                                        std::string_view period = "1d");

}  // namespace qx::analysis
