// Records of the screener routes (/api/v1/screener): the field catalogue.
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

namespace qx::schemas {

enum class ScreenMarket : std::uint8_t { cn, us };
enum class FieldCategory : std::uint8_t {
  price, trend, volume, flow, valuation, growth, quality, chips, event, size, industry
};
enum class FieldUnit : std::uint8_t { pct, ratio, money, price, x, days, count, bool_, none };
enum class FieldKind : std::uint8_t { number, bool_, enum_ };

}  // namespace qx::schemas

namespace qx::schema {
template <> struct ValueSet<schemas::ScreenMarket> {
  static constexpr std::string_view name = "ScreenMarket";
  static constexpr std::array<std::string_view, 2> texts = {"cn", "us"};
};
template <> struct ValueSet<schemas::FieldCategory> {
  static constexpr std::string_view name = "FieldCategory";
  static constexpr std::array<std::string_view, 11> texts = {"price",  "trend",   "volume", "flow",
                                                             "valuation", "growth", "quality", "chips",
                                                             "event",  "size",    "industry"};
};
template <> struct ValueSet<schemas::FieldUnit> {
  static constexpr std::string_view name = "FieldUnit";
  static constexpr std::array<std::string_view, 9> texts = {"pct",  "ratio", "money", "price", "x",
                                                            "days", "count", "bool",  "none"};
};
template <> struct ValueSet<schemas::FieldKind> {
  static constexpr std::string_view name = "FieldKind";
  static constexpr std::array<std::string_view, 3> texts = {"number", "bool", "enum"};
};
}  // namespace qx::schema

namespace qx::schemas {

// One entry of the field catalogue.
struct FieldDef {
  std::string key;
  std::vector<ScreenMarket> markets;
  std::string label;
  FieldCategory category = FieldCategory::price;
  FieldUnit unit = FieldUnit::none;
  FieldKind type = FieldKind::number;
  std::string description;
  std::optional<std::vector<std::string>> enum_values;
  bool is_signed = false;
  static void rules(schema::Rules<FieldDef>& r) {
    r(&FieldDef::type).with_default();
    r(&FieldDef::is_signed).name("signed").with_default();
  }
};
QX_RECORD(FieldDef, key, markets, label, category, unit, type, description, enum_values, is_signed)

struct FieldsQuery {
  std::optional<std::string> market;
  static void rules(schema::Rules<FieldsQuery>& r) { r(&FieldsQuery::market).one_of({"cn", "us"}).doc("市场"); }
};
QX_RECORD(FieldsQuery, market)

// A screening run's body; the document itself is checked by the screener.
struct ScreenRunIn {
  schema::AnyJson dsl;
  std::string universe = "all";
  std::optional<IsoDate> date;
  std::int64_t limit = 200;
  static void rules(schema::Rules<ScreenRunIn>& r) {
    r(&ScreenRunIn::dsl).doc("选股条件（JSON 对象）");
    r(&ScreenRunIn::universe).with_default().doc("选股范围");
    r(&ScreenRunIn::date).doc("选股日期，空为最新");
    r(&ScreenRunIn::limit).ge(1).le(500).with_default().doc("最多返回条数");
    r.check([](const ScreenRunIn& b, schema::Reader& reader) {
      if (!schema::jv::is_object(b.dsl.get())) reader.fail("type_error", "dsl 应为 JSON 对象");
    });
  }
};
QX_RECORD(ScreenRunIn, dsl, universe, date, limit)

struct PresetDef {
  std::string id;
  std::string name;
  std::string description;
  ScreenMarket market = ScreenMarket::cn;
  schema::AnyJson dsl;
  std::string caveat;
};
QX_RECORD(PresetDef, id, name, description, market, dsl, caveat)

struct ScreenRow {
  std::string symbol;
  std::string name;
  std::optional<double> score;
  std::vector<std::string> reasons;
  schema::NamedMap<std::optional<double>> metrics;
  std::optional<double> close;
  std::optional<double> change_pct;
  std::optional<double> total_mv;
  std::optional<std::string> industry;
};
QX_RECORD(ScreenRow, symbol, name, score, reasons, metrics, close, change_pct, total_mv, industry)

struct ScreenResult {
  std::optional<std::string> screen_id;
  IsoDate date;
  std::string universe;
  std::int64_t total_universe = 0;
  std::vector<ScreenRow> rows;
  std::vector<std::string> columns;
};
QX_RECORD(ScreenResult, screen_id, date, universe, total_universe, rows, columns)

struct PresetResultsQuery {
  std::string preset_id;
  std::optional<IsoDate> date;
  static void rules(schema::Rules<PresetResultsQuery>& r) { r(&PresetResultsQuery::date).doc("日期，空为最新"); }
};
QX_RECORD(PresetResultsQuery, preset_id, date)

// The money-flow signals' track record per universe and horizon.
struct SignalStatRow {
  std::string universe;
  std::int64_t horizon = 5;
  std::int64_t n = 0;
  std::optional<double> win_ratio;
  std::optional<double> mean_ret_pct;
  std::optional<double> median_ret_pct;
  std::optional<double> mean_max_dd_pct;
  std::optional<double> base_win_ratio;
  std::optional<double> base_mean_ret_pct;
  std::optional<IsoDate> start_date;
  std::optional<IsoDate> end_date;
};
QX_RECORD(SignalStatRow, universe, horizon, n, win_ratio, mean_ret_pct, median_ret_pct, mean_max_dd_pct,
          base_win_ratio, base_mean_ret_pct, start_date, end_date)

struct SignalDef {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> rules_text;
  schema::AnyJson params;
  std::vector<SignalStatRow> stats;
};
QX_RECORD(SignalDef, id, name, description, rules_text, params, stats)

struct SignalHit {
  std::string signal_id;
  double score = 0;
  std::string reason;
};
QX_RECORD(SignalHit, signal_id, score, reason)

struct SignalRow {
  std::string symbol;
  std::string name;
  std::optional<double> close;
  std::optional<double> change_pct;
  std::optional<double> total_mv;
  std::optional<std::string> industry;
  std::vector<SignalHit> hits;
  double score = 0;
};
QX_RECORD(SignalRow, symbol, name, close, change_pct, total_mv, industry, hits, score)

struct SignalHits {
  IsoDate date;
  std::vector<SignalRow> rows;
  std::vector<SignalDef> defs;
};
QX_RECORD(SignalHits, date, rows, defs)

struct SignalsQuery {
  std::optional<IsoDate> date;
  std::optional<std::string> ids;
  std::string combine = "any";
  std::string universe = "all";
  static void rules(schema::Rules<SignalsQuery>& r) {
    r(&SignalsQuery::date).doc("日期，空为最新");
    r(&SignalsQuery::ids).doc("信号编号，逗号分隔");
    r(&SignalsQuery::combine).one_of({"any", "all"}).with_default().doc("多个信号的组合方式");
    r(&SignalsQuery::universe).one_of({"all", "hs300", "zz500", "zz1000", "watchlist"}).with_default().doc("股票范围");
  }
};
QX_RECORD(SignalsQuery, date, ids, combine, universe)

// Simulated performance of the preset screens (and frozen strategy versions).
struct PerfSummary {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<double> ret_1m_pct;
  std::optional<double> ret_3m_pct;
  std::optional<double> ret_ytd_pct;
  std::optional<double> max_dd_pct;
  std::optional<double> sharpe;
  std::optional<std::int64_t> picks_today;
  std::optional<ZonedTime> updated_at;
};
QX_RECORD(PerfSummary, id, kind, name, ret_1m_pct, ret_3m_pct, ret_ytd_pct, max_dd_pct, sharpe, picks_today,
          updated_at)

struct PerfPoint {
  IsoDate date;
  double value = 0;
};
QX_RECORD(PerfPoint, date, value)

struct RecentPick {
  IsoDate date;
  std::vector<std::string> symbols;
  std::optional<double> ret_5d_pct;
  std::optional<double> ret_20d_pct;
};
QX_RECORD(RecentPick, date, symbols, ret_5d_pct, ret_20d_pct)

struct PerfDetail {
  std::string id;
  std::string kind;
  std::string name;
  std::string method_note;
  std::vector<PerfPoint> equity;
  std::vector<PerfPoint> benchmark;
  schema::NamedMap<std::optional<double>> metrics;
  std::vector<RecentPick> recent;
};
QX_RECORD(PerfDetail, id, kind, name, method_note, equity, benchmark, metrics, recent)

struct PerfDetailQuery {
  std::string perf_id;
  std::int64_t years = 1;
  static void rules(schema::Rules<PerfDetailQuery>& r) {
    r(&PerfDetailQuery::years).ge(1).le(10).with_default().doc("年数");
  }
};
QX_RECORD(PerfDetailQuery, perf_id, years)

}  // namespace qx::schemas
