// quibex-export-settings: prints the built-in defaults of the 29 settings on
// standard output, for the web interface's copy of them. JSON with the keys
// sorted, indented by two spaces, non-ASCII characters as they are.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/config/settings.h"

int main() {
  try {
    nlohmann::json out = nlohmann::json::object();  // sorts its keys, nested ones too
    for (const auto& key : qx::config::settings_keys()) {
      out[key] = nlohmann::json::parse(qx::config::settings_default(key).dump());
    }
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return std::cout.good() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibex-export-settings: %s\n", e.what());
    return 1;
  }
}
