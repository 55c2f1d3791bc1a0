// The moving-average ("ma") and Bollinger-band ("boll") analyzers: the
// alignment of MA5/10/20/60 with the crosses of a fast and a slow average,
// and band squeezes with the breakouts that follow them.
// Callers: the analyzer registry. Stateless instances; thread-safe.
#pragma once
#include <cstdint>

#include "services/analysis/analyzer.h"

namespace qx::analysis {

class MaAnalyzer final : public Analyzer {
 public:
  MaAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
  // `periods` must form a valid MA spec.
  std::vector<std::string> invalid_params(const Params& params) const override;
};

class BollAnalyzer final : public Analyzer {
 public:
  BollAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
};

// primitives::pct_rank to the last bit (same counts, same arithmetic), with
// a sorted window instead of a rank tree over the whole series: several
// times faster for the short windows of band-width ranks (up to 512 bars;
// longer windows use pct_rank itself).
std::vector<double> window_pct_rank(std::span<const double> x, long window);

// One squeeze run (bar indices, inclusive) and its breakout, if any.
struct SqueezeRun {
  std::size_t first = 0;
  std::size_t last = 0;
  std::optional<std::size_t> breakout;  // bar of the breakout
  bool up = false;                      // the breakout's direction
};

// Squeeze runs from bar `start` on (a run that began earlier is cut at it)
// over the squeeze flags (non-zero: in a squeeze), each with the first close above `upper` (tested
// first) or below `lower` within the 10 bars after the run.
std::vector<SqueezeRun> squeeze_runs(std::span<const std::uint8_t> squeeze, std::span<const double> close,
                                     std::span<const double> upper, std::span<const double> lower,
                                     std::size_t start);

}  // namespace qx::analysis
