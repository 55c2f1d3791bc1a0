#include "core/jobs/job.h"

#include <nlohmann/json.hpp>

namespace qx::jobs {

namespace {
constexpr std::string_view kStatusNames[] = {"queued", "running", "succeeded", "failed", "cancelled"};

Json time_or_null(const std::optional<SysTime>& t) { return t ? Json(iso_utc(*t)) : Json(nullptr); }
}  // namespace

std::string_view to_string(JobStatus s) { return kStatusNames[static_cast<int>(s)]; }

std::optional<JobStatus> parse_status(std::string_view text) {
  for (int i = 0; i < 5; ++i)
    if (kStatusNames[i] == text) return static_cast<JobStatus>(i);
  return std::nullopt;
}

Json JobRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = kind;
  j["label"] = label;
  j["params"] = params.is_object() ? params : Json(nullptr);
  j["status"] = std::string(to_string(status));
  j["progress"] = progress;
  j["message"] = message ? Json(*message) : Json(nullptr);
  j["result"] = result.is_object() ? result : Json(nullptr);
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["created_at"] = iso_utc(created_at);
  j["started_at"] = time_or_null(started_at);
  j["finished_at"] = time_or_null(finished_at);
  return j;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (chars == max_chars) return std::string(text.substr(0, i));
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    ++chars;
  }
  return std::string(text);
}

}  // namespace qx::jobs
