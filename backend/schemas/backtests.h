// Records of backtesting: the settings of one backtest and its stock universe,
// as they travel in request bodies, saved strategies, frozen versions and
// stored runs. Reading a record checks types, bounds and the two cross-field
// rules; whatever needs the databases is checked when a run resolves them.
// Plain values; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/envelope.h"
#include "data/symbols.h"

namespace qx::schemas {

inline constexpr std::size_t MAX_UNIVERSE_SYMBOLS = 500;

struct UniverseSpec {
  std::string kind;                  // index, watchlist, list or all
  std::optional<std::string> index;  // required (non-empty) for kind index
  std::optional<std::int64_t> group_id;
  std::optional<std::vector<std::string>> symbols;
  bool operator==(const UniverseSpec&) const = default;

  static void rules(schema::Rules<UniverseSpec>& r) {
    r(&UniverseSpec::kind).one_of({"index", "watchlist", "list", "all"}).doc("股票池类型");
    r(&UniverseSpec::index).doc("指数代码（kind=index）");
    r(&UniverseSpec::group_id).doc("自选分组（空为全部自选）");
    r(&UniverseSpec::symbols).read_as(data::read_symbol).max_length(MAX_UNIVERSE_SYMBOLS).doc("股票列表（kind=list）");
    r.check([](const UniverseSpec& u, schema::Reader& reader) {
      if (u.kind == "index" && (!u.index || u.index->empty())) {
        reader.fail("value_error", "kind=index 需要 index");
      } else if (u.kind == "list" && (!u.symbols || u.symbols->empty())) {
        reader.fail("value_error", "kind=list 需要 1–500 只股票");
      }
    });
  }
};
QX_RECORD(UniverseSpec, kind, index, group_id, symbols)

// The one settings record of a backtest. Market- and date-dependent defaults
// (dates, benchmark, lot size) stay empty here and are filled when a run
// resolves them. `present` remembers which members the input gave: a US run
// charges a minimum commission only when the key `min_commission` was given.
// The full JSON form (to_json) always writes that key, so stored settings
// read back count as having given it.
struct BacktestSettings {
  std::string market = "cn";
  UniverseSpec universe{"index", std::string("SH:000300"), std::nullopt, std::nullopt};
  std::optional<IsoDate> start;
  std::optional<IsoDate> end;
  double initial_cash = 1000000;
  std::optional<std::string> benchmark;
  std::int64_t max_positions = 10;
  double max_weight_pct = 20;
  std::string rebalance = "signal";
  std::string exec_price = "next_open";
  double commission_bps = 2.5;
  double min_commission = 5;
  double slippage_bps = 5;
  std::optional<std::int64_t> lot_size;
  schema::NamedMap<double> params;
  schema::Presence present;

  bool gave_min_commission() const { return present.has("min_commission"); }

  static void rules(schema::Rules<BacktestSettings>& r) {
    r(&BacktestSettings::benchmark).read_as(data::read_symbol);
    using S = BacktestSettings;
    r(&S::market).one_of({"cn", "us"}).with_default().doc("市场");
    r(&S::universe).with_default().doc("股票池");
    r(&S::start).doc("开始日期（空为结束日三年前）");
    r(&S::end).doc("结束日期（空为最近交易日）");
    r(&S::initial_cash).ge(10000).le(100000000).with_default().doc("初始资金");
    r(&S::benchmark).doc("基准（空为沪深300 / 标普500）");
    r(&S::max_positions).ge(1).le(50).with_default().doc("最多持仓数");
    r(&S::max_weight_pct).ge(1).le(100).with_default().doc("单只最大仓位 %");
    r(&S::rebalance).one_of({"signal", "weekly", "monthly"}).with_default().doc("调仓方式");
    r(&S::exec_price).one_of({"next_open", "close"}).with_default().doc("成交价");
    r(&S::commission_bps).ge(0).le(30).with_default().doc("佣金（基点）");
    r(&S::min_commission).ge(0).with_default().doc("最低佣金");
    r(&S::slippage_bps).ge(0).le(100).with_default().doc("滑点（基点）");
    r(&S::lot_size).ge(1).doc("每手股数（空为 A 股 100、美股 1）");
    r(&S::params).with_default().doc("策略参数覆盖");
    r.check([](const S& s, schema::Reader& reader) {
      if (s.start && s.end && !(*s.start < *s.end)) reader.fail("value_error", "start 应早于 end");
    });
  }
};
QX_RECORD(BacktestSettings, market, universe, start, end, initial_cash, benchmark, max_positions, max_weight_pct,
          rebalance, exec_price, commission_bps, min_commission, slippage_bps, lot_size, params)

// One problem of a strategy check: the block document path or the source
// line it belongs to (either may be null) and its message.
struct ValidationIssue {
  std::optional<std::string> path;
  std::optional<std::int64_t> line;
  std::string message;
};
QX_RECORD(ValidationIssue, path, line, message)

struct ValidationResult {
  bool ok = false;
  std::vector<ValidationIssue> errors, warnings;
  std::vector<std::string> description;
  std::optional<std::string> code_preview;
};
QX_RECORD(ValidationResult, ok, errors, warnings, description, code_preview)

// A saved strategy as stored.
struct Strategy {
  std::int64_t id = 0;
  std::string name;
  std::string mode;
  schema::AnyJson definition;  // object or null
  std::optional<std::string> code;
  std::optional<BacktestSettings> settings;
  ZonedTime created_at, updated_at;
  bool archived = false;
};
QX_RECORD(Strategy, id, name, mode, definition, code, settings, created_at, updated_at, archived)

// Submissions of backtests and the tests against over-fitting.
struct BacktestRequest {
  std::optional<std::int64_t> strategy_id;
  std::optional<std::string> mode;
  schema::AnyJson definition;
  std::optional<std::string> code;
  BacktestSettings settings;
  static void rules(schema::Rules<BacktestRequest>& r) {
    r(&BacktestRequest::mode).one_of({"blocks", "code"}).doc("策略模式");
    r(&BacktestRequest::definition).with_default().doc("积木策略定义");
    r(&BacktestRequest::code).doc("代码策略源码");
  }
};
QX_RECORD(BacktestRequest, strategy_id, mode, definition, code, settings)

// A grid of a test against over-fitting: parameter name to its candidates,
// in the given order.
using ParamGrid = schema::NamedMap<std::vector<double>>;

struct WalkForwardSpec {
  std::int64_t train_months = 24;
  std::int64_t test_months = 6;
  std::optional<std::int64_t> step_months;
  ParamGrid grid;
  std::string objective = "sharpe";
  static void rules(schema::Rules<WalkForwardSpec>& r) {
    r(&WalkForwardSpec::train_months).ge(6).le(60).with_default().doc("训练窗口（月）");
    r(&WalkForwardSpec::test_months).ge(1).le(24).with_default().doc("样本外窗口（月）");
    r(&WalkForwardSpec::step_months).ge(1).le(60).doc("滚动步长（月，空为样本外窗口）");
    r(&WalkForwardSpec::grid).doc("参数名到候选值");
    r(&WalkForwardSpec::objective).one_of({"sharpe", "ann_ret", "calmar"}).with_default().doc("优化目标");
  }
};
QX_RECORD(WalkForwardSpec, train_months, test_months, step_months, grid, objective)

struct SensitivitySpec {
  ParamGrid grid;
  std::string metric = "sharpe";
  static void rules(schema::Rules<SensitivitySpec>& r) {
    r(&SensitivitySpec::grid).doc("参数名到候选值（1–2 个参数）");
    r(&SensitivitySpec::metric).one_of({"sharpe", "ann_ret", "calmar"}).with_default().doc("观察指标");
  }
};
QX_RECORD(SensitivitySpec, grid, metric)

struct WalkForwardRequest {
  std::int64_t strategy_id = 0;
  BacktestSettings settings;
  WalkForwardSpec wf;
};
QX_RECORD(WalkForwardRequest, strategy_id, settings, wf)

struct SensitivityRequest {
  std::int64_t strategy_id = 0;
  BacktestSettings settings;
  SensitivitySpec grid;
};
QX_RECORD(SensitivityRequest, strategy_id, settings, grid)

struct BacktestJobRef {
  std::string job_id;
  std::string run_id;
};
QX_RECORD(BacktestJobRef, job_id, run_id)

// One row of the run list (the four figures from the run's metrics).
struct RunBrief {
  std::string id;
  std::optional<std::int64_t> strategy_id, version_id;
  std::string kind;
  std::string status;
  ZonedTime created_at;
  std::optional<ZonedTime> finished_at;
  std::optional<double> ann_ret_pct, max_dd_pct, sharpe;
  std::optional<std::int64_t> trades;
};
QX_RECORD(RunBrief, id, strategy_id, version_id, kind, status, created_at, finished_at, ann_ret_pct, max_dd_pct,
          sharpe, trades)

struct BacktestRun {
  std::string id;
  std::optional<std::int64_t> strategy_id, version_id;
  std::string kind;
  std::string status;
  schema::AnyJson settings;
  schema::AnyJson metrics;  // object or null
  std::vector<std::string> warnings;
  std::optional<std::string> job_id;
  ZonedTime created_at;
  std::optional<ZonedTime> finished_at;
};
QX_RECORD(BacktestRun, id, strategy_id, version_id, kind, status, settings, metrics, warnings, job_id, created_at,
          finished_at)

struct BacktestSeries {
  std::vector<IsoDate> dates;
  std::vector<double> equity;
  std::vector<std::optional<double>> benchmark;
  std::vector<double> drawdown_pct, cash, exposure_pct;
  std::vector<std::int64_t> positions;
};
QX_RECORD(BacktestSeries, dates, equity, benchmark, drawdown_pct, cash, exposure_pct, positions)

struct MonthRet {
  std::int64_t year = 0, month = 0;
  double ret_pct = 0;
};
QX_RECORD(MonthRet, year, month, ret_pct)

struct Trade {
  std::int64_t id = 0;
  std::string symbol, name;
  IsoDate entry_date;
  double entry_price = 0;
  std::optional<IsoDate> exit_date;
  std::optional<double> exit_price;
  double qty = 0;
  std::optional<double> pnl, ret_pct;
  std::optional<std::int64_t> holding_days;
  double fees = 0;
  std::string entry_reason;
  std::optional<std::string> exit_reason;
};
QX_RECORD(Trade, id, symbol, name, entry_date, entry_price, exit_date, exit_price, qty, pnl, ret_pct, holding_days,
          fees, entry_reason, exit_reason)

struct TradeMark {
  std::int64_t timestamp = 0;
  std::string side;
  double price = 0, qty = 0;
  std::string reason;
};
QX_RECORD(TradeMark, timestamp, side, price, qty, reason)

struct HoldingRow {
  std::string symbol, name;
  double qty = 0, price = 0, value = 0, weight_pct = 0;
};
QX_RECORD(HoldingRow, symbol, name, qty, price, value, weight_pct)

struct RunCompareSeries {
  std::string run_id, label;
  std::vector<std::optional<double>> equity;
};
QX_RECORD(RunCompareSeries, run_id, label, equity)

struct RunCompare {
  std::vector<IsoDate> dates;
  std::vector<RunCompareSeries> series;
  std::vector<schema::AnyJson> metrics;
};
QX_RECORD(RunCompare, dates, series, metrics)

// Query and path parameters of the run routes.
struct RunListQuery {
  std::optional<std::int64_t> strategy_id;
  std::optional<std::string> kind;
  std::int64_t limit = 50;
  static void rules(schema::Rules<RunListQuery>& r) {
    r(&RunListQuery::limit).ge(1).le(200).with_default();
  }
};
QX_RECORD(RunListQuery, strategy_id, kind, limit)

struct RunPath {
  std::string run_id;
};
QX_RECORD(RunPath, run_id)

struct RunCompareQuery {
  std::string run_ids;
};
QX_RECORD(RunCompareQuery, run_ids)

struct RunTradesQuery {
  std::string run_id;
  std::optional<std::string> symbol;
  std::int64_t limit = 100;
  std::optional<std::int64_t> before;
  static void rules(schema::Rules<RunTradesQuery>& r) {
    r(&RunTradesQuery::symbol).read_as(data::read_symbol);
    r(&RunTradesQuery::limit).ge(1).le(500).with_default();
  }
};
QX_RECORD(RunTradesQuery, run_id, symbol, limit, before)

struct RunMarksQuery {
  std::string run_id;
  std::string symbol;
  static void rules(schema::Rules<RunMarksQuery>& r) { r(&RunMarksQuery::symbol).read_as(data::read_symbol); }
};
QX_RECORD(RunMarksQuery, run_id, symbol)

struct RunHoldingsQuery {
  std::string run_id;
  std::optional<IsoDate> date;
};
QX_RECORD(RunHoldingsQuery, run_id, date)

}  // namespace qx::schemas
