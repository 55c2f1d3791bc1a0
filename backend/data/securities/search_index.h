// SearchIndex: the in-memory security search behind the search box, GET
// /search and the assistant's search tool. Holds one entry per stored
// security that is not delisted, in load order, rebuilt whole by `load`
// whenever the securities table changes (symbol and group jobs, the overseas
// end-of-day jobs, the registration of a US or Hong Kong symbol), and the set
// of watchlisted symbols (set by the runtime at start and by the watchlist
// service after every change).
//
// Scoring (the first rule that holds; query q with all whitespace removed,
// ql its lower-case form): 1000 code == q or symbol == upper(q) or symbol ==
// data::read_symbol(q); 900 q all digits and code starts with q; 850 us and
// code == upper(q); 800 initials start with ql; 700 name_norm starts with q;
// 600 initials contain ql; 500 name_norm contains q; 400 full pinyin starts
// with ql; 300 lower(en_name) contains ql. +50 when watchlisted. Order: score desc, TYPE_RANK, market order
// (chosen from the query's script), code, load order. Then at most one guessed
// US or Hong Kong item (unverified) takes the last place.
//
// Callers: the runtime (build, watchlist), the registration of lookup.h, the
// sync jobs (load), the search route and the assistant.
// Thread-safety: every member from any thread. The lock guards only the swap
// of the snapshot and the snapshot taken at the start of a search; entries
// are built and searched outside it.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/table.h"
#include "schemas/securities.h"

namespace qx {
namespace db {
class DuckDB;
}

class SearchIndex {
 public:
  // One indexed security; every field text (a stored null is empty).
  struct Entry {
    std::string symbol, code, name, name_norm, market, type, exchange, pinyin_abbr, pinyin_full, en_name;
    // Precomputed keys of the scan: en_name lower-cased, the type's rank,
    // market index into the market orders (0 cn, 1 hk, 2 us, 3 other).
    std::string en_lower;
    std::int8_t type_rank = 9;
    std::int8_t market_ix = 3;
  };

  // stock 0, etf 1, index 2, future 3, commodity 4, any other 9.
  static int TYPE_RANK(std::string_view type);

  // duck may be null: load() without rows then leaves the index empty.
  explicit SearchIndex(std::shared_ptr<db::DuckDB> duck = nullptr);

  // Without rows: reads every securities row whose delisted is not true.
  // With rows: a table carrying (some of) symbol, code, name, name_norm,
  // market, type, exchange, pinyin_abbr, pinyin_full, en_name. Entries are
  // built outside the lock and swapped in whole. Returns the entry count.
  // Raises db::DuckError when the read fails (the old entries stay).
  std::size_t load(const Table* rows = nullptr);
  void set_watchlist(std::set<std::string> symbols);

  // The entry of a symbol, or nullopt.
  std::optional<Entry> get(std::string_view symbol) const;
  std::size_t size() const;

  // At most `limit` items (limit below 1 answers an empty list); types: no
  // value or an empty set means no filter; an unknown type matches nothing.
  std::vector<schemas::SearchItem> search(std::string_view query, std::int64_t limit = 20,
                                          const std::set<std::string>* types = nullptr) const;

 private:
  struct Snapshot {
    std::vector<Entry> entries;
    std::unordered_map<std::string_view, std::size_t> by_symbol;
    // The distinct type names in first-seen order and, per entry, the index
    // of its type among them: a type filter is resolved once per search over
    // these few names, not once per entry through the caller's set.
    std::vector<std::string> type_names;
    std::vector<std::uint32_t> type_ix;
  };
  std::shared_ptr<db::DuckDB> duck_;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snap_;
  std::shared_ptr<const std::set<std::string>> watch_;
};

// The runtime builder of `search` (RuntimeBuilders::search): a SearchIndex
// over the market database, loaded once. A failing load is logged and leaves
// the index empty rather than failing the start.
struct Runtime;
void build_search(Runtime& rt);

}  // namespace qx
