// Small helpers shared by the assistant's modules: tolerant member reads of
// model and request JSON, trimming, random hex ids and the JSON text that keeps
// non-ASCII characters as they are (stored rows, prompts).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace qx::ai {

// The string member, or "" when missing or not a string.
std::string str_at(const Json& j, std::string_view key);
std::string trim(std::string_view s);
// The texts with the separator between them.
std::string join_texts(const std::vector<std::string>& texts, std::string_view sep);
std::string random_hex(std::size_t n);
// Compact JSON with non-ASCII characters kept (invalid UTF-8 replaced).
std::string json_text(const Json& j);
// The text of a tool result's content: a plain string as it is, else the
// texts of its items joined without separator.
std::string content_text(const Json& content);
// A plain string as it is, else the texts of the blocks joined by blank lines.
std::string system_text(const Json& system);

}  // namespace qx::ai
