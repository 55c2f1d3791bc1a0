// The analyzers built on the shared signals: trend channel, Fibonacci
// retracement, candlestick patterns, divergences, sequential count, oversold
// first up day, chart patterns and Chan structure. Each implements only
// analyze; Analyzer::run does the rest (analyzer.h).
//
// Callers: registry.cpp (ANALYZERS), tests and benchmarks.
// Instances are immutable; one instance serves every thread.
#pragma once
#include "services/analysis/analyzer.h"

namespace qx::analysis {

class ChannelAnalyzer final : public Analyzer {
 public:
  ChannelAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
};

class FibAnalyzer final : public Analyzer {
 public:
  FibAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
};
// The retracement ratios, leg end (0) to leg start (1).
inline constexpr double RATIOS[] = {0, 0.236, 0.382, 0.5, 0.618, 0.786, 1};

class CandleAnalyzer final : public Analyzer {
 public:
  CandleAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
};

class DivergenceAnalyzer final : public Analyzer {
 public:
  DivergenceAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
  std::vector<std::string> invalid_params(const Params& params) const override;
};

class Seq13Analyzer final : public Analyzer {
 public:
  Seq13Analyzer();
  Result analyze(const AnalysisContext& ctx) const override;
};

class OversoldAnalyzer final : public Analyzer {
 public:
  OversoldAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
};

class PatternAnalyzer final : public Analyzer {
 public:
  PatternAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
};

class ChanAnalyzer final : public Analyzer {
 public:
  ChanAnalyzer();
  Result analyze(const AnalysisContext& ctx) const override;
};

}  // namespace qx::analysis
