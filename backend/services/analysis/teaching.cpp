#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/base/json.h"
#include "services/analysis/indicators.h"

namespace qx::indicators {

namespace detail {
extern const char* const kTeachingJson;
}

namespace {

std::map<std::string, Teaching, std::less<>> load_teaching() {
  // The data file ships inside the binary, so a malformed one is a build
  // defect: fail loudly rather than serve empty texts.
  nlohmann::json doc = parse_json_unordered_or_throw(detail::kTeachingJson, "teaching texts");
  std::map<std::string, Teaching, std::less<>> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    auto text = [&](const char* field) { return v.value(field, std::string()); };
    out.emplace(it.key(), Teaching{text("what"), text("how_to_read"), text("limits"), text("formula")});
  }
  return out;
}

}  // namespace

const std::map<std::string, Teaching, std::less<>>& teaching() {
  static const auto texts = load_teaching();
  return texts;
}

}  // namespace qx::indicators
