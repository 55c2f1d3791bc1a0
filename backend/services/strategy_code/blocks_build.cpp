#include "core/base/errors.h"
#include "services/strategy_code/signals.h"

namespace qx::strategy {

std::unique_ptr<Strategy> build_blocks(const StrategySpec&) {
  throw QxError("DSL_INVALID", 400, "积木策略暂不可用");
}

}  // namespace qx::strategy
