// The assistant's prompt files (backend/services/ai/prompts/*.md), compiled
// into the binary at build time. A missing file is a fault of the shipped
// backend: read_prompt throws std::runtime_error naming it.
#pragma once
#include <string_view>
#include <vector>

namespace qx::ai {

std::string_view read_prompt(std::string_view name);
// The names of every shipped prompt file.
std::vector<std::string_view> prompt_names();

}  // namespace qx::ai
