// Counting signals over a bar series: the sequential up/down count (how many
// bars in a row the close stayed beyond the close `ref` bars earlier), the
// labels of its complete and in-progress runs, and the oversold first up day
// (far below the volume-weighted cost line, near a steep drop, repeatedly at
// the lowest close of a full turnover cycle, then the first up bar).
//
// Callers: the seq13 and oversold analyzers, the screener's nightly features
// (seq_up_count / seq_down_count, oversold_yang_5) and anything else that
// needs the same bars flagged. Every value at bar i depends only on bars
// 0..i, so appending bars never changes earlier results.
//
// Stateless; safe to call from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "services/analysis/bar_frame.h"
#include "services/analysis/primitives.h"

namespace qx::analysis {

struct SeqCounts {
  std::vector<int> up;    // bars in a row with close > close `ref` bars earlier
  std::vector<int> down;  // bars in a row with close < close `ref` bars earlier
};

// Running counts, one per bar. A missing close or reference is no step of
// either run (it ends both). A `ref` below 1 compares a bar with itself and
// so counts nothing.
SeqCounts seq_counts(std::span<const double> close, long ref = 4);

// Bar index to count label: every run that reaches exactly `target` labels
// its `target` bars 1..target (bars beyond target get nothing); a run still
// open on the last bar at a count in [show_min, target) labels its bars too.
std::map<std::size_t, int> seq_marks(std::span<const int> counts, int target = 13, int show_min = 5);

// Constants of the oversold signal.
inline constexpr double COST_GAP_PCT = 17;
inline constexpr double DROP5 = 0.83;
inline constexpr double DROP21 = 0.72;
inline constexpr double NEAR = 0.05;
inline constexpr int LOW_DAYS = 3;
inline constexpr int LOW_WINDOW = 8;
inline constexpr int CONFIRM = 5;
inline constexpr long MAX_WINDOW = 250;

// One value per bar; missing values are NaN.
struct OversoldSeries {
  std::vector<std::uint8_t> signal;  // 1 on a first up day
  std::vector<std::uint8_t> cond;    // 1 where all three oversold conditions hold
  primitives::Series cost;           // volume-weighted cost line
  primitives::Series gap_pct;        // (close - cost) / cost x 100
  primitives::Series base;           // drop reference price
  primitives::Series near;           // (close - base) / close
  primitives::Series low_days;       // new-low days among the last 8 bars
  primitives::Series window;         // bars of one full turnover cycle
};

// The oversold first-up-day signal over open, high, low, close, amount and
// turnover_pct (an absent column is all missing). Comparisons with missing
// values are false; a bar with a missing close is never a new-low day.
// Raises BAD_REQUEST for max_window < 1.
OversoldSeries oversold_signal(const BarFrame& frame, long max_window = MAX_WINDOW);

}  // namespace qx::analysis
