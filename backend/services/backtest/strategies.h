// The one validity check of strategies (every caller checks through it
// before a strategy is saved, backtested or scanned) and the user's strategy
// library in the user database: read, list, create, change, archive and
// copy. Strategies are never deleted.
//
// validate never raises for a strategy; ensure_valid raises DSL_INVALID
// (blocks) or CODE_INVALID (any other mode), status 400, with the first
// error's message and every error in detail.errors. A write whose strategy
// fails the check writes nothing. With settings, a block strategy is also
// checked with the settings' parameters laid over its own, so that a value
// its ranges refuse is refused before anything is saved or started.
// StrategyService holds no state; each call reads or writes the runtime's
// SQLite database (safe from any thread).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "schemas/backtests.h"
#include "schemas/strategies.h"
#include "services/backtest/run_store.h"

namespace qx {
struct Runtime;
}

namespace qx::backtest {

schemas::ValidationResult validate(std::string_view mode, const Json* definition, const std::optional<std::string>& code,
                                   std::optional<std::string_view> rebalance = std::nullopt,
                                   std::optional<std::string_view> market = std::nullopt);
// The check before a strategy is saved with, or run under, these settings:
// the one above with their rebalance and market; then, for blocks, the
// document again with their params as override (a reference to -1.5 where a
// moving-average period goes gives "指标 MA 的第 1 个参数超出范围").
void ensure_valid(std::string_view mode, const Json* definition, const std::optional<std::string>& code,
                  const schemas::BacktestSettings& settings);
void ensure_valid(std::string_view mode, const Json* definition, const std::optional<std::string>& code,
                  std::optional<std::string_view> rebalance = std::nullopt,
                  std::optional<std::string_view> market = std::nullopt);

// The runtime's user database (500 INTERNAL without one).
db::SQLite& user_db(Runtime& rt);

// A run in the form of the run lists (its four figures from its metrics).
schemas::RunBrief run_brief(const RunRecord& r);

class StrategyService {
 public:
  explicit StrategyService(Runtime& rt) : rt_(rt) {}
  // 404 NOT_FOUND (resource "strategy") when unknown.
  schemas::Strategy get(std::int64_t id) const;
  // Archived or active ones, newest change first, each with its newest run
  // and its number of frozen versions.
  std::vector<schemas::StrategySummary> list(bool archived = false) const;
  schemas::Strategy create(const schemas::StrategyIn& in) const;
  // Applies the members the patch gave; the merged strategy is checked only
  // when its content changed. An explicit null name or mode is a 400.
  schemas::Strategy patch(std::int64_t id, const schemas::StrategyPatch& p) const;
  void archive(std::int64_t id) const;
  // An active copy named "<name> 副本", checked like a new strategy.
  schemas::Strategy duplicate(std::int64_t id) const;
  // The strategy's name, or none when no row has the id.
  std::optional<std::string> name_of(std::int64_t id) const;

 private:
  Runtime& rt_;
};

}  // namespace qx::backtest
