// Watchlists: the user's named groups of symbols in the user database
// (watchlist_groups, watchlist_items), the quote table of a group with its
// row tags, and what must follow a change of the watched set: the search
// boost of watchlisted symbols and the one-off history download of a newly
// added symbol (a job, de-duplicated per symbol).
//
// Readers of the watched set: news scope "watchlist", screener universes,
// the sync jobs (which read watchlist_items directly, data/sync/common.h
// watchlist_symbols), the alert engine. tags_for and lhb_today_symbols also
// serve the stock overview.
//
// Thread-safety: the service keeps no data of its own. Each change runs in
// one write transaction with the reads it rests on (the group's existence, a
// name's uniqueness, the next position), so simultaneous calls do not mix and
// a change refused part-way (the file busy: 409 database_busy) leaves nothing
// behind; what follows a change (the search boost, downloads) starts only
// after its commit.
//
// Errors (QxError): NOT_FOUND 404 "资源不存在" with detail {resource:
// "watchlist_group" | "watchlist_item", id}; CONFLICT 409 "分组名称已存在"
// {reason: "duplicate_name"} and "默认分组不能删除" {reason: "default_group"};
// SYMBOL_NOT_FOUND 404 from the security lookup in add. Database failures
// propagate as db errors (db::SQLiteBusy when another program holds the file).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/watchlists.h"
#include "services/market/quotes.h"

namespace qx {

struct Runtime;
struct SecurityRow;

// A group's quote table: its rows in item order and the quote parts by market.
struct WatchQuotes {
  std::vector<schemas::WatchRow> rows;
  NamedMap<PartMeta> parts;
};

class WatchlistService {
 public:
  // rt must outlive the service (the runtime holds it as `watchlists`).
  explicit WatchlistService(Runtime& rt);

  // All groups by sort, then id, each with its items by sort, then added_at.
  std::vector<schemas::WatchlistGroup> groups() const;
  // One group; NOT_FOUND when missing.
  schemas::WatchlistGroup group(std::int64_t group_id) const;
  // The distinct symbols of every group.
  std::set<std::string> all_symbols() const;

  // A new group after the last one; the name is trimmed first. CONFLICT when
  // a group has that name.
  schemas::WatchlistGroup create(std::string_view name);
  // Renames (trimmed; CONFLICT when another group has the name) and/or sets
  // the sort as given (other groups are not renumbered).
  schemas::WatchlistGroup patch(std::int64_t group_id, std::optional<std::string> name,
                                std::optional<std::int64_t> sort);
  // Deletes a group and its items; CONFLICT for the default group.
  void delete_(std::int64_t group_id);
  // Checks every symbol with the security lookup before writing anything
  // (SYMBOL_NOT_FOUND for the first unknown one), then inserts the distinct
  // ones after the group's last position; a symbol already in the group is
  // skipped but uses up its position. Starts the history download of each
  // inserted symbol whose full history is not stored. Returns the group.
  schemas::WatchlistGroup add(std::int64_t group_id, const std::vector<std::string>& symbols);
  // Sets or clears (nullopt) an item's note; NOT_FOUND for a missing item.
  schemas::WatchlistItem note(std::int64_t group_id, std::string_view symbol, std::optional<std::string> note);
  // Takes a symbol out of a group; NOT_FOUND for a missing item.
  void remove(std::int64_t group_id, std::string_view symbol);
  // The i-th named symbol gets position i; symbols not in the group are
  // ignored and items not named keep their position.
  schemas::WatchlistGroup order(std::int64_t group_id, const std::vector<std::string>& symbols);
  // The group's quote rows (quotes, 20-close spark, tags). A failing quote
  // source never fails it: those rows have null quote fields and a stale part.
  WatchQuotes quotes(std::int64_t group_id) const;

 private:
  void require_group(std::int64_t group_id) const;
  void follow_up(const std::vector<std::string>& inserted);
  Runtime& rt_;
};

// The soon tags and their symbol sets, in tag order (earnings_soon, then
// ex_div_soon).
using SoonSets = std::vector<std::pair<std::string, std::set<std::string>>>;

// A row's tags (security and quote null when unknown): none without a security; else alert_today, the soon tags in
// the given order, and for mainland securities only limit_up or limit_down
// (price at or beyond the day's rounded limit; no tag without a price, with
// a missing or zero previous close or without a limit percentage), lhb_today
// and signal_hit.
std::vector<std::string> tags_for(const SecurityRow* security, const Quote* quote,
                                  const std::set<std::string>& lhb, const std::set<std::string>& alerted,
                                  const std::set<std::string>& signals, const SoonSets& soon);

// The mainland symbols among `symbols` with a dragon-tiger row dated the last
// A-share session at the runtime's now; empty without such symbols or while
// the table lhb_daily does not exist.
std::set<std::string> lhb_today_symbols(Runtime& rt, const std::vector<std::string>& symbols);

// Runtime builders: rt.watchlists, and the watchlist symbols handed to the
// search index at start.
void build_watchlists(Runtime& rt);
void build_search_watchlist(Runtime& rt);

// The symbols among `symbols` named by an alert fired since midnight China
// time; empty while the alert events table does not exist.
std::set<std::string> alerted_today_symbols(Runtime& rt, const std::vector<std::string>& symbols);

}  // namespace qx
