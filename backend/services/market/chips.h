// Chip distribution (cost distribution) of an A-share estimated from daily
// bars by a turnover-decay model, its figures (profit ratio, average cost,
// cost bands, peaks, shape and a Chinese description), the frames of its
// recent movement, the outside site's chip figures for comparison, and the
// volume profile by price (every market) with its VWAP lines.
//
// compute_chips is a pure function of ChipInput (the screener's nightly chip
// features build their own input and call it too); build_chips, build_frames
// and build_volume_profile are the stock views over the bar service.
//
// Thread-safety: the pure functions are stateless. The chips cache (an LRU of
// CHIPS_CACHE_SIZE answers for the process's life) guards its map with one
// lock; the model runs outside it, so two concurrent misses of one key may
// both compute and the later store wins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/table.h"
#include "schemas/stock.h"

namespace qx {

struct Runtime;

namespace chips {

inline constexpr std::size_t GRID = 150;
inline constexpr double DECAY = 1.0;
inline constexpr std::size_t HISTORY_DAYS = 120;
inline constexpr double PEAK_MIN_RATIO = 0.3;
inline constexpr double MULTI_PEAK_GAP = 0.1;
inline constexpr std::size_t CACHE_SIZE = 64;
inline constexpr std::string_view METHOD_NOTE =
    "筹码分布由换手率衰减模型估算，不是交易所数据，仅反映历史成交的大致成本，和其他软件的结果可能不同。";

// One entry per trading day, oldest first; all arrays of equal length.
struct ChipInput {
  std::vector<std::int32_t> dates;
  std::vector<std::int64_t> ts;  // ms; only the last one is used
  std::vector<double> high, low, close;  // forward-adjusted
  std::vector<double> avg;               // the day's average price, forward-adjusted scale
  std::vector<double> turnover;          // fraction of the float, at most 1.0; NaN unknown
  std::size_t size() const { return dates.size(); }
};

struct Band {
  double low = 0, high = 0, concentration_pct = 0;
};

struct Peak {
  double price = 0;  // bin centre
  double ratio = 0;  // weight of the five bins around it
};

struct HistoryPoint {
  std::int32_t date = 0;
  double profit_ratio = 0, avg_cost = 0, conc90_pct = 0;
};

struct Frame {
  std::int32_t date = 0;
  double price = 0;
  std::vector<double> dist;
};

struct ChipResult {
  std::int32_t date = 0;
  double price = 0;  // the last close
  std::vector<double> centers;
  std::vector<double> dist;
  double profit_ratio = 0, avg_cost = 0;
  Band cost90, cost70;
  std::vector<Peak> peaks;
  double hi250 = 0, lo250 = 0;
  std::vector<HistoryPoint> history;
  std::vector<Frame> frames;
  std::int64_t ts = 0;
};

// The model's input from the forward-adjusted frame (date, ts, high, low,
// close, volume, amount, turnover_pct), the stored unadjusted daily bars
// (date, close) and the float share count (nullopt, NaN or 0: unknown).
ChipInput build_input(const Table& qfq, const Table& raw, std::optional<double> float_shares);

// The day's triangular density over the bin centres (weights summing to 1).
std::vector<double> triangle(const std::vector<double>& centers, double high, double low, double avg);

// The model over the last `lookback` days of the input. frame_indices count
// from the start of the whole input (any order). A day without a finite high
// and low is skipped like a day of unknown turnover. Raises
// std::invalid_argument for an empty input.
ChipResult compute_chips(const ChipInput& input, std::size_t lookback = 250,
                         const std::vector<std::size_t>& frame_indices = {},
                         std::size_t history_len = HISTORY_DAYS);

// Frame positions of an input of n days: n-1, n-1-step, ... while greater
// than n-1-days and not negative, oldest first.
std::vector<std::size_t> frame_indices(std::size_t n, std::int64_t days, std::int64_t step);

double profit_ratio(const std::vector<double>& dist, const std::vector<double>& centers, double close);
double avg_cost(const std::vector<double>& dist, const std::vector<double>& centers);
Band band(const std::vector<double>& dist, const std::vector<double>& centers, double a, double b);
std::vector<Peak> find_peaks(const std::vector<double>& dist, const std::vector<double>& centers);

// The shape key and its text; prices written with `decimals` decimals.
std::pair<std::string, std::string> shape_of(const std::vector<Peak>& peaks, const Band& cost90, double hi,
                                             double lo, int decimals);

// An LRU of chips answers (without the comparison).
class ChipsCache {
 public:
  explicit ChipsCache(std::size_t capacity = CACHE_SIZE) : capacity_(capacity) {}
  // The entry, moved to the most recent end.
  std::optional<schemas::ChipsData> get(const std::string& key);
  // Stores the entry at the most recent end, dropping the oldest past capacity.
  void put(const std::string& key, schemas::ChipsData value);
  std::size_t size() const;

  // (symbol, requested date or none, lookback, last bar ts, last close).
  static std::string key(std::string_view symbol, std::optional<std::int32_t> date, std::size_t lookback,
                         std::int64_t last_ts, double last_close);

 private:
  using Entry = std::pair<std::string, schemas::ChipsData>;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The process's chips cache.
ChipsCache& chips_cache();

}  // namespace chips

struct ChipsAnswer {
  schemas::ChipsData data;
  Meta meta;
};

// The chips view. Raises BAD_REQUEST "lookback 取值范围 20–1000" (detail
// lookback), "该日期之前没有 K 线" (detail date), UNSUPPORTED_MARKET
// "筹码分布只支持 A 股，其他市场请看成交量分布" (feature chips), and the bar
// service's errors unchanged.
ChipsAnswer build_chips(Runtime& rt, std::string_view symbol, std::optional<std::int32_t> date = std::nullopt,
                        std::int64_t lookback = 250);

struct FramesAnswer {
  std::vector<schemas::ChipFrame> frames;
  Meta meta;
};
// Raises BAD_REQUEST "days 取值 1–250，step 取值 1–days" (detail days, step)
// and the chips view's market and bar-service errors.
FramesAnswer build_frames(Runtime& rt, std::string_view symbol, std::int64_t days = 60, std::int64_t step = 5);

struct ProfileAnswer {
  schemas::VolumeProfile data;
  Meta meta;
};
// Every market the bar service serves. Raises BAD_REQUEST "days 取值范围
// 5–1000" (detail days), "anchor 不在统计区间内" (detail anchor) and the bar
// service's errors.
ProfileAnswer build_volume_profile(Runtime& rt, std::string_view symbol, std::int64_t days = 120,
                                   std::optional<std::int32_t> anchor = std::nullopt, std::size_t bins = 50);

}  // namespace qx
