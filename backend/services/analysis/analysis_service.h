// The analysis service: runs one-click analyses and the signal gauge over a
// symbol's bar series, with the result cache of finished analyses.
//
// Callers: the analysis routes (api/analysis.cpp) and the assistant. The bar
// series comes through BarSource, a narrow view of the bar service ("the bar
// frame of (symbol, period, adjust)") so that the service runs in process
// over hand-built frames; bar_source_of(Runtime) adapts the runtime's bar
// service (answering 503 SOURCE_UNAVAILABLE while it is not built).
//
// Thread-safety: everything here may be called from any thread. The result
// cache is guarded by one lock held only to look up, mark used, store and
// evict; analyses run outside it, so two identical concurrent requests may
// both compute (the later store wins). Cached records are shared read-only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app/envelope.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "schemas/analysis.h"

namespace qx {
struct Runtime;
}

namespace qx::analysis {

// One symbol's series as the analyses need it.
struct BarSeries {
  std::string symbol;
  std::string period;
  std::string adjust;  // the adjustment actually applied
  std::shared_ptr<const Table> df;  // ts, date, open, high, low, close, volume, amount, turnover_pct
  bool live = false;
  std::string source = "db";
  std::vector<std::string> notes;
  bool stale = false;
  // From the security record (fallbacks: the symbol, "cn", 2).
  std::string name;
  std::string market = "cn";
  int price_precision = 2;
};

class BarSource {
 public:
  virtual ~BarSource() = default;
  // The series of (symbol, period, adjust) at `now`. Raises the bar service's
  // QxErrors (unknown symbol, unsupported market, sources unavailable).
  virtual BarSeries series(const std::string& symbol, std::string_view period, std::string_view adjust,
                           std::optional<SysTime> now) const = 0;
};

// The runtime's bar service as a BarSource; while the runtime has none, every
// call raises 503 SOURCE_UNAVAILABLE ("K 线数据暂时无法获取"). A source set with
// set_bar_source_override (in-process route tests over hand-built frames)
// takes its place; null restores the runtime's.
std::shared_ptr<const BarSource> bar_source_of(const Runtime& rt);
void set_bar_source_override(std::shared_ptr<const BarSource> source);

inline constexpr std::size_t CACHE_SIZE = 256;
// The longest `params` text accepted (bytes).
inline constexpr std::size_t MAX_PARAMS_TEXT = 4096;

// LRU map from cache key to finished record.
class ResultCache {
 public:
  explicit ResultCache(std::size_t capacity = CACHE_SIZE) : capacity_(capacity) {}
  // The record under key (marked most recently used), or null.
  std::shared_ptr<const schemas::AnalysisResult> get(const std::string& key);
  // Stores (replacing an entry of the same key) and evicts the least recently
  // used entries beyond the capacity.
  void put(const std::string& key, std::shared_ptr<const schemas::AnalysisResult> value);
  std::size_t size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const schemas::AnalysisResult>>;
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The process's result cache (lives from start to stop).
ResultCache& process_cache();

struct AnalysisAnswer {
  std::shared_ptr<const schemas::AnalysisResult> data;
  Meta meta;
};
struct RatingAnswer {
  schemas::Rating data;
  Meta meta;
};

// The parameter object of a `params` text: absent or empty gives {}. Raises
// 400 "params 不是合法的 JSON" (detail {"params": text}) for text that is not
// JSON, 400 "params 必须是 JSON 对象" (same detail) for other JSON, and 400
// "分析参数取值无效" (detail {"params": ["params"]}) above MAX_PARAMS_TEXT bytes.
Json parse_params(std::optional<std::string_view> text);

// Runs one analysis. Raises 400 "未知的分析类型" (detail {"type"}) for a type
// text that is not an analysis type; 501 NOT_IMPLEMENTED with the phase for a
// known type without analyzer; 400 UNSUPPORTED_PERIOD for a period other than
// "1d"/"1w"; the parse_params errors; the bar source's errors unchanged; the
// parameter errors of Analyzer::run. Cache key: symbol, period, the series'
// adjust, type, canonical (sorted-key) request params, last ts, last close.
// A hit answers the stored record (first computed_at); a failure stores
// nothing. Meta: merge_meta of one part "bars" (series source and stale,
// delay eod, notes joined by "；").
AnalysisAnswer run_analysis(const BarSource& bars, ResultCache& cache, std::string_view atype,
                            const std::string& symbol, std::string_view period = "1d",
                            std::string_view adjust = "qfq", std::optional<std::string_view> params = std::nullopt,
                            std::optional<SysTime> now = std::nullopt);
// The same over the runtime's bar service and the process cache.
AnalysisAnswer run_analysis(const Runtime& rt, std::string_view atype, const std::string& symbol,
                            std::string_view period = "1d", std::string_view adjust = "qfq",
                            std::optional<std::string_view> params = std::nullopt,
                            std::optional<SysTime> now = std::nullopt);

// The signal gauge of the forward-adjusted series. Raises 400
// UNSUPPORTED_PERIOD unless period is "1d", "1w" or "60m", and the bar
// source's errors. Meta as run_analysis, with the rating's note ("数据不足")
// after the series' notes. Never cached.
RatingAnswer run_rating(const BarSource& bars, const std::string& symbol, std::string_view period = "1d",
                        std::optional<SysTime> now = std::nullopt);
RatingAnswer run_rating(const Runtime& rt, const std::string& symbol, std::string_view period = "1d",
                        std::optional<SysTime> now = std::nullopt);

}  // namespace qx::analysis
