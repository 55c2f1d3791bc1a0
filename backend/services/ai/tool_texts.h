// Text builders shared by the assistant's tools and its tasks: the analysis
// text and the drawings text of a one-click analysis result, the news line
// of a news item, and the names of the analysis types.
//
// Results are passed as plain JSON (the records' wire form). Pure functions;
// thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json.h"

namespace qx::ai {

// ma "均线系统", sr "支撑与阻力", … (the type itself when unknown).
std::string analysis_type_name(std::string_view type);
// The analysis text: title and level, direction, method, readings,
// interpretation, limits, history table, last 10 events, indicators.
std::string analysis_detail(const Json& result, std::string_view market);
// One line per drawing (volume profiles summarised by POC and value area).
std::string drawings_text(const Json& result);
// "[n] time | source(等 k 家) | 热度 h | 涉及：…", "标题：…", "摘要：…" (body cut to body_len).
std::string news_line(const Json& item, std::optional<int> number = std::nullopt, std::size_t body_len = 200);

}  // namespace qx::ai
