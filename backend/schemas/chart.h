// Records of the chart routes (/api/v1/chart): one page of bars with
// indicator values, the indicator catalogue, the overlay comparison, manual
// drawings and saved chart layouts, with their queries and bodies. The bar
// service and the chart store build these records directly, so they live here
// once.
// Plain values; safe to share read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"
#include "data/symbols.h"
#include "schemas/analysis.h"  // DrawingPoint, shared with the analyses' drawings

namespace qx::schemas {

inline constexpr std::int64_t MAX_BARS_LIMIT = 2000;

struct Bar {
  std::int64_t timestamp = 0;
  double open = 0, high = 0, low = 0, close = 0;
  std::optional<double> volume, turnover, turnover_pct;
};
QX_RECORD(Bar, timestamp, open, high, low, close, volume, turnover, turnover_pct)

struct BarsData {
  std::string symbol;
  std::string name;
  Period period = Period::d1;
  Adjust adjust = Adjust::qfq;
  std::string timezone = "UTC";
  std::int64_t price_precision = 2;
  std::int64_t volume_precision = 0;
  std::vector<Bar> bars;
  schema::NamedMap<std::vector<std::optional<double>>> ind;
  bool has_more = false;
  bool live = false;
};
QX_RECORD(BarsData, symbol, name, period, adjust, timezone, price_precision, volume_precision, bars, ind, has_more,
          live)

struct BarsQuery {
  std::string symbol;
  Period period = Period::d1;
  Adjust adjust = Adjust::qfq;
  std::optional<std::int64_t> end;
  std::int64_t limit = 500;
  std::optional<std::string> ind;
  static void rules(schema::Rules<BarsQuery>& r) {
    r(&BarsQuery::symbol).read_as(data::read_symbol).min_length(1).doc("证券代码");
    r(&BarsQuery::period).with_default();
    r(&BarsQuery::adjust).with_default();
    r(&BarsQuery::end).doc("只返回时间戳小于它的 K 线（毫秒）");
    r(&BarsQuery::limit).ge(1).le(MAX_BARS_LIMIT).with_default();
    r(&BarsQuery::ind).doc("指标规格，如 MA(5,10,20);MACD(12,26,9)");
  }
};
QX_RECORD(BarsQuery, symbol, period, adjust, end, limit, ind)

struct IndicatorOutput {
  std::string key;
  std::string label;
  std::string kind = "line";
};
QX_RECORD(IndicatorOutput, key, label, kind)

struct IndicatorTeaching {
  std::string what, how_to_read, limits, formula;
};
QX_RECORD(IndicatorTeaching, what, how_to_read, limits, formula)

struct IndicatorDef {
  std::string id;
  std::string name;
  std::string category;
  std::string pane;
  // Each {"key", "label", "default", "min", "max", "step"} ("default" is no
  // C++ member name).
  std::vector<schema::AnyJson> params;
  std::vector<IndicatorOutput> outputs;
  std::int64_t precision = 2;
  IndicatorTeaching teaching;
};
QX_RECORD(IndicatorDef, id, name, category, pane, params, outputs, precision, teaching)

// ---- comparison ------------------------------------------------------------

struct CompareSeries {
  std::string symbol;
  std::string name;
  std::vector<std::optional<double>> closes;
};
QX_RECORD(CompareSeries, symbol, name, closes)

struct CompareData {
  std::string base;
  Period period = Period::d1;
  std::vector<std::int64_t> timestamps;
  std::vector<CompareSeries> series;
};
QX_RECORD(CompareData, base, period, timestamps, series)

struct CompareQuery {
  std::string base;
  std::string symbols;
  Period period = Period::d1;
  Adjust adjust = Adjust::qfq;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  static void rules(schema::Rules<CompareQuery>& r) {
    r(&CompareQuery::base).read_as(data::read_symbol).min_length(1).doc("主图代码");
    r(&CompareQuery::symbols).doc("对比代码，逗号分隔，最多 5 个");
    r(&CompareQuery::period).with_default();
    r(&CompareQuery::adjust).with_default();
  }
};
QX_RECORD(CompareQuery, base, symbols, period, adjust, start, end)

// ---- drawings --------------------------------------------------------------

// One manual drawing as the chart widget keeps it.
struct Drawing {
  std::string id;
  std::string name;  // the widget's drawing tool
  std::vector<DrawingPoint> points;
  schema::AnyJson styles;       // object or null
  schema::AnyJson extend_data;  // any value
  bool lock = false;
  bool visible = true;
  static void rules(schema::Rules<Drawing>& r) {
    r(&Drawing::id).no_controls();
    r(&Drawing::name).no_controls();
    r(&Drawing::styles).with_default();
    r(&Drawing::extend_data).with_default();
    r(&Drawing::lock).with_default();
    r(&Drawing::visible).with_default();
  }
};
QX_RECORD(Drawing, id, name, points, styles, extend_data, lock, visible)

struct DrawingSet {
  std::string symbol;
  std::vector<Drawing> drawings;
  std::optional<ZonedTime> updated_at;
};
QX_RECORD(DrawingSet, symbol, drawings, updated_at)

struct DrawingsBody {
  std::vector<Drawing> drawings;
};
QX_RECORD(DrawingsBody, drawings)

struct DrawingsPath {
  std::string symbol;
  static void rules(schema::Rules<DrawingsPath>& r) {
    r(&DrawingsPath::symbol).read_as(data::read_symbol).doc("证券代码");
  }
};
QX_RECORD(DrawingsPath, symbol)

// ---- layouts ---------------------------------------------------------------

inline constexpr std::size_t LAYOUT_NAME_MAX = 40;

// One saved chart setup; every field has a default, so a stored layout always
// reads back whole. The indicator spec strings are kept as given.
struct ChartLayoutBody {
  Period period = Period::d1;
  Adjust adjust = Adjust::qfq;
  std::string chart_type = "candle_solid";
  std::vector<std::string> main_indicators{"MA(5,10,20,60)"};
  std::vector<std::string> sub_indicators{"VOL(5,10)", "MACD(12,26,9)"};
  bool show_watchlist = true;
  static void rules(schema::Rules<ChartLayoutBody>& r) {
    r(&ChartLayoutBody::period).with_default();
    r(&ChartLayoutBody::adjust).with_default();
    r(&ChartLayoutBody::chart_type).one_of({"candle_solid", "candle_stroke", "ohlc", "area"}).with_default();
    r(&ChartLayoutBody::main_indicators).with_default();
    r(&ChartLayoutBody::sub_indicators).with_default();
    r(&ChartLayoutBody::show_watchlist).with_default();
  }
};
QX_RECORD(ChartLayoutBody, period, adjust, chart_type, main_indicators, sub_indicators, show_watchlist)

struct ChartLayout {
  std::int64_t id = 0;
  std::string name;
  bool is_default = false;
  ChartLayoutBody layout;
};
QX_RECORD(ChartLayout, id, name, is_default, layout)

// A name must hold something besides blanks: it is stored trimmed.
inline constexpr const char* LAYOUT_NAME_PATTERN = "\\S";

struct LayoutCreate {
  std::string name;
  ChartLayoutBody layout;
  bool is_default = false;
  static void rules(schema::Rules<LayoutCreate>& r) {
    r(&LayoutCreate::name).no_controls().min_length(1).max_length(LAYOUT_NAME_MAX).pattern(LAYOUT_NAME_PATTERN);
    r(&LayoutCreate::is_default).with_default();
  }
};
QX_RECORD(LayoutCreate, name, layout, is_default)

struct LayoutUpdate {
  std::optional<std::string> name;
  std::optional<ChartLayoutBody> layout;
  std::optional<bool> is_default;
  static void rules(schema::Rules<LayoutUpdate>& r) {
    r(&LayoutUpdate::name).no_controls().min_length(1).max_length(LAYOUT_NAME_MAX).pattern(LAYOUT_NAME_PATTERN);
  }
};
QX_RECORD(LayoutUpdate, name, layout, is_default)

struct LayoutPath {
  std::int64_t layout_id = 0;
};
QX_RECORD(LayoutPath, layout_id)

}  // namespace qx::schemas
