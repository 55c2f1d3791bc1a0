// The stock tasks of the assistant: the stock report (standard or debate,
// fixed section headings), the one-line comment (cached per stock and last
// session in ai_cache for 12 hours, read by the stock overview) and the
// explanation of a one-click analysis. Registration happens once at start;
// the functions are thread-safe.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/time.h"

namespace qx {
struct Runtime;
}

namespace qx::ai::tasks {

inline constexpr std::size_t kOnelinerMax = 60;
inline constexpr std::chrono::hours kOnelinerTtl{12};

// Trimmed, white space runs made one blank, directive words replaced; over
// 60 characters cut at the last "，", "；" or "。" within the first 60 (the
// mark dropped, "。" appended), else the first 59 and "…".
std::string clip_oneliner(std::string_view text);
// "oneliner:{symbol}:{last session date of the market}".
std::string oneliner_key(Runtime& rt, const std::string& symbol);
// The report structure of a mode ("standard" or "debate").
std::string report_sections(std::string_view mode);
// The cached, unexpired one-liner {conversation_id, model, text,
// generated_at} of the parameters, or null (also with refresh).
Json cached_oneliner(Runtime& rt, const Json& params);

void register_stock_tasks();

}  // namespace qx::ai::tasks
