/*
 * Lets a block strategy compiled by the backtest service run behind the Strategy interface, by an
 * adapter that owns it and forwards each call.
 */
#include "services/backtest/block_eval.h"
#include "services/strategy_code/signals.h"

namespace qx::strategy {
namespace {

// A compiled block strategy behind the signal computation's interface.
class BlocksAdapter final : public Strategy {
 public:
  explicit BlocksAdapter(backtest::BlocksStrategy s) : s_(std::move(s)) {}
  // The span argument goes unused: block signals are computed from the frame alone.
  SignalOut operator()(const BarFrame& frame, std::span<const std::int64_t>) override { return s_(frame); }
  const ParamMap& params() const override { return s_.params(); }
  const RiskValues& risk() const override { return s_.risk(); }
  const EntryFilters& filters() const override { return s_.filters(); }
  const std::vector<std::string>& entry_reason() const override { return s_.entry_reason(); }
  const std::vector<std::string>& exit_reason() const override { return s_.exit_reason(); }

 private:
  backtest::BlocksStrategy s_;
};

}  // namespace

std::unique_ptr<Strategy> build_blocks(const StrategySpec& spec) {
  // A spec without a definition is compiled as JSON null, which leaves the verdict to
  // compile_blocks.
  const Json none;
  return std::make_unique<BlocksAdapter>(backtest::compile_blocks(spec.definition ? *spec.definition : none, &spec.params));
}

}  // namespace qx::strategy
