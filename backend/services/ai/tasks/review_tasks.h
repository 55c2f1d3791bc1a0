// The review tasks of the assistant that explain what the user already has
// on screen, in streamed Markdown: here the review of the user's own recorded
// market views (statistics by horizon, view, confidence and tag, the latest
// judged views and the count still open) and of the current sell-put screen
// (its conditions, the first 40 rows and the skipped underlyings). Registration happens once at
// start; the functions are thread-safe.
#pragma once
#include <string>
#include <vector>

#include "schemas/decisions.h"

namespace qx::ai::tasks {

inline constexpr std::size_t kReviewRecent = 40;
inline constexpr std::size_t kReviewReasonMax = 100;

// The statistics CSV of the judged views (newest first) and its closing note.
std::string decision_stats_text(const std::vector<schemas::Decision>& judged);
// The first 40 judged views as CSV.
std::string decision_recent_text(const std::vector<schemas::Decision>& judged);

void register_review_tasks();

}  // namespace qx::ai::tasks
