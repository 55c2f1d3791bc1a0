// The stored side of the mainland market-structure and report-period jobs:
// writers of their DuckDB tables (money flows, limit pools and the day's
// breadth row, dragon-tiger list and seats, margin, holder counts, float
// holders, chip figures, period results), each an insert-or-replace on the
// table's key, and the date and pool rules the jobs share (months of the
// dragon-tiger backfill, pool statistics, report periods).
//
// Callers: the sync jobs of these tables, their tests and benchmark.
// Thread-safety: the writers go through the DuckDB wrapper's write lock and
// may be called from any thread; the rule functions are pure.
//
// Failures: db::DuckError from the database; std::invalid_argument for a
// frame that lacks a column the writer needs.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/table.h"

namespace qx::db {
class DuckDB;
}

namespace qx::flowsync {

// ---- constants -------------------------------------------------------------

inline constexpr int BACKFILL_YEARS = 3;
inline constexpr int RECENT_DAYS = 7;
inline constexpr std::string_view MONTH_TASK = "cn_lhb_month";
inline constexpr std::int64_t MIN_ALL_ROWS = 10000;
inline constexpr int KEEP_DAYS = 30;
// The pools in fetch order and their capabilities.
inline constexpr std::pair<std::string_view, std::string_view> POOLS[] = {
    {"zt", "cn.zt_pool"}, {"zb", "cn.zb_pool"}, {"dt", "cn.dt_pool"}, {"prev_zt", "cn.prev_zt_pool"}};

// ---- dates -------------------------------------------------------------------

struct Month {
  std::string key;     // "YYYY-MM"
  std::int32_t first;  // days since 1970-01-01
  std::int32_t last;   // the month's last day, cut to the end date in the end month
  bool operator==(const Month&) const = default;
};
// The months from `years` years before the end date's month up to that month,
// oldest first (3 years give 37 months).
std::vector<Month> months(std::int32_t end, int years);

// The latest quarter end strictly before the date.
std::int32_t latest_report_date(std::int32_t day);
// The quarter end before a quarter end.
std::int32_t report_before(std::int32_t quarter_end);
// The last two half-year ends (30 June, 31 December) of last year and this
// year that lie before today, in date order.
std::vector<std::int32_t> dividend_periods(std::int32_t today);

// ---- pools -------------------------------------------------------------------

struct PoolStats {
  std::int64_t limit_up = 0;
  std::int64_t limit_down = 0;
  std::int64_t broken = 0;
  std::optional<std::int64_t> max_streak;          // 0 for an empty zt; null when zt has no numeric streak
  std::optional<double> prev_zt_avg_change_pct;    // null when no numeric change
};
// Statistics of the four pools (missing pools count as empty).
PoolStats stats_of(const std::map<std::string, Table, std::less<>>& pools);

// The live breadth columns of the day's row, when the live breadth is for that day.
struct LiveBreadth {
  std::int64_t up = 0, down = 0, flat = 0;
  double amount = 0;
};

// ---- writers (each returns the rows written) -----------------------------------

// The day's ranking into fund_flow_daily with `date` and `source`.
std::int64_t save_flow_rank(db::DuckDB& duck, const Table& rank, std::int32_t date, std::string_view source);
// One stock's flow history (its own dates) into fund_flow_daily.
std::int64_t save_flow_history(db::DuckDB& duck, std::string_view symbol, const Table& history,
                               std::string_view source);
// Every returned day into market_flow_daily.
std::int64_t save_market_flow(db::DuckDB& duck, const Table& market);

// Deletes every zt_pool_daily row of the day, then writes the non-empty pools
// (first row of each symbol per pool; broken_count and streak rounded to whole
// numbers, empty where not numeric), all in one transaction.
std::int64_t save_pools(db::DuckDB& duck, std::int32_t date, const std::map<std::string, Table, std::less<>>& pools);
// Upserts the mainland breadth row of the day with the pool columns and, when
// given, the live breadth; other columns of an existing row are kept.
void save_breadth(db::DuckDB& duck, std::int32_t date, const PoolStats& stats, const std::optional<LiveBreadth>& live);

std::int64_t save_lhb(db::DuckDB& duck, const Table& lhb);
std::int64_t save_lhb_inst(db::DuckDB& duck, const Table& inst);
// A stock's seats of one day, with that date and symbol.
std::int64_t save_seats(db::DuckDB& duck, std::string_view symbol, std::int32_t date, const Table& seats);
std::int64_t save_margin(db::DuckDB& duck, const Table& margin);

std::int64_t save_holder_counts(db::DuckDB& duck, std::string_view symbol, const Table& counts);
// One stock's float holders with the symbol and an empty announce date.
std::int64_t save_float_holders(db::DuckDB& duck, std::string_view symbol, const Table& holders);
// Replaces the report date's float_holders rows by the whole-market table in
// one transaction (delete and insert together; nothing changes on failure).
std::int64_t replace_float_holders_all(db::DuckDB& duck, std::int32_t report_date, const Table& all);
std::int64_t save_fin_periods(db::DuckDB& duck, const Table& periods);
// The last KEEP_DAYS rows of a stock's chip figures, with the symbol.
std::int64_t save_cyq(db::DuckDB& duck, std::string_view symbol, const Table& cyq);

}  // namespace qx::flowsync
