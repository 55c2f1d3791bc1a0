// What every market-data sync job shares: the entry contract, the result
// record, the three `system` events, the loop habits and the shared
// operations (China "today", the watchlist symbols, pinyin keys, the shipped
// index rows).
//
// Entry contract. A job module holds its task id in `TASK` and the entry
//   Json run(Runtime& rt, jobs::JobContext& ctx);
// installed with TaskRegistry::set_body at start. The return value is the
// result record: a JSON object of plain values (whole numbers, numbers, text,
// booleans, lists and maps of these) that the job manager stores. A job that
// decides not to work returns skipped(reason) and then marks nothing in
// sync_state and publishes nothing (unless its own rules say otherwise).
//
// Loop habits (for_each_item does 1-3 for a list of text items):
//  1. check_cancelled before each item: a cancellation ends the job there
//     (JobCancelled propagates), keeps what was written and marked, and
//     publishes no sync_done.
//  2. progress(done, total, item or a Chinese step label).
//  3. A QxError raised for one item is logged as a warning naming the item,
//     counted as failed, and the loop goes on; any other exception ends the job.
//  4. At the end: the task-level success row by the job's own rule, then
//     notify_data_updated where the job changes stored data that views show,
//     then notify_done with ok = nothing failed.
// An exception that leaves run fails the job: no sync_done, no data_updated.
//
// Pausing: ctx.wait(seconds) - it sleeps through the job manager's clock and
// ends at once on cancellation.
//
// Callers: every sync job (data/sync/*), the status route (backfill progress).
// Thread-safety: free functions without state of their own; safe from any
// job thread (the runtime's members they read are thread-safe).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/table.h"

namespace qx {
struct Runtime;
namespace jobs {
class JobContext;
}
}  // namespace qx

namespace qx::sync {

// ---- result record and events ------------------------------------------------

// {"skipped": reason}.
Json skipped(std::string_view reason);
// A result record as text for a message: {'key': value, ...} in the record's
// key order, texts in single quotes, whole numbers in decimal, lists in
// square brackets ("龙虎榜：" + record_text(result)).
std::string record_text(const Json& record);

// Publishes {"kind": "sync_done", "task_id", "ok", "message"} on topic
// "system" (nothing when the runtime has no bus).
void notify_done(Runtime& rt, std::string_view task_id, bool ok, std::string_view message = {});
// Publishes {"kind": "data_updated", "scope": task_id}.
void notify_data_updated(Runtime& rt, std::string_view task_id);
// Publishes {"kind": "backfill_progress", "market", "done", "total"}.
void notify_backfill_progress(Runtime& rt, std::string_view market, std::int64_t done, std::int64_t total);

// ---- loop habits ---------------------------------------------------------------

struct ItemsOutcome {
  std::size_t done = 0;              // items whose body returned
  std::vector<std::string> failed;  // items whose body raised a QxError, in order
};
// Runs body for each item with habits 1-3 above; `task` names the job in the
// warnings. JobCancelled and every exception other than QxError propagate.
ItemsOutcome for_each_item(jobs::JobContext& ctx, std::string_view task, const std::vector<std::string>& items,
                           const std::function<void(const std::string&)>& body);

// ---- shared operations (module common) --------------------------------------------

// Today's date in China time (Asia/Shanghai) of the runtime clock, as days
// since 1970-01-01, and as ISO text.
std::int32_t today_cn(const Runtime& rt);
std::string today_cn_iso(const Runtime& rt);

// Every symbol of the user's watchlists (SQLite table watchlist_items, by
// group_id then sort, repeats removed keeping the first place); with a market,
// only that market's symbols. Empty while the table does not exist yet (the
// watchlist subsystem creates it) or the runtime has no user database.
// A malformed stored symbol fails (market_of raises) and the calling job with it.
std::vector<std::string> watchlist_symbols(const Runtime& rt, std::optional<std::string_view> market = std::nullopt);

// Pinyin keys of a name: initials ("贵州茅台" -> "gzmt") and full syllables
// without tones ("guizhoumaotai"); characters that are not Chinese are kept;
// lower case.
std::string pinyin_abbr(std::string_view name);
std::string pinyin_full(std::string_view name);

// The security rows of the shipped index list, every market in it: symbol,
// market, code, exchange, type ("index"), name, name_norm, en_name,
// pinyin_abbr, pinyin_full, board (null), is_st, delisted (false), currency,
// lot_size (null), bar_adjust ("raw" for cn, else "qfq_source").
Table index_securities();

}  // namespace qx::sync
