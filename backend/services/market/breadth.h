// Market breadth: how many stocks rose, fell or stayed flat today, the A-share
// limit counts, a 13-bin histogram of the day's changes and the day's turnover
// with the previous day's and a full-day estimate, for cn, us, hk, jp and kr.
// Computed on request from the router's whole-market spot tables (their caches
// set the freshness); the A-share spot falls back to the stored daily bars.
// Also the writer of the A-share columns of `market_breadth_daily`.
//
// Callers: GET /market/breadth, the end-of-day jobs cn_eod and cn_zt, the
// sentiment's live A-share row, the heat map (stored fallback).
// Thread-safety: stateless; reads on the calling thread's database cursor;
// save_breadth is one write under the database's write lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "schemas/market.h"
#include "services/market/market_common.h"

namespace qx {
struct Runtime;
struct FetchResult;
}  // namespace qx

namespace qx::market {

// Traded minutes the turnover estimate needs.
inline constexpr double MIN_EST_MINUTES = 15;

// The 13 bins of the changes in percent (NaN counts nowhere; an edge value
// goes to the bin farther from zero; 0 has its own bin).
std::vector<schemas::HistBin> histogram(const std::vector<double>& changes);

// Per spot row (in order): at the upper limit, at the lower limit. A row is
// neither when its security has no limit percentage (board, ST flag), its
// previous close is missing or not above zero, or its price is missing.
// Prices are compared in integer cents through the one limit helper.
struct LimitFlags {
  std::vector<bool> up, down;
};
LimitFlags limit_flags(const Table& spot, const CnStocks& securities);
LimitFlags limit_flags(const Table& spot, const Table& securities);

// Full-day turnover estimate: amount ÷ the elapsed share of the day's
// sessions, only while the market is open or at lunch and at least
// MIN_EST_MINUTES have traded; otherwise nullopt. Markets: cn, hk.
std::optional<double> amount_estimate(double amount, SysTime now, std::string_view market = "cn");

// A breadth record and the meta of what it was computed from.
struct BreadthResult {
  schemas::Breadth breadth;
  PartMeta meta;
};

// The A-share spot table rebuilt from the last stored bar day: symbol,
// price, volume, amount, prev_close, change_pct; meta db_meta(last), stale.
struct StoredSpot {
  Table df;
  std::int32_t date = 0;
  PartMeta meta;
};
// Raises QxError SOURCE_UNAVAILABLE "A 股实时行情暂时不可用，本地也没有日线数据"
// (detail capability "cn.spot", attempts []) when no A-share bar is stored.
StoredSpot stored_cn_spot(Runtime& rt);

// The stored turnover of an A-share day: the breadth row's amount, else the
// sum of that day's stored bars of cn stocks; nullopt when not above zero.
std::optional<double> prev_amount(Runtime& rt, std::int32_t day);

// A-share breadth from `spot` (null: fetched, default cache time) at `now`
// (nullopt: the runtime's time). A failing fetch uses the stored fallback
// (stale); its QxError is raised only when nothing is stored either. The
// three limit pools refine the limit counts when the limit-up pool has rows.
BreadthResult compute_cn_breadth(Runtime& rt, const FetchResult* spot = nullptr,
                                 std::optional<SysTime> now = std::nullopt);
// US (S&P 500 members of "gics"), Hong Kong (universe stocks), Japan or Korea
// (the region list); the router's QxError passes through.
BreadthResult compute_us_breadth(Runtime& rt, std::optional<SysTime> now = std::nullopt);
BreadthResult compute_hk_breadth(Runtime& rt, std::optional<SysTime> now = std::nullopt);
BreadthResult compute_region_breadth(Runtime& rt, std::string_view market, std::optional<SysTime> now = std::nullopt);

// Upserts the record's cn columns (market, date, up, down, flat, limit_up,
// limit_down, broken, amount) as one row; the row's other columns are kept.
// Throws db::DuckError.
void save_breadth(Runtime& rt, const schemas::Breadth& b);

}  // namespace qx::market
