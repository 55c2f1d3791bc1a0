// The evaluation context of one frame for the code-mode helpers: the frame's
// columns, and per frame the indicator outputs (by id and parameters), the
// candlestick marks and the divergence marks, each computed once. The same
// library calls as the block strategies, so converted blocks agree with
// their blocks to the bit.
//
// Failures a strategy's call caused (an unknown indicator, a wrong number of
// parameters, an output that does not exist, an unknown divergence kind)
// throw std::invalid_argument with the user's message; the primitives' own
// QxError passes through.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/analysis/bar_frame.h"
#include "services/analysis/indicators.h"

namespace qx::strategy {

class CodeContext {
 public:
  // Copies the columns (absent columns stay absent).
  explicit CodeContext(const BarFrame& frame);
  // Borrows the columns, which must outlive the context (a call's own frame).
  static std::unique_ptr<CodeContext> borrowing(const BarFrame& frame);
  const BarFrame& frame() const { return frame_; }
  std::size_t size() const { return frame_.size; }

  // A bar field: a column, a derived field, or all empty for any other name.
  primitives::Series field(std::string_view name) const;
  // One output of an indicator (id without regard to case).
  const primitives::Series& indicator(std::string_view id, std::span<const double> params,
                                      std::optional<std::string_view> out);
  // Every output of an indicator, keyed as the registry keys them.
  const indicators::SeriesMap& outputs(std::string_view id, std::span<const double> params);
  std::vector<std::uint8_t> pattern(std::string_view key);
  std::vector<std::uint8_t> divergence(std::string_view kind);

 private:
  CodeContext() = default;
  const indicators::SeriesMap& compute(const indicators::IndicatorEntry& e, std::vector<double> params);
  OwnedBars bars_;
  BarFrame frame_;
  std::map<std::pair<std::string, std::vector<double>>, indicators::SeriesMap> cache_;
  std::optional<std::vector<std::vector<std::string_view>>> patterns_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> divergences_;
};

}  // namespace qx::strategy
