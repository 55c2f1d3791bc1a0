// The event calendar: dated market events in the market database table
// `events_calendar` (mainland earnings disclosures, lock-up expiries,
// ex-dividend dates and new-share subscriptions, Chinese and US macro
// releases, US earnings and ex-dividend dates), their writers, the route's
// query and the watchlist's "coming soon" sets.
//
// Writers are called by the cn_events job (mainland and macro) and by the
// option snapshot job (update_us); each answers the rows it wrote and raises
// the source router's QxError when a source it asks once fails (nothing is
// deleted then). Per-period, per-day and per-symbol failures are logged and
// skipped. A window is replaced in one transaction: its old rows of the type
// and source are deleted and the new rows written together.
//
// The query keeps its last answers per market database, each under the write
// counts it was read at: the events table's (raised by the writers here, the
// table's only writers), the index members' and the securities' (their
// repositories' generations), with the watchlist as read on every call. A
// repeated query is answered from there until one of them moves; the first
// one after a write reads the store again.
//
// Thread-safety: every function may run on any thread; writes go through the
// DuckDB writer's lock.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "schemas/calendar.h"

namespace qx {
struct Runtime;
}

namespace qx::screener::calendar {

inline constexpr std::array<std::string_view, 5> TYPES = {"earnings", "unlock", "dividend", "ipo", "macro"};
inline constexpr int MAX_SPAN_DAYS = 92;
inline constexpr int DEFAULT_SPAN_DAYS = 14;
inline constexpr int SOON_DAYS = 7;
inline constexpr int US_HORIZON_DAYS = 400;
inline constexpr std::string_view KEY_INDEX = "SH:000300";

// One event before it is written.
struct EventRow {
  std::string type;
  std::int32_t date = 0;
  std::optional<std::string> time;
  std::optional<std::string> symbol;
  std::string title;
  std::int64_t importance = 1;
  Json payload = Json::object();
  std::string source;
  std::string id;
};

// "{type}:{key}:{ISO date}:{first 8 hex of SHA-1(hashed)}".
std::string event_id(std::string_view type, std::string_view key, std::int32_t date, std::string_view hashed);
// "一季报", "半年报", "三季报", "年报" or "定期报告" by the period's month and day.
std::string period_label(std::int32_t period);
// 3 (a level-3 word), 2 (a level-2 word) or 1.
int macro_importance(std::string_view text);
bool is_macro_noise(std::string_view text);
// The title without its variant tail (from the first hyphen or em dash, or a
// bracketed group that closes at the very end), "变动" removed, trimmed.
std::string base_title(std::string_view title);
// The report periods being disclosed on `today`.
std::vector<std::int32_t> disclosure_periods(std::int32_t today);

// Writes rows (insert-or-replace on id; of equal ids the last wins), after
// deleting the rows of the type and source dated in [start, end] (only those
// of `symbols` when given), in one transaction. Answers the rows written.
std::int64_t replace_window(Runtime& rt, std::string_view type, std::string_view source, std::int32_t start,
                            std::int32_t end, std::vector<EventRow> rows,
                            const std::optional<std::vector<std::string>>& symbols = std::nullopt);

std::int64_t update_cn_earnings(Runtime& rt, std::int32_t period);
std::int64_t update_cn_unlocks(Runtime& rt, std::int32_t start, std::int32_t end);
std::int64_t update_cn_dividends(Runtime& rt, const std::vector<std::int32_t>& periods, std::int32_t start,
                                 std::int32_t end);
std::int64_t update_cn_ipo(Runtime& rt, std::int32_t start, std::int32_t end);
std::int64_t update_macro(Runtime& rt, std::int32_t start, int days = 7);
// `today` is the US date.
std::int64_t update_us(Runtime& rt, const std::vector<std::string>& symbols, std::int32_t today);

struct QueryArgs {
  std::optional<std::int32_t> start, end;
  // nullopt: every type; a list of names (unknown ones are dropped).
  std::optional<std::vector<std::string>> types;
  std::string scope = "key";   // key, watchlist or all
  std::string market = "all";  // cn, us or all
  std::int32_t today = 0;      // China date
};
// The events of [start, end] in answer order. 400 BAD_REQUEST
// "结束日期早于开始日期" or "日期跨度最多 92 天" (detail start, end).
std::vector<schemas::CalendarEvent> query(Runtime& rt, const QueryArgs& args);
// The type names of a comma-separated list: blanks trimmed, empties dropped;
// nullopt when nothing is left.
std::optional<std::vector<std::string>> parse_types(std::string_view text);

// The distinct given symbols with an event of `type` dated from today to
// today + 7 days; empty when none are given or the table is missing.
std::set<std::string> soon_symbols(Runtime& rt, const std::vector<std::string>& symbols, std::string_view type,
                                   std::int32_t today);

// Lends the cn_events job the writers (before its body is installed).
void install_calendar_hooks();

}  // namespace qx::screener::calendar
