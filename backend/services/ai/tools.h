// The assistant's nineteen read-only tools: their definitions (one list,
// serialised once, sent byte for byte with every request that offers tools),
// the argument check of every call (the provider does not check arguments
// under eager input streaming), the summary line of a call, and execute, which
// never throws and returns at most 8,000 characters with outside text fenced.
//
// Tools whose services this backend does not have yet answer the model with
// an error outcome saying the data is not available. Thread-safe.
#pragma once
#include <chrono>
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
// of letters, digits, dot, underscore and hyphen after the colon.
bool symbol_ok(std::string_view symbol);
std::string summary_for(const std::string& name, const Json& args);
ToolOutcome execute_tool(Runtime& rt, const std::string& name, const Json& args,
                         std::chrono::steady_clock::time_point deadline);

// One part of a tool's text; source names outside text (news, lhb, notice, pm).
struct ToolPart {
  std::string text;
  std::string source;
};
// The parts joined by empty lines within the limit; outside parts fenced
// (their closing tag always survives); a cut result ends with the marker.
std::string assemble_parts(const std::vector<ToolPart>& parts);

}  // namespace qx::ai
