#include "services/ai/tasks/task_text.h"

#include <cmath>
#include <cstdio>

#include "services/ai/guard.h"
#include "services/ai/prompts.h"
#include "services/ai/util.h"

namespace qx::ai::tasks {

PackSection section(std::string key, std::string title, std::string body, int priority, std::string external) {
  PackSection s;
  s.key = std::move(key);
  s.title = std::move(title);
  s.body = std::move(body);
  s.priority = priority;
  s.external = std::move(external);
  return s;
}

PackSection reference_section(const std::string& key, const std::string& title) {
  PackSection s = section(key, title);
  s.body = trim(read_prompt(key + ".md"));
  s.priority = 1;
  return s;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  std::string s = b;
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string general_number(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fixed(v, 0);
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

std::string filtered(std::string_view text) { return filter_text(text).text; }

std::vector<std::string> filtered_list(const Json& items) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const auto& i : items) {
    if (!i.is_string()) continue;
    std::string t = filtered(i.get<std::string>());
    if (!trim(t).empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string list_rendering(const std::string& heading, const Json& parsed, const std::string& unsupported_label) {
  std::vector<std::string> lines = {heading};
  for (const auto& e : filtered_list(parsed.value("explanation", Json::array()))) lines.push_back("- " + e);
  if (auto a = filtered_list(parsed.value("assumptions", Json::array())); !a.empty()) {
    lines.push_back("假设：");
    for (const auto& e : a) lines.push_back("- " + e);
  }
  if (auto u = filtered_list(parsed.value("unsupported", Json::array())); !u.empty()) {
    lines.push_back(unsupported_label + "：");
    for (const auto& e : u) lines.push_back("- " + e);
  }
  return join(lines, "\n");
}

std::optional<Json> json_object(std::string_view text) {
  Json j = parse_json(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace qx::ai::tasks
