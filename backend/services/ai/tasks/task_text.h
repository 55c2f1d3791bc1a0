// Text helpers shared by the assistant's task modules, beside the data pack's
// formatters (services/ai/pack.h): reference sections, the task modules'
// market words, number texts, and the shared pieces of structured answers
// (filtered lists, the list rendering, JSON objects read from answer
// strings). Pure functions; thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/time.h"
#include "services/ai/pack.h"

namespace qx::ai::tasks {

// A section with its key, title, body, priority and outside-source name.
PackSection section(std::string key, std::string title, std::string body = {}, int priority = 2,
                    std::string external = {});
// A prompt file as a priority-1 section without as-of (reference texts).
PackSection reference_section(const std::string& key, const std::string& title);
std::string join(const std::vector<std::string>& items, std::string_view sep);
// A number with `decimals` places (a rounded -0 is written 0).
std::string fixed(double v, int decimals);
// General number format: whole numbers without a point, else up to six
// significant digits without trailing zeros.
std::string general_number(double v);

// A text through the wording filter (the count dropped).
std::string filtered(std::string_view text);
// Each text item filtered, blank items left out.
std::vector<std::string> filtered_list(const Json& items);
// The heading line, "- item" per explanation, "假设：" and its items, and the
// label line "{label}：" with the unsupported items (each only when present).
std::string list_rendering(const std::string& heading, const Json& parsed, const std::string& unsupported_label);
// The text parsed as a JSON object, or nothing.
std::optional<Json> json_object(std::string_view text);

}  // namespace qx::ai::tasks
