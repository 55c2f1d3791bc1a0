// The parameter records of the assistant's tasks, read through the schema
// layer: defaults, bounds and choices as the tasks allow them, a security code
// in its one reading (data::read_symbol); unknown fields are ignored. read_task_params turns a reading failure into the framework's
// issues (dotted path and message). Plain values.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/schema.h"
#include "data/symbols.h"
#include "services/ai/tasks.h"

namespace qx::ai::tasks {

// Of the two fields only mode carries with_default, so "standard" stands in for an absent mode
// while the symbol has to come from the caller.
struct StockReportParams {
  std::string symbol;
  std::string mode = "standard";
  static void rules(schema::Rules<StockReportParams>& r) {
    r(&StockReportParams::symbol).read_as(data::read_symbol).min_length(1).max_length(40);
    r(&StockReportParams::mode).one_of({"standard", "debate"}).with_default();
  }
};
QX_RECORD(StockReportParams, symbol, mode)

struct StockOnelinerParams {
  std::string symbol;
  bool refresh = false;
  static void rules(schema::Rules<StockOnelinerParams>& r) {
    r(&StockOnelinerParams::symbol).read_as(data::read_symbol).min_length(1).max_length(40);
    r(&StockOnelinerParams::refresh).with_default();
  }
};
QX_RECORD(StockOnelinerParams, symbol, refresh)

struct AnalysisExplainParams {
  // None of the three fields has a default: the explanation is always about one named analysis
  // type of one security on daily or weekly bars.
  std::string symbol;
  std::string period;
  std::string type;
  static void rules(schema::Rules<AnalysisExplainParams>& r) {
    r(&AnalysisExplainParams::symbol).read_as(data::read_symbol).min_length(1).max_length(40);
    r(&AnalysisExplainParams::period).one_of({"1d", "1w"});
    r(&AnalysisExplainParams::type)
        .one_of({"ma", "sr", "channel", "boll", "candle", "fib", "vpvr", "divergence", "seq13", "oversold", "pattern",
                 "chan"});
  }
};
QX_RECORD(AnalysisExplainParams, symbol, period, type)

struct NewsDigestParams {
  // Both fields have defaults, so an empty object is a valid request and means the last 24 hours
  // over all news. The window may reach back 72 hours at most.
  std::int64_t hours = 24;
  std::string scope = "all";
  static void rules(schema::Rules<NewsDigestParams>& r) {
    r(&NewsDigestParams::hours).ge(1).le(72).with_default();
    r(&NewsDigestParams::scope).one_of({"all", "watchlist"}).with_default();
  }
};
QX_RECORD(NewsDigestParams, hours, scope)

struct ReportSummaryParams {
  // There is no rules function here, so no bound is set on the id; the 0 is just the initial value
  // of the member.
  std::int64_t report_id = 0;
};
QX_RECORD(ReportSummaryParams, report_id)

struct NewsScoringParams {
  // The length rules sit on the vector and therefore count ids, one to twenty in a run, and not
  // the characters of an id.
  std::vector<std::string> ids;
  static void rules(schema::Rules<NewsScoringParams>& r) { r(&NewsScoringParams::ids).min_length(1).max_length(20); }
};
QX_RECORD(NewsScoringParams, ids)

struct ScreenerNlParams {
  // Each field is marked with_default, so the query may be missing or empty. The limit of 12 on
  // presets counts entries.
  std::string query;
  std::string market = "cn";
  std::string mode = "describe";
  std::vector<std::string> presets;
  static void rules(schema::Rules<ScreenerNlParams>& r) {
    r(&ScreenerNlParams::query).max_length(500).with_default();
    r(&ScreenerNlParams::market).one_of({"cn", "us"}).with_default();
    r(&ScreenerNlParams::mode).one_of({"describe", "auto"}).with_default();
    r(&ScreenerNlParams::presets).max_length(12).with_default();
  }
};
QX_RECORD(ScreenerNlParams, query, market, mode, presets)

struct StrategyGenParams {
  std::string description;
  std::string mode = "blocks";
  // Carries no rule and stays empty unless the caller names a strategy, so the code that uses it
  // must handle both cases.
  std::optional<std::int64_t> base_strategy_id;
  static void rules(schema::Rules<StrategyGenParams>& r) {
    r(&StrategyGenParams::description).min_length(1).max_length(2000);
    r(&StrategyGenParams::mode).one_of({"blocks", "code"}).with_default();
  }
};
QX_RECORD(StrategyGenParams, description, mode, base_strategy_id)

struct StrategyDiscoverParams {
  std::string market = "cn";
  // May stay empty, since both fields of this record have defaults; a given text is limited to
  // 500.
  std::string focus;
  static void rules(schema::Rules<StrategyDiscoverParams>& r) {
    r(&StrategyDiscoverParams::market).one_of({"cn", "us"}).with_default();
    r(&StrategyDiscoverParams::focus).max_length(500).with_default();
  }
};
QX_RECORD(StrategyDiscoverParams, market, focus)

struct BacktestReviewParams {
  std::string run_id;
  static void rules(schema::Rules<BacktestReviewParams>& r) {
    r(&BacktestReviewParams::run_id).min_length(1).max_length(64);
  }
};
QX_RECORD(BacktestReviewParams, run_id)

struct PmExplainParams {
  std::string market_id;
  static void rules(schema::Rules<PmExplainParams>& r) { r(&PmExplainParams::market_id).min_length(1).max_length(100); }
};
QX_RECORD(PmExplainParams, market_id)

// The parameter object as the record, as JSON; on failure the issues are
// added and null is returned.
template <class P>
Json read_task_params(const Json& given, std::vector<Issue>& issues) {
  // Starts from the member initializers, which is where the declared defaults come from.
  P out;
  schema::Reader r("params");
  schema::read(given, out, r);
  if (r.error_count()) {
    const Json detail = schema::validation_detail(r.errors());
    // Issues are appended, so entries the caller already holds stay in the list.
    for (const auto& e : detail["errors"]) issues.push_back({e["path"].get<std::string>(), e["message"].get<std::string>()});
    return nullptr;
  }
  // Hands back the record and not the given object: defaults are filled in and unknown fields are
  // gone. An empty object for NewsDigestParams becomes hours 24 and scope "all".
  return schema::to_json(out);
}

// The record of a checked parameter object (as the framework hands it on).
template <class P>
P params_as(const Json& params) {
  // Reads the JSON a second time under the same rules, so a record must accept its own output,
  // including a symbol that read_symbol has already read. The reader's errors are not looked at
  // here; pass in only what read_task_params has returned without issues.
  P out;
  schema::Reader r("params");
  schema::read(params, out, r);
  return out;
}

}  // namespace qx::ai::tasks
