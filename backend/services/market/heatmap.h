// Heat map: the market overview's tree map. One tile per stock (or fund,
// contract, asset) of a board, grouped by sector, sized by market value (or
// turnover, open-interest value) and coloured by a metric over a period, with
// group aggregates and a colour scale. Boards: cn, us, hk (stocks), etf,
// commodity, crypto, jp, kr. Built boards are kept in a process cache shared
// with the sector flow.
//
// Callers: GET /market/heatmap, the sector flow. Thread-safety: build_heatmap
// runs on request threads; the cache's mutex guards only its map; stored
// answers are shared read-only and never changed (copy the meta to change a
// note). Two requests missing the same key both build; the later store wins.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/time.h"
#include "schemas/market.h"

namespace qx {
struct Runtime;
}

namespace qx::market {

// Half-width of the change colour scale per period (its keys are the periods).
inline constexpr std::pair<std::string_view, double> CHANGE_RANGE[] = {
    {"1d", 4}, {"5d", 8}, {"1m", 15}, {"ytd", 40}};
inline constexpr double LIVE_TTL_S = 20;
inline constexpr double IDLE_TTL_S = 600;

// One tile of a board before assembly; extra values follow the board's
// extra column names.
struct TileRow {
  std::string symbol, name, group_code, group_name;
  double size = 0;
  double value = 0, change_pct = 0, price = 0;  // NaN: missing
  std::vector<double> extra;
};

// Groups in the order of their first rows, then by total size (largest
// first, stable); tiles by size within a group. Group value: "change" the
// size-weighted mean, "amount"/"main_net" the sum, "turnover" the plain mean
// (null without a numeric value). Returns (groups, total tile count).
std::pair<std::vector<schemas::HeatGroup>, std::int64_t> assemble_tiles(std::vector<TileRow> rows,
                                                                        std::string_view metric,
                                                                        const std::vector<std::string>& extra_names);

// The legend of a metric over the tiles' values (NaN ignored).
schemas::ColorScale color_scale(std::string_view metric, std::string_view period, const std::vector<double>& values);

// Dynamic price-earnings ratio per A-share from its total market value and
// the latest stored period profit annualised; NaN for losses, unknown profit
// or any database error.
std::vector<double> pe_dynamic(Runtime& rt, const std::vector<std::string>& symbols,
                               const std::vector<double>& total_mv);

// A built board.
struct HeatmapAnswer {
  schemas::HeatmapData data;
  Meta meta;
};
using HeatmapPtr = std::shared_ptr<const HeatmapAnswer>;

// The process's board cache: expiry on the monotonic clock; expired entries
// are dropped whenever a board is stored.
class HeatmapCache {
 public:
  HeatmapPtr get(const std::string& key) const;
  void put(const std::string& key, HeatmapPtr value, double ttl_s);
  void clear();
  std::size_t size() const;

 private:
  using Mono = std::chrono::steady_clock::time_point;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<Mono, HeatmapPtr>> map_;
};
HeatmapCache& heatmap_cache();

// The cache key of a request: market, period and metric, plus universe and
// taxonomy for cn only (the other boards read neither).
std::string heatmap_key(std::string_view market, std::string_view universe, std::string_view period,
                        std::string_view metric, std::string_view taxonomy);

// Builds (or returns the cached) board. Raises QxError 400 for refused
// combinations (messages of each board), and passes a source failure
// through where the board has no fallback (503 SOURCE_UNAVAILABLE).
HeatmapPtr build_heatmap(Runtime& rt, std::string_view market = "cn", std::string_view universe = "hs300",
                         std::string_view period = "1d", std::string_view metric = "change",
                         std::string_view taxonomy = "sw_l1", std::optional<SysTime> now = std::nullopt);

// The ETF group (code, name) of a fund name by the keyword rules in order.
std::pair<std::string, std::string> etf_group(std::string_view name);

}  // namespace qx::market
