// Records of the chart routes (/api/v1/chart): one page of bars with
// indicator values, the indicator catalogue, and their queries. The bar
// service builds BarsData directly, so the record lives here once.
// Plain values; safe to share read-only across threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "core/app/schema.h"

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
    r(&BarsQuery::symbol).min_length(1).doc("证券代码");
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

}  // namespace qx::schemas
