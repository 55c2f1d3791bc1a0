// Evaluation of the block language: a valid document (or one condition) is
// compiled once into a tree of whole-array operations over the indicator
// engine's primitives, then called once per symbol on that symbol's daily
// bars. The value on bar i depends on bars 0..i only. Code mode binds the
// same primitives and field_values, so converted blocks give the same bits.
//
// Compiled strategies and conditions are immutable and safe to call from
// many threads at once (each call has its own evaluation context, which
// computes every indicator with the same parameters, the candlestick marks
// and each divergence kind at most once per call).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "services/analysis/bar_frame.h"
#include "services/backtest/block_lang.h"

namespace qx::backtest {

using Series = std::vector<double>;
using Flags = std::vector<std::uint8_t>;  // one 0/1 per bar

// One symbol's signals, one value per row of the frame it was given.
struct SignalOut {
  Flags entry;
  Flags exit;
  std::optional<Series> rank;  // larger first; NaN where empty; none: rank by amount
  std::vector<std::string> entry_reason;
  std::vector<std::string> exit_reason;
};

// The values of a bar field (a key of FIELDS): the frame's own column when it
// is one of them, else the derived field (previous close from REF(close, 1),
// divisions by safe_div), else all NaN. Never raises.
Series field_values(const BarFrame& bars, std::string_view key);

struct CompiledNode;  // the compiled tree (block_eval.cpp)

// A compiled strategy. Cheap to copy (shares the compiled tree).
class BlocksStrategy {
 public:
  // Entry and exit (0/1), the rank (negated for order "asc") and the reasons.
  // Raises nothing for data: empty and zero values end as false conditions.
  SignalOut operator()(const BarFrame& bars) const;

  const Json& defn() const;
  // The definition's parameters overlaid by the override.
  const ParamMap& params() const;
  const RiskValues& risk() const;
  const Filters& filters() const;
  const std::string& rank_order() const;  // "desc" or "asc"
  bool has_rank() const;
  const std::vector<std::string>& entry_reason() const;
  const std::vector<std::string>& exit_reason() const;

  struct Impl;
  explicit BlocksStrategy(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// Validates (with override, without rebalance and market) and compiles.
// Raises QxError DSL_INVALID (400) with the first error's message and
// detail.errors holding every error as {path, message}.
BlocksStrategy compile_blocks(const Json& doc, const ParamMap* override = nullptr);

// A compiled condition: one 0/1 per row of the frame, empty values false.
class CompiledCondition {
 public:
  Flags operator()(const BarFrame& bars) const;
  explicit CompiledCondition(std::shared_ptr<const CompiledNode> root) : root_(std::move(root)) {}

 private:
  std::shared_ptr<const CompiledNode> root_;
};

// Validates with validate_condition (prefix "condition") and compiles.
// Raises QxError BAD_REQUEST "条件不合法" with detail.errors.
CompiledCondition compile_condition(const Json& cond, const Json* params = nullptr);

// The {path, message} list of issues as JSON (detail.errors).
Json issues_json(const std::vector<Issue>& issues);

}  // namespace qx::backtest
