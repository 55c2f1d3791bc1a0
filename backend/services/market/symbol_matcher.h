// Finds the securities a news text mentions, without word segmentation: by
// the names of mainland and Hong Kong stocks (plus the shipped aliases, minus
// the shipped blacklist) and by the code forms Chinese news uses for A-share,
// Hong Kong and US listings.
//
// Callers: the news pipeline (built at start, rebuilt after the A-share code
// table sync), the news query (names of symbols the securities table lacks).
// Thread-safety: build swaps all tables as one unit under the matcher's
// mutex; identify and name_of work on the tables they found, so they see the
// old or the new tables, never a mix. Safe from any thread.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace qx::news {

inline constexpr std::size_t MIN_NAME_LEN = 3;
inline constexpr std::size_t MAX_NAME_LEN = 8;
inline constexpr std::size_t MAX_SYMBOLS = 10;

struct SecurityName {
  std::string symbol;
  std::string market;
  std::string type;
  std::string name;
};

// The shipped resource news_aliases.json ({"aliases": {...}, "blacklist": [...]}).
Json load_aliases();

struct NameHasher {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameTable = std::unordered_map<std::string, std::string, NameHasher, std::equal_to<>>;

// The greedy name scan: at each code-point position the longest name (max_len
// down to 2 code points) found in `names`; the scan resumes after a hit.
// Returns (code-point position, symbol) pairs.
std::vector<std::pair<std::size_t, std::string>> find_names(std::string_view text, const NameTable& names,
                                                            std::size_t max_len = MAX_NAME_LEN);

class SymbolMatcher {
 public:
  // Rebuilds every table from the securities rows and the alias object (the
  // shipped resource when null). Members of the object that are missing or of
  // the wrong kind count as empty.
  void build(const std::vector<SecurityName>& rows, const Json* aliases = nullptr);
  // At most 10 symbols in order of first mention.
  std::vector<std::string> identify(std::string_view text) const;
  // Per symbol the name the name table maps to it (the last in table order),
  // for the symbols that have one.
  std::map<std::string, std::string> names_of(const std::vector<std::string>& symbols) const;

 private:
  struct Tables {
    NameTable names;
    std::vector<std::pair<std::string, std::string>> order;  // name table in insertion order
    std::unordered_set<std::string> known;
    std::unordered_map<std::string, std::vector<std::string>> a_codes;
  };
  std::shared_ptr<const Tables> tables() const;

  mutable std::mutex mu_;
  std::shared_ptr<const Tables> tables_ = std::make_shared<const Tables>();
};

}  // namespace qx::news
