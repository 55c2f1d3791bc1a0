// quibex-export-openapi: writes the backend's API description (OpenAPI) to
// standard output or the file named by --out, for generating the web
// interface's request and answer types. Builds the application over the placeholder runtime, so it needs no
// data folder, database or token. JSON indented by one space, non-ASCII
// characters as they are. Exit status 1 when the description cannot be built.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "api/routers.h"
#include "core/app/app.h"
#include "core/base/json.h"
#include "scripts/tool_cli.h"

constexpr const char* kUsage =
    "usage: quibex-export-openapi [--out FILE]\n"
    "Writes the backend's API description (OpenAPI JSON) to FILE, or to standard output.\n";

int main(int argc, char** argv) {
  const auto args = qx::tools::parse_out_args(argc, argv, false, kUsage);
  if (args.exit) return *args.exit;
  try {
    auto app = qx::create_app(qx::Runtime::for_schema_export(), qx::api::routers());
    auto doc = qx::parse_json_or_throw(app->openapi_json(), "openapi");
    qx::tools::write_out(args.out, doc.dump(1, ' ', false, qx::Json::error_handler_t::replace) + "\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quibex-export-openapi: %s\n", e.what());
    return 1;
  }
}
