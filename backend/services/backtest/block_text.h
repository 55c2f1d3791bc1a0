// Two renderings of a valid block document: short Chinese descriptions (the
// reasons written on trades, alert message bodies, the rule lines of the
// validation route and of the AI review) and the one-way conversion into
// code-mode source, which uses the code helpers that evaluate exactly as the
// blocks do. Neither checks the document again.
//
// Stateless; safe from any thread. Never raises for a validated document.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "services/backtest/block_lang.h"

namespace qx::backtest {

// A number as descriptions write it: a whole value as an integer ("20"),
// any other in C's "%g" form ("0.05", "1.23457e+06").
std::string num_text(double v);
// A double as Python's repr writes it: the shortest digits that read back
// as the same value, fixed notation for decimal exponents -4..15, else
// "1e-05" / "1.5e+16"; a whole value keeps ".0" ("20.0").
std::string py_repr(double v);

std::string describe_expr(const Json& expr);
std::string describe(const Json& cond);
// The lines of the risk rules that are set, in RISK_KEYS order.
std::vector<std::string> risk_lines(const RiskValues& risk);
// The top-level conditions of an entry or exit: the items of an `all`
// group, else the condition itself; none for null.
std::vector<Json> top_conds(const Json* cond);
// The four risk values of a document with references resolved through
// params (a missing or non-numeric parameter gives null).
RiskValues risk_values(const Json& doc, const ParamMap& params);
// The definition's parameters (numbers only) overlaid by an override.
ParamMap merged_params(const Json& doc, const ParamMap* override);
// A copy of a node with every reference to a known parameter replaced by its
// value (a whole value as an integer).
Json substitute_params(const Json& node, const ParamMap& params);
// The description lines of a whole strategy ("入场：…", "离场：…", risk
// lines, "排序：…").
std::vector<std::string> describe_strategy(const Json& doc, const ParamMap* override = nullptr);
// The code-mode source of a document, ending with a line feed.
std::string blocks_to_code(const Json& doc);

}  // namespace qx::backtest
