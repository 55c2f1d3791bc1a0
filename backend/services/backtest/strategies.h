// The one validity check of strategies (every caller checks through it
// before a strategy is saved, backtested or scanned) and reading saved
// strategies from the user database.
//
// validate never raises for a strategy; ensure_valid raises DSL_INVALID
// (blocks) or CODE_INVALID (any other mode), status 400, with the first
// error's message and every error in detail.errors. StrategyService holds no
// state; each call reads the runtime's SQLite database (safe from any thread).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "schemas/backtests.h"

namespace qx {
struct Runtime;
}

namespace qx::backtest {

schemas::ValidationResult validate(std::string_view mode, const Json* definition, const std::optional<std::string>& code,
                                   std::optional<std::string_view> rebalance = std::nullopt,
                                   std::optional<std::string_view> market = std::nullopt);
void ensure_valid(std::string_view mode, const Json* definition, const std::optional<std::string>& code,
                  std::optional<std::string_view> rebalance = std::nullopt,
                  std::optional<std::string_view> market = std::nullopt);

class StrategyService {
 public:
  explicit StrategyService(Runtime& rt) : rt_(rt) {}
  // 404 NOT_FOUND (resource "strategy") when unknown.
  schemas::Strategy get(std::int64_t id) const;
  // The strategy's name, or none when no row has the id.
  std::optional<std::string> name_of(std::int64_t id) const;

 private:
  Runtime& rt_;
};

}  // namespace qx::backtest
