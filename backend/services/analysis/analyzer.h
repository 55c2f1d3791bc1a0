// The one-click analysis framework: the Analyzer base class with its template
// method run, the analysis context and result, typed analysis parameters,
// the registry ANALYZERS with the delivery table PHASE_OF, and the card
// texts shipped in analysis_texts.json.
//
// Writing an analyzer (one per analysis type):
//
//   constexpr ParamSpec kFooParams[] = {
//       {.name = "lookback", .kind = ParamKind::integer, .default_value = 250, .min = 1, .max = 100000}};
//   class FooAnalyzer final : public Analyzer {
//    public:
//     FooAnalyzer() : Analyzer({AnalysisType::fib, "斐波那契回撤", AnalysisLevel::intermediate, 60, kFooParams}) {}
//     Result analyze(const AnalysisContext& ctx) const override;
//   };
//   // and one line in registry.cpp, at the type's place in PHASE_OF order.
//
// analyze sees a context whose params are the defaults overlaid with the
// request's values (already checked against the ParamSpecs), whose bar frames
// have every column full length (absent columns all NaN, absent ts the bar
// numbers) and whose drawing precision is set. It returns bias, reading
// lines, drawings (drawings.h), indicator specs, events (format.h event) and
// an event study (event_study.h) or none. It must never put NaN into a
// drawing and must accept any bar count >= min_bars, NaN prices and volumes,
// flat series and parameters larger than the series.
//
// Thread-safety: analyzer instances are immutable and shared by every thread;
// the registry is built once on first use (thread-safe) and never changes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/analysis/bar_frame.h"
#include "schemas/analysis.h"

namespace qx::analysis {

using schemas::AnalysisLevel;
using schemas::AnalysisType;

// ---------------------------------------------------------------------------
// Parameters

enum class ParamKind : std::uint8_t {
  integer,   // a JSON number, truncated toward zero, then range-checked
  number,    // a JSON number
  int_list,  // a JSON array of numbers (each truncated), 1..max_items values
  text_list,  // a JSON array of texts, 0..max_items values
};

// One tunable parameter: its name, kind, default and accepted range
// (inclusive; `min_exclusive` makes the lower bound strict). A request value
// of the wrong JSON kind or outside the range answers 400
// "分析参数取值无效" with detail {"params": [name]}.
struct ParamSpec {
  std::string_view name;
  ParamKind kind = ParamKind::integer;
  double default_value = 0;               // integer and number
  double min = 0;
  double max = 0;
  std::span<const double> default_list{};  // int_list
  std::size_t max_items = 6;               // int_list, text_list
  bool min_exclusive = false;
  bool nullable = false;       // number: JSON null is accepted (read as NaN; a NaN default means null)
  bool max_exclusive = false;  // makes the upper bound strict
  std::span<const std::string_view> default_texts{};  // text_list
};

// The parameters of one computation: every ParamSpec of the analyzer with its
// default or the request's value. Accessors throw std::out_of_range for a
// name the analyzer did not declare (a programming fault).
class Params {
 public:
  // The value of an integer or number parameter (integers already truncated).
  double num(std::string_view name) const;
  long integer(std::string_view name) const { return static_cast<long>(num(name)); }
  // The values of an int_list parameter, in the request's order.
  const std::vector<long>& ints(std::string_view name) const;
  // The values of a text_list parameter, in the request's order.
  const std::vector<std::string>& texts(std::string_view name) const;

  void set_num(std::string_view name, double v);
  void set_ints(std::string_view name, std::vector<long> v);
  void set_texts(std::string_view name, std::vector<std::string> v);

 private:
  struct Item {
    std::string name;
    double num = 0;
    std::vector<long> list;
    std::vector<std::string> texts;
  };
  Item& slot(std::string_view name);
  const Item& find(std::string_view name) const;
  std::vector<Item> items_;
};

// ---------------------------------------------------------------------------
// Context and result

// The input of one analysis. Not copyable (its frames may borrow storage it
// owns); movable.
struct AnalysisContext {
  std::string symbol;
  std::string name;           // the security's name (the symbol when unknown)
  std::string market = "cn";  // the security's market
  std::string period = "1d";  // "1d" or "1w"
  BarFrame bars;              // the analysed series, oldest first
  Params params;              // set by run: defaults overlaid with the request
  int price_precision = 2;
  std::optional<BarFrame> daily;  // the daily series (== bars for "1d"); may be absent
  std::optional<SysTime> now;     // the runtime's clock, stamped as `computed_at`; the wall clock when absent

  AnalysisContext() = default;
  AnalysisContext(const AnalysisContext&) = delete;
  AnalysisContext& operator=(const AnalysisContext&) = delete;
  AnalysisContext(AnalysisContext&&) = default;
  AnalysisContext& operator=(AnalysisContext&&) = default;

  std::size_t n() const { return bars.size; }
  // "open", "high", "low", "close", "volume", "amount" or "turnover_pct";
  // throws std::out_of_range for another name.
  std::span<const double> col(std::string_view column) const;
  std::span<const std::int64_t> ts() const { return bars.ts; }
  // `daily` when set, else `bars`.
  const BarFrame& history_daily() const { return daily ? *daily : bars; }

  // Makes every column of `bars` and `daily` full length (absent columns all
  // NaN; absent ts the bar numbers). run calls it; idempotent.
  void complete();

 private:
  std::vector<double> nan_fill_, nan_fill_daily_;
  std::vector<std::int64_t> ts_fill_, ts_fill_daily_;
};

// The answer of analyze.
struct Result {
  Bias bias = Bias::neutral;
  std::vector<std::string> reading;
  std::vector<schemas::AnalysisDrawing> drawings;
  std::vector<std::string> indicators;
  std::vector<schemas::AnalysisEvent> events;
  std::optional<schemas::HistoryStats> history;
};

// ---------------------------------------------------------------------------
// Analyzer

struct AnalyzerInfo {
  AnalysisType type = AnalysisType::ma;
  std::string_view title;
  AnalysisLevel level = AnalysisLevel::beginner;
  int min_bars = 30;
  std::span<const ParamSpec> params{};  // the only names a request may set
};

class Analyzer {
 public:
  explicit Analyzer(AnalyzerInfo info) : info_(info) {}
  virtual ~Analyzer() = default;
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  const AnalyzerInfo& info() const { return info_; }
  AnalysisType type() const { return info_.type; }
  std::string_view title() const { return info_.title; }
  int min_bars() const { return info_.min_bars; }

  // The analysis proper; the base raises NOT_IMPLEMENTED with the type's phase.
  virtual Result analyze(const AnalysisContext& ctx) const;

  // Checks across parameters after the merge (e.g. that an emitted indicator
  // spec parses); returns the names of offending parameters (none: valid).
  virtual std::vector<std::string> invalid_params(const Params& params) const;

  // The template method, never overridden: sets the drawing precision to
  // ctx.price_precision; refuses unknown names of `request` (a JSON object)
  // with 400 "未知的分析参数", detail {"params": sorted names}, before
  // anything else is checked; merges defaults and request values into
  // ctx.params (400 "分析参数取值无效", detail {"params": [names]} for a value
  // of the wrong kind or out of range); with fewer bars than min_bars answers
  // bias neutral and the one line "数据不足：这项分析至少需要 {min_bars} 根 K 线";
  // else calls analyze. computed_at is the current UTC time.
  // Anything analyze raises propagates.
  schemas::AnalysisResult run(AnalysisContext& ctx, const Json& request) const;

  // Defaults overlaid with `request` (checked as run does); used by run and
  // by tests.
  Params merge_params(const Json& request) const;

 private:
  AnalyzerInfo info_;
};

// ---------------------------------------------------------------------------
// Registry

struct PhaseEntry {
  AnalysisType type;
  int phase;
};
// Every analysis type with its delivery phase, in registration order.
inline constexpr std::array<PhaseEntry, 12> PHASE_OF = {{
    {AnalysisType::ma, 1},
    {AnalysisType::sr, 1},
    {AnalysisType::channel, 1},
    {AnalysisType::boll, 1},
    {AnalysisType::candle, 1},
    {AnalysisType::fib, 2},
    {AnalysisType::vpvr, 2},
    {AnalysisType::divergence, 2},
    {AnalysisType::seq13, 2},
    {AnalysisType::oversold, 2},
    {AnalysisType::pattern, 3},
    {AnalysisType::chan, 4},
}};
int phase_of(AnalysisType type);

// The registered analyzers (one instance per type, in PHASE_OF order); a
// type of PHASE_OF without an entry is known but not implemented yet.
class AnalyzerRegistry {
 public:
  explicit AnalyzerRegistry(std::vector<std::unique_ptr<Analyzer>> items);
  // Null when the type has no analyzer (yet).
  const Analyzer* find(AnalysisType type) const;
  std::size_t size() const { return items_.size(); }
  const std::vector<std::unique_ptr<Analyzer>>& items() const { return items_; }

 private:
  std::vector<std::unique_ptr<Analyzer>> items_;
};
// ANALYZERS: built on first use from registry.cpp.
const AnalyzerRegistry& ANALYZERS();

// ---------------------------------------------------------------------------
// Card texts (analysis_texts.json, compiled in; parsed once)

struct CardTexts {
  std::string what;
  std::vector<std::string> interpretation;
  std::vector<std::string> limitations;
};
// The entry of one type (every type has one).
const CardTexts& card_texts(AnalysisType type);
// The one-sentence meaning of a candlestick pattern kind ("hammer", ...);
// empty for an unknown kind.
std::string_view candle_pattern_meaning(std::string_view kind);

}  // namespace qx::analysis
