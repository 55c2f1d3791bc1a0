// Records of the analysis routes (/api/v1/analysis): the one-click analysis
// result with its card, drawings, events and event study, and the composite
// signal gauge. The analysis service builds these records directly (they are
// what it caches and what the assistant reads), so they live here once.
// Plain values; safe to share read-only across threads.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"
#include "data/symbols.h"

namespace qx::schemas {

// The analysis types in registration order.
enum class AnalysisType : std::uint8_t {
  ma, sr, channel, boll, candle, fib, vpvr, divergence, seq13, oversold, pattern, chan
};
enum class AnalysisLevel : std::uint8_t { beginner, intermediate, advanced };
enum class RatingLevel : std::uint8_t { strong_bear, bear, neutral, bull, strong_bull };
// The vote of one rating item (no "watch").
enum class RatingBias : std::uint8_t { bull, bear, neutral };

}  // namespace qx::schemas

namespace qx::schema {
template <> struct ValueSet<schemas::AnalysisType> {
  static constexpr std::string_view name = "AnalysisType";
  static constexpr std::array<std::string_view, 12> texts = {"ma",  "sr",         "channel", "boll",
                                                             "candle", "fib",    "vpvr",    "divergence",
                                                             "seq13", "oversold", "pattern", "chan"};
};
template <> struct ValueSet<schemas::AnalysisLevel> {
  static constexpr std::string_view name = "AnalysisLevel";
  static constexpr std::array<std::string_view, 3> texts = {"beginner", "intermediate", "advanced"};
};
template <> struct ValueSet<schemas::RatingLevel> {
  static constexpr std::string_view name = "RatingLevel";
  static constexpr std::array<std::string_view, 5> texts = {"strong_bear", "bear", "neutral", "bull", "strong_bull"};
};
template <> struct ValueSet<schemas::RatingBias> {
  static constexpr std::string_view name = "RatingBias";
  static constexpr std::array<std::string_view, 3> texts = {"bull", "bear", "neutral"};
};
}  // namespace qx::schema

namespace qx::schemas {

// One point of a drawing: a bar's ts (ms) and a price or indicator value.
struct DrawingPoint {
  std::int64_t timestamp = 0;
  double value = 0;
  bool operator==(const DrawingPoint&) const = default;
};
QX_RECORD(DrawingPoint, timestamp, value)

// One figure for the chart; built only by the drawing constructors
// (services/analysis/drawings.h). `data` is null or an object.
struct AnalysisDrawing {
  std::string kind;
  std::vector<DrawingPoint> points;
  std::string pane = "main";
  std::string role;
  std::optional<std::string> text;
  schema::AnyJson data;
};
QX_RECORD(AnalysisDrawing, kind, points, pane, role, text, data)

struct AnalysisEvent {
  std::int64_t timestamp = 0;
  std::string kind;
  std::string label;
  Bias bias = Bias::neutral;
  double price = 0;
};
QX_RECORD(AnalysisEvent, timestamp, kind, label, bias, price)

struct HorizonStat {
  std::int64_t days = 0;
  std::int64_t n = 0;
  std::optional<double> win_ratio;
  std::optional<double> mean_ret_pct;
  std::optional<double> median_ret_pct;
};
QX_RECORD(HorizonStat, days, n, win_ratio, mean_ret_pct, median_ret_pct)

struct HistoryStats {
  std::string signal;
  std::int64_t lookback_years = 0;
  std::vector<HorizonStat> horizons;
  std::vector<HorizonStat> baseline;
  std::optional<std::string> note;
};
QX_RECORD(HistoryStats, signal, lookback_years, horizons, baseline, note)

struct AnalysisCard {
  std::string what;
  std::vector<std::string> reading;
  std::vector<std::string> interpretation;
  std::vector<std::string> limitations;
  std::optional<HistoryStats> history;
};
QX_RECORD(AnalysisCard, what, reading, interpretation, limitations, history)

struct AnalysisResult {
  AnalysisType type = AnalysisType::ma;
  std::string symbol;
  Period period = Period::d1;
  std::string title;
  AnalysisLevel level = AnalysisLevel::beginner;
  Bias bias = Bias::neutral;
  AnalysisCard card;
  std::vector<AnalysisDrawing> drawings;
  std::vector<std::string> indicators;
  std::vector<AnalysisEvent> events;
  ZonedTime computed_at;
};
QX_RECORD(AnalysisResult, type, symbol, period, title, level, bias, card, drawings, indicators, events,
          computed_at)

struct RatingItem {
  std::string id;
  std::string name;
  std::optional<double> value;
  RatingBias bias = RatingBias::neutral;
};
QX_RECORD(RatingItem, id, name, value, bias)

struct RatingGroup {
  std::int64_t bull = 0;
  std::int64_t bear = 0;
  std::int64_t neutral = 0;
  double score = 0;
  std::vector<RatingItem> items;
};
QX_RECORD(RatingGroup, bull, bear, neutral, score, items)

struct Rating {
  std::string symbol;
  Period period = Period::d1;
  double score = 0;
  RatingLevel level = RatingLevel::neutral;
  RatingGroup ma;
  RatingGroup oscillators;
};
QX_RECORD(Rating, symbol, period, score, level, ma, oscillators)

// Route parameters.
struct RatingQuery {
  std::string symbol;
  Period period = Period::d1;
  static void rules(schema::Rules<RatingQuery>& r) {
    r(&RatingQuery::symbol).read_as(data::read_symbol).min_length(1).doc("代码");
    r(&RatingQuery::period).with_default().doc("周期：1d、1w 或 60m");
  }
};
QX_RECORD(RatingQuery, symbol, period)

struct AnalysisQuery {
  AnalysisType type = AnalysisType::ma;
  std::string symbol;
  Period period = Period::d1;
  Adjust adjust = Adjust::qfq;
  std::optional<std::string> params;
  static void rules(schema::Rules<AnalysisQuery>& r) {
    r(&AnalysisQuery::symbol).read_as(data::read_symbol).min_length(1).doc("代码");
    r(&AnalysisQuery::period).with_default().doc("周期：1d 或 1w");
    r(&AnalysisQuery::adjust).with_default();
    r(&AnalysisQuery::params).doc("可调参数，JSON 字符串");
  }
};
QX_RECORD(AnalysisQuery, type, symbol, period, adjust, params)

}  // namespace qx::schemas
