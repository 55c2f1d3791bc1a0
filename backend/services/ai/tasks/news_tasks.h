// The news and report tasks of the assistant: the news digest (important
// items first, numbered references back to the clusters), the summary of a
// stored daily report (written into daily_reports.ai_summary) and the
// background-only news scoring, plus the pieces their tests reach directly.
// Registration happens once at start (register_news_tasks); the functions are
// thread-safe.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "schemas/news.h"

namespace qx {
struct Runtime;
}

namespace qx::ai::tasks {

inline constexpr std::size_t kSummaryMax = 600;
inline constexpr std::size_t kReportMax = 30000;
inline constexpr std::size_t kDigestMax = 40;

// The feed's heads of the last `hours` (scope all or watchlist), important
// ones first, then by heat; alike ones keep their newest-first order; at most 40.
std::vector<schemas::NewsItem> news_window(const Runtime& rt, std::int64_t hours, const std::string& scope);
// Trimmed and filtered; over 600 characters cut at the last line break within
// the first 600, else to 600.
std::string clip_summary(std::string_view text);
// The scoring answer's items of the found ids, each once, sentiment limited to
// -1..1 and rounded to two decimals.
Json scoring_clean(const Json& parsed, const std::vector<std::string>& found_ids);

void register_news_tasks();
// The daily reports' summary hook: the background report_summary run.
void install_report_summary();

}  // namespace qx::ai::tasks
