// The data-source page's answers and the router's statistics on disk.
//
// - StatsSink writes the router's per-(capability, implementation) statistics
//   to the user database table source_stats: at most once per 30 s per row,
//   but a failure at once, so a refusal is on disk before a restart.
// - restore_cooldowns puts refusal cooldowns that were still running back in
//   force when the backend starts, so a restart does not hammer a source that
//   had just blocked this machine.
// - build_sources: per outside source, what it serves, how each of its
//   implementations fared (this run and the stored rows), which are cooling
//   down after refusals, with a hint for the user.
// - check_symbol: one stock checked against every capability of its market.
//
// Callers: the runtime (sink and restore at start), the system routes
// (/api/v1/system/sources*).
// Thread-safety: the sink may be called from many fetch threads at once (its
// lock guards only its map of write times; the database serialises writes);
// the other functions may be called from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "data/router/source_router.h"

namespace qx {

namespace db {
class SQLite;
}

// ---------------------------------------------------------------------------
// Answer records

// One implementation of one capability on the data-source page.
struct SourceCapStatus {
  std::string capability;
  std::string label;
  std::string impl_id;
  std::int64_t priority = 1;  // 1 for the first implementation of the capability
  bool fallback_of = false;   // the capability has more than one implementation
  Delay delay = Delay::realtime;
  bool verified = false;
  std::string breaker = "closed";  // "closed", "open" or "half_open"
  std::string status = "unknown";  // "ok", "error", "down" or "unknown"
  bool refused = false;
  std::optional<double> cooldown_sec;
  std::optional<ZonedTime> last_success_at;
  std::optional<std::int64_t> last_rows;
  std::optional<double> last_ms;
  std::optional<std::string> last_error;
  std::optional<ZonedTime> last_error_at;
  std::int64_t calls = 0;
  std::int64_t failures = 0;
};
QX_RECORD(SourceCapStatus, capability, label, impl_id, priority, fallback_of, delay, verified, breaker, status,
          refused, cooldown_sec, last_success_at, last_rows, last_ms, last_error, last_error_at, calls, failures)

struct SourceInfo {
  std::string source;
  std::string name;
  std::optional<std::string> url;
  bool free = true;
  std::optional<std::string> access;
  std::optional<std::string> note;
  std::string status = "unknown";  // "ok", "partial", "error", "down" or "unknown"
  std::optional<ZonedTime> last_success_at;
  std::optional<std::int64_t> last_rows;
  std::int64_t ok_count = 0;
  std::int64_t error_count = 0;
  std::int64_t capability_count = 0;
  std::vector<SourceCapStatus> items;
  std::optional<std::string> hint;
  std::vector<std::string> no_fallback;
};
QX_RECORD(SourceInfo, source, name, url, free, access, note, status, last_success_at, last_rows, ok_count,
          error_count, capability_count, items, hint, no_fallback)

struct SymbolCheckItem {
  std::string capability;
  std::string label;
  bool ok = false;
  std::string status = "fail";  // "ok", "empty" or "fail"
  std::optional<std::string> impl_id;
  std::optional<std::int64_t> rows;
  std::int64_t ms = 0;
  std::optional<ZonedTime> as_of;
  bool stale = false;
  std::optional<std::string> error;
};
QX_RECORD(SymbolCheckItem, capability, label, ok, status, impl_id, rows, ms, as_of, stale, error)

struct SymbolCheck {
  std::string symbol;
  std::optional<std::string> name;
  std::string market;
  ZonedTime checked_at;
  std::vector<SymbolCheckItem> items;
  std::int64_t ok_count = 0;
  std::int64_t empty_count = 0;
  std::int64_t total = 0;
};
QX_RECORD(SymbolCheck, symbol, name, market, checked_at, items, ok_count, empty_count, total)

// ---------------------------------------------------------------------------
// Constants

inline constexpr int CHECK_WORKERS = 6;        // threads of one stock check
inline constexpr double SINK_INTERVAL = 30;    // least seconds between two writes of one row (but failures)

// One outside source as the page presents it (CATALOG).
struct CatalogRow {
  std::string_view source;
  std::string_view name;
  std::optional<std::string_view> url;
  std::optional<std::string_view> access;
  std::optional<std::string_view> note;
};
const std::vector<CatalogRow>& source_catalog();
// The row of a source id, or null.
const CatalogRow* catalog_row(std::string_view source);

// One capability of a market's stock check (CHECKS).
struct CheckEntry {
  std::string_view capability;
  bool symbols_list = false;  // pass the symbol as `symbols` = [symbol]
  std::string_view extra;     // further parameters as JSON object text ("" for none)
};
// The market's check list, or null for a market without one (only cn, hk, us).
const std::vector<CheckEntry>* check_list(std::string_view market);

// ---------------------------------------------------------------------------

// The router's statistics sink over the user database (source_stats). A
// failed write throws db::SQLiteError, which the router logs and ignores.
class StatsSink {
 public:
  explicit StatsSink(std::shared_ptr<const db::SQLite> db, std::shared_ptr<const Clock> clock = system_clock());
  void operator()(const std::string& capability, const std::string& impl_id, const CapStats& stats);

 private:
  struct State;
  std::shared_ptr<const db::SQLite> db_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<State> state_;
};

// Restores refusal cooldowns from the stored statistics (see the header
// comment). Does nothing without the table; a read failure is logged at debug
// level ("restore cooldowns failed") and ignored.
void restore_cooldowns(SourceRouter& router, const db::SQLite& db);

// The data-source catalogue: one SourceInfo per source that implementations
// name, sorted by status (down, error, partial, ok, unknown) and then by the
// number of capabilities, most first. db may be null (no stored rows).
std::vector<SourceInfo> build_sources(const SourceRouter& router, const db::SQLite* db);

// The stored name of a security, or nullopt (any failure counts as no name).
using NameLookup = std::function<std::optional<std::string>(const std::string& symbol)>;

// Checks one stock against every capability of its market's check list,
// fetching through the router on CHECK_WORKERS threads. Fails with
// bad_symbol (detail symbol) for a text that is not a
// symbol, and bad_request "只支持 A 股、港股、美股的个股检查" (detail symbol)
// for a market without a check list.
SymbolCheck check_symbol(SourceRouter& router, std::string_view symbol, const NameLookup& name_of = {});

}  // namespace qx
