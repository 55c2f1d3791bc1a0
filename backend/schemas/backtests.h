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
    r(&UniverseSpec::symbols).max_length(MAX_UNIVERSE_SYMBOLS).doc("股票列表（kind=list）");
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

}  // namespace qx::schemas
