// The block strategy language: the JSON document the strategy editor builds
// (entry and exit conditions, risk rules, a ranking expression, entry filters
// and named parameters), its vocabulary and limits, and its validation.
//
// Callers: the strategy checks before a strategy is saved or a run is
// submitted, the compiler (block_eval.h), which validates before it builds,
// the alert engine (one condition with its own parameters) and the AI
// strategy generator.
//
// Validation never throws for any JSON value: every fault becomes an issue
// {path, message}. The order of the error list is part of the contract (a
// failed build reports the first error). The tables are immutable; every
// function is stateless and safe from any thread.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace qx::backtest {

inline constexpr int MAX_DEPTH = 8;
inline constexpr int MAX_CONDS = 50;
inline constexpr int MAX_WINDOW = 500;

// One validation problem; path locates the node ("entry.all[0].left.field",
// "" for the document as a whole).
struct Issue {
  std::string path;
  std::string message;
  bool operator==(const Issue&) const = default;
};

struct Validation {
  std::vector<Issue> errors;
  std::vector<Issue> warnings;  // only produced when there is no error
  bool ok() const { return errors.empty(); }
};

// Parameter values by name in their order (a definition's own, then added
// names of an override).
using ParamMap = std::vector<std::pair<std::string, double>>;
// The value of a name, null when absent.
const double* find_param(const ParamMap& params, std::string_view name);
// Sets a value in place, or appends the name.
void set_param(ParamMap& params, std::string_view name, double value);

extern const std::array<std::string_view, 7> TOP_KEYS;
extern const std::array<std::string_view, 4> RISK_KEYS;  // stop_loss_pct, take_profit_pct, trailing_stop_pct, max_hold_days

// Entry filters; the defaults are FILTER_DEFAULTS.
struct Filters {
  bool exclude_st = true;
  double min_list_days = 120;
  double min_amount_ma20 = 0;
  double min_price = 0;
  // Inclusive band of total market value; absent: no band. A side left null
  // is open.
  std::optional<std::pair<std::optional<double>, std::optional<double>>> total_mv;
  bool operator==(const Filters&) const = default;
};
inline const Filters FILTER_DEFAULTS{};
// FILTER_DEFAULTS overlaid by a valid document's `filters` (missing or null:
// the defaults).
Filters filters_of(const Json& doc);

// The four risk values in RISK_KEYS order; null: the rule is off.
using RiskValues = std::array<std::optional<double>, 4>;

struct FieldDef {
  std::string_view key;
  std::string_view label;
};
extern const std::array<FieldDef, 14> FIELDS;
const FieldDef* find_field(std::string_view key);

// Functions of expressions. kind: 'w' an expression and a window, 'x' one
// expression, 'y' two expressions, 'c' a condition, 'n' a condition and a window.
struct FuncDef {
  std::string_view name;
  int nargs;
  char kind;
};
extern const std::array<FuncDef, 16> FUNCS;
const FuncDef* find_func(std::string_view name);

// The candlestick pattern keys and names are those of the detector
// (analysis::PATTERNS); this finds a key's Chinese name.
std::optional<std::string_view> pattern_name(std::string_view key);

struct DivergenceDef {
  std::string_view key;        // macd_top, macd_bottom, rsi_top, rsi_bottom
  std::string_view indicator;  // "MACD" or "RSI" (the divergence finder's names)
  std::string_view direction;  // "top" or "bottom"
  std::string_view label;      // "MACD 顶背离", ...
};
extern const std::array<DivergenceDef, 4> DIVERGENCES;
const DivergenceDef* find_divergence(std::string_view key);

// Validates a whole document. rebalance and market are those of the
// settings, or absent; override is laid over the document's parameters
// before any node is checked (its own values are not checked).
Validation validate_strategy(const Json& doc, std::optional<std::string_view> rebalance = std::nullopt,
                             std::optional<std::string_view> market = std::nullopt,
                             const ParamMap* override = nullptr);

// Validates one condition (at level 1) with a parameter object (null or
// absent: none; values that are not numbers make references to them fail).
// Every issue path starts with prefix. No warnings.
std::vector<Issue> validate_condition(const Json& cond, const Json* params = nullptr,
                                      std::string_view prefix = "condition");

// A JSON value as Python's str() would write it (texts bare, None, True,
// 1.0, ['a', 1]): the messages quote what a user wrote that way.
std::string py_str(const Json& v);

// Structural equality with member order ignored and a number written as an
// integer differing from one written with a fraction. Iterative: any depth.
bool same_structure(const Json& a, const Json& b);

}  // namespace qx::backtest
