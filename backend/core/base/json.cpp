#include "core/base/json.h"

#include <nlohmann/json.hpp>

namespace qx {
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Json parse_json(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, false);
}
}  // namespace qx
