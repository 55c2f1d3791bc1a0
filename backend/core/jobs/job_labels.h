// The Chinese name of every job kind, shown in the job list, the task list and
// in every job event. Constant data; safe to read from any thread.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace qx::jobs {

inline constexpr std::size_t kJobLabelCount = 49;

// Job kind to label, in a fixed order (the order carries no meaning).
extern const std::array<std::pair<std::string_view, std::string_view>, kJobLabelCount> JOB_LABELS;

// The label of a kind; the kind itself when it has none.
std::string job_label(std::string_view kind);

}  // namespace qx::jobs
