// The assistant's nineteen read-only tools: their definitions (one list,
// serialised once, sent byte for byte with every request that offers tools),
// the argument check of every call (the provider does not check arguments
// under eager input streaming), the summary line of a call, and execute, which
// never throws and returns at most 8,000 characters with outside text fenced.
//
// The implementations (tool_impls.cpp) read the landed services. Two texts
// belong to the review tasks and are lent to the tools through
// set_review_texts: a backtest run's overview, metrics and warnings, and a
// prediction market's information and price history; until registered, the
// two answer that the data is not available. Thread-safe.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/ai/service.h"

namespace qx::ai {

inline constexpr std::size_t kToolMaxChars = 8000;

// The definitions in their fixed order.
const Json& tool_defs();
// The tool set the assistant service runs.
ToolSet assistant_tools();
// Whether a symbol has an exchange prefix the tools know and 1-24 characters
// of letters, digits, dot, underscore and hyphen after the colon; a code of
// SH, SZ, BJ, HK or US also has its market's form (is_well_formed_symbol).
bool symbol_ok(std::string_view symbol);
std::string summary_for(const std::string& name, const Json& args);
ToolOutcome execute_tool(Runtime& rt, const std::string& name, const Json& args,
                         std::chrono::steady_clock::time_point deadline);

// One part of a tool's text; source names outside text (news, lhb, notice, pm).
struct ToolPart {
  std::string text;
  std::string source;
};
struct ToolResult {
  std::vector<ToolPart> parts;
  std::vector<std::string> stale;
};
// Runs one call with checked arguments (defaults filled); raises on failure.
using ToolImpl = std::function<ToolResult(Runtime&, const Json& args)>;
// Every tool's implementation by name.
const std::map<std::string, ToolImpl>& tool_impls();

// Texts the review tasks own and the tools return as well.
struct ReviewTexts {
  // The parts "回测概况：…", "绩效指标：…", "自动检查警告：…" of a run; raises
  // the run checks' errors (NOT_FOUND, CONFLICT).
  std::function<std::vector<std::string>(Runtime&, const std::string& run_id)> backtest;
  // The market information, a line break, "概率走势：", a line break and the
  // price history text; raises NOT_FOUND (resource pm_market).
  std::function<std::string(Runtime&, const std::string& market_id)> pm_market;
};
void set_review_texts(ReviewTexts texts);

// The parts joined by empty lines within the limit; outside parts fenced
// (their closing tag always survives); a cut result ends with the marker.
std::string assemble_parts(const std::vector<ToolPart>& parts);

}  // namespace qx::ai
