// The domestic futures overview: one row per variety with the live
// main-contract quote, the end-of-day open-interest change and its price and
// open-interest quadrant, the curve structure and the latest basis, ordered by
// sector and market weight; and the quadrant table alone.
//
// The day's dominant contract is the snapshot's largest open interest and its
// price change compares that same contract with the day before, so a roll to
// a new dominant contract never shows as a price change.
//
// Errors: an unknown sector is BAD_REQUEST "板块不存在" with detail.errors;
// failing live quotes degrade to a stale part with its note.
// Thread-safety: plain functions.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "schemas/futures.h"
#include "services/derivatives/futures_daily.h"

namespace qx::derivatives {

inline constexpr double QUADRANT_PRICE_PCT = 0.1;
inline constexpr double QUADRANT_OI_PCT = 0.5;
inline constexpr std::string_view NO_EOD_NOTE = "收盘统计从开始运行起每天积累，还没有数据";
inline constexpr std::string_view NO_LIVE_NOTE = "期货实时行情暂不可用";

// long_build / short_build / short_cover / long_exit, or nullopt inside the
// thresholds (compared after rounding to 10 decimals) or with a change missing.
std::optional<std::string> classify(std::optional<double> price_change_pct, std::optional<double> oi_change_pct);

struct EodStats {
  std::string dom_contract;
  std::optional<double> price_change_pct;
  double oi = 0, oi_change = 0;
  std::optional<double> oi_change_pct;
  std::optional<std::string> quadrant;
};
// From the snapshots of a day and of the trading day before; nullopt when
// either is empty.
std::optional<EodStats> eod_stats(const std::vector<ContractRow>& day, const std::vector<ContractRow>& prev);
std::optional<EodStats> variety_eod_stats(Runtime& rt, std::string_view code, std::int32_t date);

struct SpotRow {
  std::optional<double> price, change_pct, volume;
};
// Live main-contract quotes by main symbol: one batch for the commodities,
// one request per financial variety.
std::pair<std::map<std::string, SpotRow>, PartMeta> realtime_spot(Runtime& rt, const std::vector<Variety>& varieties);

std::pair<std::vector<schemas::FutRow>, Meta> overview(Runtime& rt, const std::optional<std::string>& sector = std::nullopt);
std::pair<std::vector<schemas::QuadrantRow>, Meta> oi_quadrant(Runtime& rt, std::optional<std::int32_t> date = std::nullopt);

}  // namespace qx::derivatives
