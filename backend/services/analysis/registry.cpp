// The registered analyzers, one line per analysis type in PHASE_OF order.
// Add a new analyzer at its type's place; a type without a line answers
// 501 NOT_IMPLEMENTED with its phase.
#include <memory>
#include <vector>

#include "services/analysis/analyzer.h"
#include "services/analysis/levels.h"
#include "services/analysis/ma_boll.h"

namespace qx::analysis {

std::vector<std::unique_ptr<Analyzer>> registered_analyzers() {
  std::vector<std::unique_ptr<Analyzer>> v;
  v.push_back(std::make_unique<MaAnalyzer>());
  v.push_back(std::make_unique<SrAnalyzer>());
  // channel
  v.push_back(std::make_unique<BollAnalyzer>());
  // candle
  // fib
  v.push_back(std::make_unique<VpvrAnalyzer>());
  // divergence
  // seq13
  // oversold
  // pattern
  // chan
  return v;
}

}  // namespace qx::analysis
