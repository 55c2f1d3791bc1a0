// The wheel ledger: the user's cycles of selling puts, taking assignment,
// selling calls and being called away on one underlying, entered leg by leg
// after the fact (nothing is fetched or traded). Each cycle's summary is
// recomputed from its legs on every read and never stored. A leg added or
// deleted is checked against the whole replay and written inside the same
// BEGIN IMMEDIATE transaction, so two changes made at once cannot both pass
// the check, and a refused change stores nothing.
//
// Thread-safety: WheelService keeps no state of its own; any thread.
// Errors: NOT_FOUND (wheel_cycle, wheel_leg), BAD_REQUEST with the ledger's
// texts, the pool's symbol check failures.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/options.h"

namespace qx {
struct Runtime;
}

namespace qx::options {

// 100 for US: and USI: symbols, else 10000.
double multiplier_of(std::string_view symbol);
// The summary of legs (replayed by date, then id; a missing id counts 0).
schemas::WheelSummary summarize(const std::vector<schemas::WheelLeg>& legs, double multiplier, std::int32_t start,
                                std::optional<std::int32_t> close, std::int32_t today);

class WheelService {
 public:
  explicit WheelService(Runtime& rt) : rt_(rt) {}
  schemas::WheelCycle get(std::int64_t id);
  std::vector<schemas::WheelCycle> list(const std::optional<std::string>& status);
  schemas::WheelCycle create(std::string_view symbol, const std::optional<std::string>& note);
  schemas::WheelCycle patch(std::int64_t id, const std::optional<std::string>& status,
                            const std::optional<std::string>& note, bool note_sent);
  void delete_(std::int64_t id);
  schemas::WheelCycle add_leg(std::int64_t id, const schemas::WheelLegIn& leg);
  schemas::WheelCycle delete_leg(std::int64_t id, std::int64_t leg_id);

 private:
  std::int32_t today() const;
  Runtime& rt_;
};

}  // namespace qx::options
