// The registered analyzers, one line per analysis type in PHASE_OF order.
// Add a new analyzer at its type's place; a type without a line answers
// 501 NOT_IMPLEMENTED with its phase.
#include <memory>
#include <vector>

#include "services/analysis/analyzer.h"
#include "services/analysis/levels.h"
#include "services/analysis/ma_boll.h"
#include "services/analysis/signal_analyzers.h"

namespace qx::analysis {

std::vector<std::unique_ptr<Analyzer>> registered_analyzers() {
  std::vector<std::unique_ptr<Analyzer>> v;
  v.push_back(std::make_unique<MaAnalyzer>());
  v.push_back(std::make_unique<SrAnalyzer>());
  v.push_back(std::make_unique<ChannelAnalyzer>());
  v.push_back(std::make_unique<BollAnalyzer>());
  v.push_back(std::make_unique<CandleAnalyzer>());
  v.push_back(std::make_unique<FibAnalyzer>());
  v.push_back(std::make_unique<VpvrAnalyzer>());
  v.push_back(std::make_unique<DivergenceAnalyzer>());
  v.push_back(std::make_unique<Seq13Analyzer>());
  v.push_back(std::make_unique<OversoldAnalyzer>());
  v.push_back(std::make_unique<PatternAnalyzer>());
  v.push_back(std::make_unique<ChanAnalyzer>());
  return v;
}

}  // namespace qx::analysis
