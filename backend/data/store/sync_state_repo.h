// SyncStateRepo: per (task, scope) when work last succeeded, when it was last
// tried, the last error and a resumption cursor. Runtime member `sync_state`.
// The empty scope stands for the task as a whole (what the task list shows and
// the start-up rules test); other scopes record parts of a task (a symbol of a
// backfill, a month, a step).
//
// Callers: every sync job, the start-up rules, the task and status routes, the
// bar service and the watchlist (per-symbol backfill state).
// Thread-safety: any member from any thread; each write is one statement in
// its own write transaction, and raises the write generation once committed.
// Errors: db::DuckError for database failures.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/time.h"
#include "data/store/store_common.h"

namespace qx {
namespace db {
class DuckDB;
}

inline constexpr std::array<std::string_view, 6> SYNC_STATE_COLS = {"task",           "scope",      "last_success_at",
                                                                    "last_attempt_at", "last_error", "cursor"};
// mark_error keeps this many characters (code points) of the error text.
inline constexpr std::size_t SYNC_ERROR_MAX_CHARS = 500;

struct SyncState {
  std::optional<SysTime> last_success_at;  // UTC
  std::optional<SysTime> last_attempt_at;  // UTC
  std::optional<std::string> last_error;
  std::optional<std::string> cursor;
};

class SyncStateRepo {
 public:
  explicit SyncStateRepo(std::shared_ptr<db::DuckDB> duck, std::shared_ptr<const Clock> clock = nullptr);

  // The row, or nullopt when none exists.
  std::optional<SyncState> get(std::string_view task, std::string_view scope = "") const;
  // Whether the row exists and has a last_success_at.
  bool has_success(std::string_view task, std::string_view scope = "") const;
  // last_success_at (UTC), or nullopt.
  std::optional<SysTime> last_success(std::string_view task, std::string_view scope = "") const;
  // Insert or update: last_success_at and last_attempt_at now, last_error
  // cleared, cursor set to the given one or, when none is given, kept.
  void mark_success(std::string_view task, std::string_view scope = "",
                    const std::optional<std::string>& cursor = std::nullopt);
  // Insert (no success) or update only last_attempt_at (now) and last_error
  // (its first SYNC_ERROR_MAX_CHARS characters); last_success_at and cursor stay.
  void mark_error(std::string_view task, std::string_view scope, std::string_view error);
  // Creates the row when absent; sets only `cursor` (nullopt clears it).
  void set_cursor(std::string_view task, std::string_view scope, const std::optional<std::string>& cursor);
  // The scopes of the task that have a last_success_at.
  std::set<std::string> done_scopes(std::string_view task) const;
  // Removes the row (`delete` of the store's contract; a keyword in C++).
  void delete_(std::string_view task, std::string_view scope);

  // Raised after every committed write of this repository.
  std::uint64_t generation() const { return gen_.all(); }

 private:
  SysTime now() const;
  std::shared_ptr<db::DuckDB> duck_;
  std::shared_ptr<const Clock> clock_;
  WriteGenerations gen_;
};

}  // namespace qx
