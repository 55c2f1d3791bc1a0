// quibex-export-settings: writes the built-in defaults of the 29 settings to
// standard output or the file named by --out, for the web interface's copy of
// them. JSON with the keys
// sorted, indented by two spaces, non-ASCII characters as they are.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/config/settings.h"
#include "scripts/tool_cli.h"

constexpr const char* kUsage =
    "usage: quibex-export-settings [--out FILE]\n"
    "Writes the settings' built-in defaults (JSON, keys sorted) to FILE, or to standard output.\n";

int main(int argc, char** argv) {
  const auto args = qx::tools::parse_out_args(argc, argv, false, kUsage);
  if (args.exit) return *args.exit;
  try {
    nlohmann::json out = nlohmann::json::object();  // sorts its keys, nested ones too
    for (const auto& key : qx::config::settings_keys()) {
      out[key] = qx::parse_json_unordered_or_throw(qx::config::settings_default(key).dump(), key);
    }
    qx::tools::write_out(args.out, out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibex-export-settings: %s\n", e.what());
    return 1;
  }
}
