// The Tencent provider: the third source of mainland daily bars (unadjusted),
// used when the Eastmoney quote hosts refuse the backend and Sina lacks a
// stock. Beijing stocks are not available from this source.
//
// Callers: the source router through bind_tencent_providers ("cn.daily",
// third), the tests and the benchmark.
// Thread-safety: plain functions; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/table.h"
#include "data/router/capability.h"

namespace qx::tencent {

// The raw bar table of one history answer for the code (as "sh600519"): date
// (text), open, high, low, close, volume (hands of 100 shares), amount
// (yuan), turnover (percent), rows within [first_day, last_day] (days since
// the epoch). A missing "data.<code>" member fails with ParseError.
Table bars_raw(std::string_view body, std::string_view code, std::int32_t first_day, std::int32_t last_day);
// The daily table (DAILY_COLUMNS) from raw bars: volume x 100 (hands to
// shares), turnover as given (already percent), rows without a date dropped.
Table daily_from_raw(const Table& raw);

RawAnswer fetch_daily(const Json& params, const FetchContext& ctx);
std::optional<Table> normalize_daily(const RawAnswer& raw, const Json& params);

}  // namespace qx::tencent
