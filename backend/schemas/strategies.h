// Records of the strategy library: saved strategies as requested and
// listed, built-in templates, the method catalogue and the project list of
// the discovery page, frozen versions with their paper-trading accounts,
// orders and deviation, and today's signal hits of a strategy. The stored
// strategy itself, the validation result and the run brief are backtest
// records (schemas/backtests.h). Plain values; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schemas/backtests.h"

namespace qx::schemas {

// Shared by StrategyIn and StrategyPatch, so a name accepted on creation is not too long when it
// is sent again in a patch.
inline constexpr std::size_t STRATEGY_NAME_MAX = 100;
inline constexpr std::size_t VERSION_NOTE_MAX = 500;

namespace detail {
// A definition member must be an object or null.
template <class T>
void definition_is_object(schema::Rules<T>& r) {
  // Runs on the whole record because AnyJson by itself takes any JSON. {} and null pass, while
  // [1,2] or "x" fail with dict_type. Null has to pass so that a code strategy can come without
  // blocks.
  r.check([](const T& t, schema::Reader& reader) {
    const Json& d = t.definition.get();
    if (!d.is_null() && !d.is_object()) reader.fail("dict_type", "definition 应为对象或 null");
  });
}
}  // namespace detail

// The rules look at members one by one: mode "code" without any code meets them all. Whether the
// mode has what it needs must be settled by the code that uses the record.
struct StrategyIn {
  std::string name;
  std::string mode;
  schema::AnyJson definition;
  std::optional<std::string> code;
  std::optional<BacktestSettings> settings;
  static void rules(schema::Rules<StrategyIn>& r) {
    r(&StrategyIn::name).min_length(1).max_length(STRATEGY_NAME_MAX).doc("策略名称");
    r(&StrategyIn::mode).one_of({"blocks", "code"}).doc("策略模式");
    r(&StrategyIn::definition).with_default().doc("积木策略定义");
    r(&StrategyIn::code).doc("代码策略源码");
    r(&StrategyIn::settings).doc("保存的回测设置");
    detail::definition_is_object(r);
  }
};
QX_RECORD(StrategyIn, name, mode, definition, code, settings)

// Only the members the body gave are applied (null counts as given).
struct StrategyPatch {
  std::optional<std::string> name;
  std::optional<std::string> mode;
  schema::AnyJson definition;
  std::optional<std::string> code;
  std::optional<BacktestSettings> settings;
  // Left out of the QX_RECORD list, so it is no key of the body. It is needed because {"code":
  // null} and {} both leave code empty, and only the first asks for a change.
  schema::Presence present;
  static void rules(schema::Rules<StrategyPatch>& r) {
    // The limits are those of StrategyIn, so a patch cannot bring in a name that creation would
    // refuse.
    r(&StrategyPatch::name).min_length(1).max_length(STRATEGY_NAME_MAX).doc("策略名称");
    r(&StrategyPatch::mode).one_of({"blocks", "code"}).doc("策略模式");
    // definition is no std::optional, so a missing one and an explicit null hold the same value;
    // consult present before overwriting the stored definition.
    r(&StrategyPatch::definition).with_default().doc("积木策略定义");
    r(&StrategyPatch::code).doc("代码策略源码");
    r(&StrategyPatch::settings).doc("保存的回测设置");
    detail::definition_is_object(r);
  }
};
QX_RECORD(StrategyPatch, name, mode, definition, code, settings)

struct StrategySummary {
  std::int64_t id = 0;
  std::string name;
  std::string mode;
  ZonedTime updated_at;
  // Null for a strategy without a run, which keeps it in the list with its other columns.
  std::optional<RunBrief> last_run;
  std::int64_t versions = 0;
};
QX_RECORD(StrategySummary, id, name, mode, updated_at, last_run, versions)

struct StrategyTemplate {
  // A template's id is text, while a saved strategy has an integer id; the two cannot be used in
  // place of each other.
  std::string id, name, description, mode;
  schema::AnyJson definition;
  std::optional<std::string> code;
};
QX_RECORD(StrategyTemplate, id, name, description, mode, definition, code)

struct ValidateIn {
  std::string mode;
  schema::AnyJson definition;
  std::optional<std::string> code;
  std::optional<std::string> rebalance;
  std::optional<std::string> market;
  static void rules(schema::Rules<ValidateIn>& r) {
    r(&ValidateIn::mode).one_of({"blocks", "code"}).doc("策略模式");
    r(&ValidateIn::definition).with_default().doc("积木策略定义");
    r(&ValidateIn::code).doc("代码策略源码");
    // An optional member with a fixed set of words: leaving it out is allowed, but a given word
    // must be one of the three. The same holds for market below.
    r(&ValidateIn::rebalance).one_of({"signal", "weekly", "monthly"}).doc("调仓方式");
    r(&ValidateIn::market).one_of({"cn", "us"}).doc("市场");
    detail::definition_is_object(r);
  }
};
QX_RECORD(ValidateIn, mode, definition, code, rebalance, market)

struct DiscoverMethod {
  // rules is a text member here, not the static function other records use for their limits. This
  // record cannot define such a function under the same name.
  std::string id, category, name, idea, rules, fits, risks, ref;
};
QX_RECORD(DiscoverMethod, id, category, name, idea, rules, fits, risks, ref)

struct DiscoverMethods {
  std::vector<std::string> categories;
  std::vector<DiscoverMethod> items;
};
QX_RECORD(DiscoverMethods, categories, items)

struct QuantRepo {
  std::string repo, url, description;
  std::optional<std::int64_t> stars;
  std::optional<std::string> language;
  std::vector<std::string> topics;
  // Plain text, unlike the ZonedTime in QuantRepos::as_of, so it has to be parsed before any
  // comparison of times.
  std::string pushed_at;
  std::string topic;
};
QX_RECORD(QuantRepo, repo, url, description, stars, language, topics, pushed_at, topic)

struct QuantRepos {
  std::vector<QuantRepo> items;
  std::optional<ZonedTime> as_of;
  std::optional<std::string> source;
  // Sits beside items instead of replacing them, so an answer can carry a list and an error text
  // at once; test both.
  std::optional<std::string> error;
};
QX_RECORD(QuantRepos, items, as_of, source, error)

// --- frozen versions and paper trading ---------------------------------------

struct PaperBrief {
  IsoDate start_date;
  double equity = 0;
  double ret_pct = 0;
  // Null when there is no expected return to hold against ret_pct, so the figure must be tested
  // before the two are compared.
  std::optional<double> expected_ret_pct;
  bool deviation_alert = false;
};
QX_RECORD(PaperBrief, start_date, equity, ret_pct, expected_ret_pct, deviation_alert)

struct StrategyVersion {
  std::int64_t id = 0;
  // Three different numbers: id identifies this frozen version, strategy_id the strategy it came
  // from, and version is its number. VersionPath and PaperState use version_id for the first.
  std::int64_t strategy_id = 0;
  std::string strategy_name;
  std::int64_t version = 0;
  ZonedTime frozen_at;
  std::optional<std::string> note;
  std::string backtest_run_id;
  std::optional<std::string> code_hash;
  // A version starts with paper trading on and pushing off unless the builder sets otherwise;
  // VersionPatch can switch each of them separately.
  bool paper_enabled = true;
  bool push_enabled = false;
  std::optional<PaperBrief> paper;
};
QX_RECORD(StrategyVersion, id, strategy_id, strategy_name, version, frozen_at, note, backtest_run_id, code_hash,
          paper_enabled, push_enabled, paper)

struct FreezeIn {
  std::string run_id;
  std::optional<std::string> note;
  static void rules(schema::Rules<FreezeIn>& r) {
    r(&FreezeIn::run_id).doc("用来定版的回测");
    r(&FreezeIn::note).max_length(VERSION_NOTE_MAX).doc("备注");
  }
};
QX_RECORD(FreezeIn, run_id, note)

struct VersionPatch {
  std::optional<bool> paper_enabled;
  std::optional<bool> push_enabled;
  std::optional<std::string> note;
  // Not a key of the body either. It separates a note given as null from a note left out, which
  // look alike in the optional itself.
  schema::Presence present;
  static void rules(schema::Rules<VersionPatch>& r) {
    r(&VersionPatch::paper_enabled).doc("模拟盘开关");
    r(&VersionPatch::push_enabled).doc("信号推送开关");
    r(&VersionPatch::note).max_length(VERSION_NOTE_MAX).doc("备注");
  }
};
QX_RECORD(VersionPatch, paper_enabled, push_enabled, note)

struct Deviation {
  std::int64_t days = 0;
  double paper_ret_pct = 0;
  // Without an expected return there is no difference to form, so both can be null while
  // paper_ret_pct is always a number.
  std::optional<double> expected_ret_pct, diff_pct;
  double threshold_pct = 3;
  bool alert = false;
};
QX_RECORD(Deviation, days, paper_ret_pct, expected_ret_pct, diff_pct, threshold_pct, alert)

struct PaperPosition {
  std::string symbol, name;
  double qty = 0, avg_cost = 0;
  // A position without a price has no market value or profit, hence the nulls; qty and avg_cost
  // are always set numbers.
  std::optional<double> price, value, pnl_pct;
  IsoDate entry_date;
};
QX_RECORD(PaperPosition, symbol, name, qty, avg_cost, price, value, pnl_pct, entry_date)

struct PaperState {
  std::int64_t version_id = 0;
  IsoDate start_date;
  double cash = 0, equity = 0;
  std::vector<PaperPosition> positions;
  // The index for the three series below: entry i of each belongs to dates[i]. Expected and
  // benchmark values can be null for a day, equity cannot, so pad gaps with null to keep the
  // lengths equal.
  std::vector<IsoDate> dates;
  std::vector<double> equity_series;
  std::vector<std::optional<double>> expected_series, benchmark_series;
  Deviation deviation;
};
QX_RECORD(PaperState, version_id, start_date, cash, equity, positions, dates, equity_series, expected_series,
          benchmark_series, deviation)

struct PaperOrder {
  std::int64_t id = 0;
  IsoDate signal_date;
  // Null as long as the order has a signal but no execution day; qty and price can be null in the
  // same way.
  std::optional<IsoDate> exec_date;
  std::string symbol, name, side;
  std::optional<double> qty, price;
  std::string status;
  std::optional<std::string> reason;
};
QX_RECORD(PaperOrder, id, signal_date, exec_date, symbol, name, side, qty, price, status, reason)

// --- today's hits ------------------------------------------------------------

struct StrategyHit {
  std::string symbol, name;
  // Either number can be null, so sorting hits by rank needs a rule for those without one.
  std::optional<double> close, rank;
};
QX_RECORD(StrategyHit, symbol, name, close, rank)

struct StrategyHits {
  std::int64_t strategy_id = 0;
  std::string name, market;
  IsoDate date;
  std::string universe;
  std::int64_t checked = 0, total = 0;
  std::vector<StrategyHit> rows;
};
QX_RECORD(StrategyHits, strategy_id, name, market, date, universe, checked, total, rows)

// --- path and query parameters -------------------------------------------------

struct StrategyListQuery {
  bool archived = false;
  static void rules(schema::Rules<StrategyListQuery>& r) { r(&StrategyListQuery::archived).with_default(); }
};
QX_RECORD(StrategyListQuery, archived)

struct StrategyPath {
  std::int64_t strategy_id = 0;
};
QX_RECORD(StrategyPath, strategy_id)

struct VersionListQuery {
  // Optional, so the list can be requested without naming a strategy.
  std::optional<std::int64_t> strategy_id;
};
QX_RECORD(VersionListQuery, strategy_id)

struct VersionPath {
  std::int64_t version_id = 0;
};
QX_RECORD(VersionPath, version_id)

struct VersionOrdersQuery {
  std::int64_t version_id = 0;
  std::int64_t days = 30;
  static void rules(schema::Rules<VersionOrdersQuery>& r) {
    // 3650 is ten years of 365 days; the default of 30 lies well inside the range.
    r(&VersionOrdersQuery::days).ge(1).le(3650).with_default().doc("最近多少天");
  }
};
QX_RECORD(VersionOrdersQuery, version_id, days)

}  // namespace qx::schemas
