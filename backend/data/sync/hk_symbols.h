// The Hong Kong stock universe: the shipped file hk_universe.json (built by
// the developer tool backend/scripts/hk_universe.cpp from the index
// publisher's constituent lists of the Hang Seng Index and the Hang Seng TECH
// Index), read once per process, and the registration of its stocks (plus
// watchlisted HK symbols outside it) in the securities table.
//
// A missing or malformed file logs "hk universe unavailable" and leaves the
// universe empty (as_of and source_url null, no items); the Hong Kong views
// then say the list is not configured.
//
// Callers: the Hong Kong end-of-day job and the watchlist service (register),
// the security lookup (securities_frame), the market views (load_universe).
// Thread-safety: load_universe is safe from any thread (read once, kept).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/table.h"

namespace qx {
struct Runtime;
}

namespace qx::sync::hk_symbols {

struct UniverseItem {
  std::string symbol;                   // "HK:00700"
  std::string name;                     // Chinese name without whitespace
  std::optional<std::string> industry;  // Hang Seng sub-index name, or null
  std::vector<std::string> indexes;     // "HSI" and/or "HSTECH"
};
struct Universe {
  std::optional<std::string> as_of;
  std::optional<std::string> source_url;
  std::vector<UniverseItem> items;
};

// Parses a universe file's text; throws std::runtime_error naming what is wrong.
Universe parse_universe(std::string_view text);
// The shipped universe, read once (a failure: the warning above and an empty one).
const Universe& load_universe();
// The items' symbols in file order.
std::vector<std::string> universe_symbols();
// Security rows (symbol, market hk, code, exchange HK, type stock, name,
// name_norm, pinyin keys, board null, is_st and delisted false, currency HKD,
// lot_size null, bar_adjust qfq_source) of (symbol, name) pairs.
Table securities_frame(const std::vector<std::pair<std::string, std::string>>& items);
// Upserts the universe and the watchlisted HK symbols that are neither in it
// nor stored (named by their quote, else their code); returns the rows upserted.
std::int64_t register_universe(Runtime& rt);

}  // namespace qx::sync::hk_symbols
