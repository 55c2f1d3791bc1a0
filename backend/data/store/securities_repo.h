// SecuritiesRepo: the one table of every security the system knows, whoever
// registered it (symbol jobs, group syncs, the lookup's registrations, the
// share-count and industry writers). Runtime member `securities`.
//
// Writers touch only the columns they own: a partial upsert never clears what
// other jobs maintain (share counts, industries, flags). Every write is one
// transaction under the market database's write lock and raises the
// repository's write generation once committed.
//
// Callers: the sync jobs, the security lookup and search, the bar service, the
// status and task routes, screeners and analyses.
// Thread-safety: every member may be called from any thread; reads run on the
// calling thread's cursor and never wait for writes.
// Errors: db::DuckError for database failures; std::invalid_argument for a
// column that is not one of SEC_COLUMNS or that the frame lacks.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/db/value.h"
#include "data/store/store_common.h"

namespace qx {
namespace db {
class DuckDB;
}

// The columns of `securities` in table order: the order of every full row.
inline constexpr std::array<std::string_view, 26> SEC_COLUMNS = {
    "symbol",       "market",       "code",         "exchange",   "type",        "name",        "name_norm",
    "en_name",      "pinyin_abbr",  "pinyin_full",  "board",      "is_st",       "list_date",   "delisted",
    "currency",     "lot_size",     "total_shares", "float_shares", "shares_as_of", "sw_l1_code", "sw_l1_name",
    "em_industry",  "gics_sector",  "bar_adjust",   "adj_version", "updated_at"};

// The columns of shares().
inline constexpr std::array<std::string_view, 3> SHARES_COLS = {"symbol", "total_shares", "float_shares"};

// One stored row; missing values are nullopt. Dates are days since
// 1970-01-01; updated_at is a UTC instant.
struct SecurityRow {
  std::string symbol;
  std::optional<std::string> market, code, exchange, type, name, name_norm, en_name, pinyin_abbr, pinyin_full,
      board;
  std::optional<bool> is_st;
  std::optional<std::int32_t> list_date;
  std::optional<bool> delisted;
  std::optional<std::string> currency;
  std::optional<std::int64_t> lot_size;
  std::optional<double> total_shares, float_shares;
  std::optional<std::int32_t> shares_as_of;
  std::optional<std::string> sw_l1_code, sw_l1_name, em_industry, gics_sector, bar_adjust;
  std::int64_t adj_version = 0;
  std::optional<SysTime> updated_at;
};

class SecuritiesRepo {
 public:
  // clock: the source of `updated_at` (null: the system clock).
  explicit SecuritiesRepo(std::shared_ptr<db::DuckDB> duck, std::shared_ptr<const Clock> clock = nullptr);

  // The stored row, or nullopt when the symbol is not stored.
  std::optional<SecurityRow> get(std::string_view symbol) const;
  // The same row as a one-row table of SEC_COLUMNS (empty when not stored).
  Table get_frame(std::string_view symbol) const;
  bool exists(std::string_view symbol) const;

  // Inserts new symbols and updates existing ones in `columns` only (plus
  // `updated_at`, set to now): written columns are the given ones followed by
  // updated_at, without repeats; `symbol` must be among them. The frame is
  // registered as `sec_in` and unregistered whatever happens; a symbol twice
  // keeps its last row. Returns the rows handed in (0 for an empty frame,
  // nothing written). Throws std::invalid_argument (before any write) for a
  // column outside SEC_COLUMNS or missing from the frame.
  std::int64_t upsert(const Table& frame, const std::vector<std::string>& columns);

  // The market's symbols whose `type` is one of `types`, leaving out every row
  // whose `delisted` is not false unless include_delisted; sorted.
  std::vector<std::string> symbols(std::string_view market, const std::vector<std::string>& types = {"stock"},
                                   bool include_delisted = false) const;
  // SHARES_COLS of the given symbols among the rows of market "cn"; an empty
  // list answers an empty table with these columns and runs no SQL.
  Table shares(const std::vector<std::string>& symbols) const;
  // Symbol to name of the stored ones (empty list: empty map, no SQL).
  std::map<std::string, std::string> names(const std::vector<std::string>& symbols) const;
  // Every column (SEC_COLUMNS) of the rows matching the condition, by symbol.
  // The condition is a constant of the calling code; values go in `params`.
  Table frame(SqlConst condition = "TRUE", const db::Params& params = {}) const;

  // Raises adj_version by one (no row: nothing happens).
  void bump_adj_version(std::string_view symbol);
  // Sets total_shares and float_shares, each kept when given nullopt (or NaN),
  // and shares_as_of to `as_of` in any case (nullopt stores NULL).
  void update_shares(std::string_view symbol, std::optional<double> total, std::optional<double> float_shares,
                     std::optional<std::int32_t> as_of);
  // Nothing for nullopt or a non-number; otherwise, only on a row whose
  // float_shares is NULL, sets it and, when shares_as_of is NULL, that too.
  void update_float_shares_if_missing(std::string_view symbol, std::optional<double> float_shares,
                                      std::optional<std::int32_t> as_of);

  // Raised after every committed write of this repository.
  std::uint64_t generation() const { return gen_.all(); }

 private:
  SysTime now() const;
  std::shared_ptr<db::DuckDB> duck_;
  std::shared_ptr<const Clock> clock_;
  WriteGenerations gen_;
};

}  // namespace qx
