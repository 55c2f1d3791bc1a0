// The composite rating (signal gauge): ten moving-average votes and seven
// oscillator votes condensed into one score in [-1, 1] and a level.
// Callers: run_rating (analysis service); the stock overview and the
// assistant through it. Pure functions; thread-safe.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "services/analysis/bar_frame.h"
#include "schemas/analysis.h"

namespace qx::analysis {

inline constexpr std::size_t MIN_BARS = 30;

// score <= -0.5 strong_bear; <= -0.1 bear; < 0.1 neutral; < 0.5 bull; else
// strong_bull.
schemas::RatingLevel level_of(double score);

// The rating of the frame, and the note "数据不足" (frames under MIN_BARS bars,
// which give score 0, level neutral and empty groups) or none. An item whose
// window exceeds the frame or whose reading is missing is skipped, not
// counted neutral; an empty group scores 0 and still halves the total.
std::pair<schemas::Rating, std::optional<std::string>> compute_rating(const BarFrame& frame, Period period,
                                                                       std::string symbol = {});

}  // namespace qx::analysis
