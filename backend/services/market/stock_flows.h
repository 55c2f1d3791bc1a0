// A stock's money flows and southbound holdings, and its dragon-tiger
// listings, margin balances and shareholders: the stored tables of the
// mainland sync jobs, with on-demand fetches of what was never stored (a flow
// history below two days, a listing day's seats, holder counts and float
// holders). Outside failures of those fetches only degrade a view (stale
// parts with "暂不可用：" notes); only southbound, which has no stored copy,
// fails with the source's error.
//
// Callers: the stock routes, the summary's flows and leverage blocks, the
// assistant's data pack.
// Thread-safety: stateless; on-demand stores go through the DuckDB write lock
// and two requests may both fetch and upsert the same rows, which is harmless.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "schemas/stock.h"

namespace qx {

struct Runtime;

inline constexpr std::string_view CALIBER_NOTE =
    "主力资金是东方财富按单笔成交金额划分的估算：超大单 + 大单记为主力，中单 + 小单记为散户。"
    "不同数据源的划分标准不同，数值只能横向比较同一来源。";
inline constexpr std::int64_t SUM_DAYS[] = {1, 5, 20};
inline constexpr std::int64_t RET_AFTER[] = {1, 5, 10};
inline constexpr std::size_t HOLDER_PERIODS = 12;

template <class T>
struct View {
  T data{};
  Meta meta;
};

// Sums over the last n stored flow days: set only when exactly n days are in
// the window (main_net the sum of the known main-force values, null when none
// is known; retail likewise).
schemas::FlowSum flow_sum(const std::vector<schemas::FlowDay>& days, std::int64_t n);

// Estimated southbound net buying of each row: (shares - previous row's
// shares) x close, null for the first row or a missing value.
std::vector<std::optional<double>> southbound_net(const std::vector<schemas::SouthboundRow>& rows);

// The flows view (mainland only). Raises BAD_REQUEST for an ill-formed symbol
// and UNSUPPORTED_MARKET "该数据只支持 A 股" (feature flows).
View<schemas::FlowsData> build_flows(Runtime& rt, std::string_view symbol, std::int64_t days = 60,
                                     std::optional<SysTime> now = std::nullopt);

// The southbound holding history (Hong Kong only: UNSUPPORTED_MARKET
// "南向持股只适用于港股"); the source's SOURCE_UNAVAILABLE passes through.
View<std::vector<schemas::SouthboundRow>> build_southbound(Runtime& rt, std::string_view symbol,
                                                           std::int64_t days = 250);

// Dragon-tiger listings of the last `days` calendar days, newest first, with
// returns 1, 5 and 10 stored trading days after each listing.
View<std::vector<schemas::LhbRecord>> build_lhb(Runtime& rt, std::string_view symbol, std::int64_t days = 365,
                                                std::optional<SysTime> now = std::nullopt);
// The buyer and seller seats of one listing day; fetched when none are stored
// (again on every request while none are).
View<std::vector<schemas::LhbSeat>> build_seats(Runtime& rt, std::string_view symbol, std::int32_t day);
// The last `days` margin rows, oldest first.
View<std::vector<schemas::MarginDay>> build_margin(Runtime& rt, std::string_view symbol, std::int64_t days = 120);
// Shareholder counts (newest 12 periods) and the latest report's float holders.
View<schemas::HoldersData> build_holders(Runtime& rt, std::string_view symbol,
                                         std::optional<SysTime> now = std::nullopt);

}  // namespace qx
