// Polymarket data, read only (no betting, wallet or trading of any kind): the
// job pm_snap stores the 200 markets with the largest 24-hour volume plus the
// watched ones (pm_markets, never deleted) with one probability snapshot per
// market and 10-minute slot (pm_price_snaps, the first write of a slot wins),
// and hands the fresh rows to the alert engine. On that store: the market
// list with filters and sorts, tag counts, sudden moves, a market's detail,
// its probability history, its largest holders (wallets masked; full
// addresses are never logged or stored) and the watch list.
//
// The store picks the current markets (a few hundred of the many ever stored);
// filters and sorts then run in memory.
// Errors: unknown markets NOT_FOUND "Polymarket 市场"; failing sources as the
// router's QxError where a view has no fallback.
// Thread-safety: plain functions; the sibling cache has its own lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/json.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/db/value.h"
#include "schemas/pm.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::derivatives {

inline constexpr std::string_view PM_SNAP_TASK = "pm_snap";
inline constexpr int PM_PAGE = 100;
inline constexpr int PM_TOP = 200;
inline constexpr std::chrono::minutes PM_FRESH{30};
inline constexpr std::string_view PM_SITE = "https://polymarket.com";
inline constexpr std::string_view PM_NO_DATA_NOTE = "还没有 Polymarket 数据，等待 pm_snap 任务第一次运行";

// One stored market (the 22 columns of a market row and updated_at).
struct PmRow {
  std::string id;
  std::optional<std::string> condition_id, slug, question, event_id, event_title, event_slug;
  std::string tags = "[]", outcomes = "[]", prices = "[]", token_ids = "[]";  // JSON list texts
  std::optional<double> change_1h, change_1d, change_1w, volume_24h, volume, liquidity;
  std::optional<std::int64_t> end_date_us, updated_at_us;  // UTC microseconds
  bool active = false, closed = false;
  std::optional<std::string> description, resolution_source;
};

// The table of rows as stored (the provider's market columns, then updated_at = now).
Table market_table(const std::vector<PmRow>& rows, SysTime now);
// Rows of a market table (provider rows or stored rows).
std::vector<PmRow> rows_of_table(const Table& t);
// A list value, or the JSON list a text holds; anything else the default (empty).
Json loads(const std::string& text);
schemas::PmMarket to_model(const PmRow& row, bool watched = false);

// The 10-minute slot of a time (UTC, seconds zero).
SysTime floor_10min(SysTime t);
std::vector<PmRow> fetch_top_markets(Runtime& rt, int n = PM_TOP);
std::optional<PmRow> fetch_market(Runtime& rt, std::string_view id);
void upsert_markets(Runtime& rt, const std::vector<PmRow>& rows, SysTime now);
// Snapshots of the rows in the slot of now; slots already stored are kept.
void store_snapshots(Runtime& rt, const std::vector<PmRow>& rows, SysTime now);
// Job pm_snap: {markets}.
Json run_pm_snap(Runtime& rt, jobs::JobContext& ctx);

std::set<std::string> watched_ids(Runtime& rt);
// Stored rows matching a fixed condition text with bound parameters (all
// without one), by 24-hour volume, largest first.
std::vector<PmRow> pm_rows(Runtime& rt, std::string_view condition = {}, const db::Params& params = {});
// Active, open rows updated within 30 minutes of the latest update, plus every watched market.
std::pair<std::vector<PmRow>, std::set<std::string>> current_rows(Runtime& rt);
Meta list_meta(Runtime& rt);

struct PmListQuery {
  std::optional<std::string> q, tag;
  std::string sort = "volume_24h";
  std::optional<double> min_liquidity, min_volume_24h;
  bool watched_only = false;
  std::int64_t limit = 100, offset = 0;
};
// Markets without the sort key last; changes by absolute value, end date
// soonest first, volume and liquidity largest first; ties keep their order.
void sort_markets(std::vector<schemas::PmMarket>& markets, std::string_view key);
std::vector<schemas::PmMarket> list_markets(Runtime& rt, const PmListQuery& q);
std::vector<schemas::TagCount> pm_tags(Runtime& rt);
std::vector<schemas::PmMarket> movers(Runtime& rt, std::string_view window = "1d", double min_volume_24h = 10000,
                                      std::int64_t limit = 50);

PmRow get_row(Runtime& rt, std::string_view id, std::chrono::seconds refresh_after = PM_FRESH);
std::pair<std::vector<schemas::PmHistoryPoint>, PartMeta> pm_history(Runtime& rt, std::string_view id,
                                                                     std::string_view interval = "1m");
std::vector<schemas::PmMarket> siblings(Runtime& rt, const PmRow& row, const std::set<std::string>& watched);
std::pair<schemas::PmMarketDetail, Meta> pm_detail(Runtime& rt, std::string_view id);

void add_watch(Runtime& rt, std::string_view id);
void remove_watch(Runtime& rt, std::string_view id);
std::vector<schemas::PmMarket> watch_list(Runtime& rt);

// First 6 characters, "…", last 4 for addresses longer than 10; shorter ones unchanged.
std::string mask(std::string_view wallet);
std::pair<std::vector<schemas::PmHolder>, PartMeta> pm_holders(Runtime& rt, std::string_view id);

}  // namespace qx::derivatives
