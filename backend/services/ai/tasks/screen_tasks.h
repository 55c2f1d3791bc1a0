// The screener and strategy tasks of the assistant: natural-language
// screening (a screening document checked by the screener's own validation),
// strategy generation (a block tree or strategy code checked by the
// backtester's strategy check, with suggested backtest settings) and strategy
// discovery (free Markdown from the market brief). The two structured tasks
// save nothing: the interface decides what to load or save.
// Registration happens once at start; the functions are thread-safe.
#pragma once
#include <string>
#include <vector>

#include "core/base/json.h"
#include "services/ai/tasks.h"

namespace qx {
struct Runtime;
}

namespace qx::ai::tasks {

inline constexpr std::size_t kNameMax = 20;
inline constexpr std::string_view kCodeWordingWarn = "代码注释里有指令性用词，建议改成入场 / 离场";

// The checks of a screening answer against the requested market.
std::vector<Issue> screener_validate(const Json& params, const Json& parsed);
// The checks of a strategy answer (mode, tree or code, settings hint, name).
std::vector<Issue> strategy_validate(const Json& params, const Json& parsed);
// The result data of a valid strategy answer (name cut to 20, warnings).
Json strategy_result(const Json& parsed);
// Presets (trimmed, cut to 120, blanks left out) and the query joined by "；".
std::string screener_query(const Json& params);

void register_screen_tasks();

}  // namespace qx::ai::tasks
