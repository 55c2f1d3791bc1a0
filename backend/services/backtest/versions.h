// Frozen strategy versions: a saved strategy as it is at the moment of
// freezing, with the settings of one of its succeeded single backtests, as
// an immutable numbered version that paper trading runs every day, plus the
// version's switches (paper trading, push notices) and note.
//
// Freezing refuses with 409 CONFLICT (reason run_invalid) a run that does
// not exist, belongs to another strategy, is not a single run or has not
// succeeded; the version number and its row are written in one transaction.
// The push switch keeps the version's strategy alert rules in step through
// the runtime's alert engine before the switch is stored, so a refusal of
// the engine leaves the version unchanged. VersionService holds no state;
// safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "schemas/strategies.h"

namespace qx {
struct Runtime;
}

namespace qx::backtest {

inline constexpr std::size_t RULE_NAME_MAX = 50;
inline constexpr std::int64_t RULE_COOLDOWN_SEC = 60;

// The name of a version's strategy alert rule: "策略信号：<name> v<n>", cut to
// its first 50 characters.
std::string rule_name(const std::string& strategy_name, std::int64_t version);

class VersionService {
 public:
  explicit VersionService(Runtime& rt) : rt_(rt) {}
  // 404 NOT_FOUND (resource "version") when unknown.
  schemas::StrategyVersion get(std::int64_t id) const;
  // All versions newest first, or one strategy's by descending number.
  std::vector<schemas::StrategyVersion> list(std::optional<std::int64_t> strategy_id = std::nullopt) const;
  schemas::StrategyVersion freeze(std::int64_t strategy_id, const std::string& run_id,
                                  const std::optional<std::string>& note) const;
  schemas::StrategyVersion patch(std::int64_t id, const schemas::VersionPatch& p) const;
  Json snapshot(std::int64_t id) const;

 private:
  void sync_rules(const schemas::StrategyVersion& v, bool on) const;
  Runtime& rt_;
};

}  // namespace qx::backtest
