// The six money-flow signals S1 to S6: their definitions as users see them
// (name, description, rule lines, thresholds) and the constants of their
// detection. The thresholds in `params` describe the rules; detection uses
// fixed numbers and never reads them back.
//
// Thread-safety: immutable data, built once on first use.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace qx::screener {

struct SignalDef {
  std::string id;    // "S1".."S6"
  std::string key;   // internal name
  std::string name;  // shown to users
  std::string description;
  std::vector<std::string> rules_text;
  std::shared_ptr<const Json> params;  // thresholds as an object, keys in display order
};

inline constexpr int COOLDOWN = 5;              // trading days
inline constexpr int SIGNAL_MIN_LIST_DAYS = 120;  // bars
inline constexpr std::size_t SIGNAL_CHUNK = 200;  // symbols per batch
inline constexpr int FWD_LOOKAHEAD_DAYS = 45;   // calendar days

// The columns of an event record, in order.
inline constexpr std::string_view EVENT_COLS[] = {"signal_id", "symbol", "date", "score", "reason"};

// The definitions in order S1..S6.
const std::vector<SignalDef>& DEFS();
// Id -> definition.
const std::map<std::string, const SignalDef*, std::less<>>& BY_ID();
// The definition of an id, or nullptr.
const SignalDef* find_signal(std::string_view id);

}  // namespace qx::screener
